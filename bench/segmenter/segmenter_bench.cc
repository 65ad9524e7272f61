// Pass-through throughput of the segmenter with 2 frames in flight, beside
// the graph runtime alone carrying the same frames through the same one-stage
// chain, and a bare two-thread hand-off of the same frames, in one run.
//
//   BM_Segmenter/S        Velmora::processVideoFrame -> pass-through stage ->
//                         delegate, at most 2 frames in flight
//   BM_RuntimeChain/S     CalculatorGraph input -> the same stage ->
//                         ObserveOutputStream callback, at most 2 in flight
//   BM_BareHandoff/S      feeder thread -> worker thread through a mutex and
//                         condition variable queue -> callback, at most 2
//                         in flight
//   BM_SegmenterVsRuntime/S  the first two in alternating batches of 500
//                         frames, so both see the same machine load:
//                         segmenter_us, runtime_us, overhead_us per frame
//                         and their ratio; *_cpu_us the process CPU time
//                         per frame of each
// S is the frame size: 0 for 640x480, 1 for 1920x1080 BGRA buffers from a
// pool (the pixels are never touched: nothing on the way copies them).
// Counters per frame: wall_us, cpu_us (the whole process), fps.
// The segmenter's overhead per frame is its wall_us minus the runtime
// chain's.
#include <stdlib.h>
#include <time.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "absl/status/status.h"
#include "benchmark/benchmark.h"
#include "kit/framework/calculator_base.h"
#include "kit/framework/calculator_graph.h"
#include "kit/framework/calculator_registry.h"
#include "kit/gpu/gpu_buffer.h"
#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer_pool.h"
#include "platform/ns_bundle.h"
#include "segmenter/velmora.h"

namespace {

// Sends pooled pixel buffers through three routes of rising simplicity and reports wall and
// process CPU time per frame. The routes share one flow control, Slots: the feeder waits for room,
// submits a frame and raises its sent count, while the receiving end reports each delivery. A feed
// ends only when all its frames are back, so a timed block holds its own work and leaves none to
// the next. Sent and delivered counts run on across blocks and are never reset, which is why they
// must stay in step. Both graph routes are built from the same configuration.
constexpr int kFramesPerRun = 5000;
// The limit applies to sent minus delivered, so a feeder may submit while fewer than this many
// frames are out.
constexpr int kInFlight = 2;

struct FrameSize {
  int width;
  int height;
};
// Indexed by the benchmark argument, so a new Arg needs an entry here.
constexpr FrameSize kSizes[] = {{640, 480}, {1920, 1080}};

// CPU time of all threads in the process, so over the same interval it can exceed the wall time
// when several threads work at once.
double ProcessCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// The monotonic clock is not moved by changes to the system time, so differences between readings
// stay valid.
double WallSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

class SegmenterBenchPassThroughCalculator : public kit::CalculatorBase {
 public:
  static absl::Status GetContract(kit::CalculatorContract* cc) {
    // Any packet type is accepted and the output follows the input, so the stage does not depend
    // on the type of the frames.
    cc->Inputs().Index(0).SetAny();
    cc->Outputs().Index(0).SetSameAs(&cc->Inputs().Index(0));
    return absl::OkStatus();
  }
  absl::Status Process(kit::CalculatorContext* cc) override {
    cc->Outputs().Index(0).AddPacket(cc->Inputs().Index(0).Value());
    return absl::OkStatus();
  }
};
// The registered name is what the configuration below looks up as a string; renaming the class
// means changing both.
REGISTER_CALCULATOR(SegmenterBenchPassThroughCalculator);

// Used twice: serialised into the bundle for the segmenter and passed directly to the runtime's
// graph. Changing it here keeps the two comparable.
kit::CalculatorGraphConfig PassThroughConfig() {
  kit::CalculatorGraphConfig config;
  config.add_input_stream("input_video");
  kit::CalculatorGraphConfig::Node* node = config.add_node();
  node->set_calculator("SegmenterBenchPassThroughCalculator");
  node->add_input_stream("input_video");
  node->add_output_stream("output_video");
  return config;
}

// Counts deliveries and lets the feeder wait for a free slot.
class Slots {
 public:
  void Delivered() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++delivered_;
    // One feeder thread waits on a Slots object, so waking a single waiter is enough.
    changed_.notify_one();
  }
  // With 7 sent and 5 delivered, 2 are in flight and the feeder waits; the sixth delivery leaves 1
  // and lets it go on. There is no time limit, so each frame counted in sent must lead to one
  // Delivered call.
  void WaitForRoom(std::int64_t sent) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return sent - delivered_ < kInFlight; });
  }
  // Drains the route: returns when as many frames have come back as were sent since the start, not
  // just in the latest batch.
  void WaitForAll(std::int64_t sent) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return delivered_ >= sent; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t delivered_ = 0;
};

PixelBufferPoolRef MakePool(const FrameSize& size) {
  CVPixelBufferPoolRef pool = nullptr;
  CVPixelBufferPoolCreate(size.width, size.height, kCVPixelFormatType_32BGRA,
                          nullptr, nullptr, &pool);
  return PixelBufferPoolRef::Adopting(pool);
}

// Takes a buffer from the pool, which can reuse one that was released earlier, so a steady run
// need not allocate a new image for every frame.
PixelBufferRef NextFrame(const PixelBufferPoolRef& pool) {
  CVPixelBufferRef frame = nullptr;
  CVPixelBufferPoolCreatePixelBuffer(pool.get(), &frame);
  return PixelBufferRef::Adopting(frame);
}

// Runs `run` (which moves kFramesPerRun frames) once per iteration and
// reports per-frame figures.
template <class Run>
void Measure(benchmark::State& state, Run run) {
  double wall = 0;
  double cpu = 0;
  std::int64_t frames = 0;
  for (auto _ : state) {
    // Both clocks are read right around run, so the benchmark loop's own bookkeeping stays out.
    // run must not return before its frames are delivered, or their cost would be missed.
    const double wall0 = WallSeconds();
    const double cpu0 = ProcessCpuSeconds();
    run();
    wall += WallSeconds() - wall0;
    cpu += ProcessCpuSeconds() - cpu0;
    frames += kFramesPerRun;
  }
  // 5000 frames in 0.02 s give 4 us per frame and 250000 fps.
  state.counters["wall_us"] = wall * 1e6 / static_cast<double>(frames);
  state.counters["cpu_us"] = cpu * 1e6 / static_cast<double>(frames);
  state.counters["fps"] = static_cast<double>(frames) / wall;
}

// A temporary bundle holding the pass-through graph resource.
class BenchBundle {
 public:
  BenchBundle() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velmora_bench_XXXXXX")
            .string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    // The temporary stream closes the file at the end of this statement, so the resource is
    // complete before the bundle is opened on the folder.
    std::ofstream(path_ + "/velmora_gpu.binarypb", std::ios::binary)
        << PassThroughConfig().SerializeAsString();
    bundle_ = NSBundle::bundleWithPath(path_);
  }
  ~BenchBundle() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  const std::shared_ptr<NSBundle>& bundle() const { return bundle_; }

 private:
  std::string path_;
  std::shared_ptr<NSBundle> bundle_;
};

// Created on first use and kept until the process exits, so the benchmarks that need the bundle
// share one folder and it outlives their segmenters.
BenchBundle& TheBenchBundle() {
  static BenchBundle bundle;
  return bundle;
}

class BenchVelmora : public Velmora {
 public:
  explicit BenchVelmora(InitKey key) : Velmora(key) {}
  // Replaces the base class's bundle for this type, which is how the segmenter comes to load the
  // pass-through graph.
  static std::shared_ptr<NSBundle> classBundle() {
    return TheBenchBundle().bundle();
  }
};

class CountingDelegate : public VelmoraDelegate {
 public:
  explicit CountingDelegate(Slots* slots) : slots_(slots) {}
  void velmoraDidOutputPixelBuffer(Velmora*, CVPixelBufferRef) override {
    slots_->Delivered();
  }

 private:
  // Not owned: the Slots object has to outlive every delivery.
  Slots* slots_;
};

// The two pipelines of BM_Segmenter and BM_RuntimeChain, set up once and
// fed `frames` frames at a time.
class SegmenterPipeline {
 public:
  // Members are initialised in the order they are declared, so slots_ already exists when the
  // delegate takes its address.
  explicit SegmenterPipeline(const FrameSize& size)
      : pool_(MakePool(size)),
        delegate_(std::make_shared<CountingDelegate>(&slots_)),
        segmenter_(Velmora::init<BenchVelmora>()) {
    segmenter_->setDelegate(delegate_);
    segmenter_->startGraph();
  }
  // A null graph after startGraph is taken as a failed start. Check this before Feed, which would
  // otherwise wait for deliveries that do not come.
  bool ok() const { return segmenter_->kitGraph() != nullptr; }
  void Feed(int frames) {
    for (int i = 0; i < frames; ++i) {
      slots_.WaitForRoom(sent_);
      const PixelBufferRef frame = NextFrame(pool_);
      segmenter_->processVideoFrame(frame.get());
      // Counted after the submission. If the delivery arrives first, sent minus delivered is
      // briefly too low, but it is right again before the next wait.
      ++sent_;
    }
    slots_.WaitForAll(sent_);
  }

 private:
  PixelBufferPoolRef pool_;
  // Declared before the delegate and the segmenter, so it is destroyed after both and remains
  // valid while they may still use it.
  Slots slots_;
  std::shared_ptr<CountingDelegate> delegate_;
  std::shared_ptr<BenchVelmora> segmenter_;
  std::int64_t sent_ = 0;
};

class RuntimePipeline {
 public:
  explicit RuntimePipeline(const FrameSize& size) : pool_(MakePool(size)) {
    // Each step runs only if the one before succeeded, and status_ keeps the first error. The
    // observer is attached before StartRun so that no output is missed.
    status_ = graph_.Initialize(PassThroughConfig());
    if (status_.ok()) {
      status_ = graph_.ObserveOutputStream("output_video",
                                           [this](const kit::Packet&) {
                                             slots_.Delivered();
                                             return absl::OkStatus();
                                           });
    }
    if (status_.ok()) status_ = graph_.StartRun({});
  }
  ~RuntimePipeline() {
    // Closing the inputs lets the graph finish, and waiting for it ends the callbacks, which use
    // this object, before the members are destroyed.
    graph_.CloseAllInputStreams().IgnoreError();
    graph_.WaitUntilDone().IgnoreError();
  }
  const absl::Status& status() const { return status_; }
  void Feed(int frames) {
    for (int i = 0; i < frames; ++i) {
      slots_.WaitForRoom(sent_);
      const PixelBufferRef frame = NextFrame(pool_);
      graph_
          .AddPacketToInputStream(
              "input_video",
              kit::MakePacket<kit::GpuBuffer>(frame.get()).At(timestamp_))
          .IgnoreError();
      // Timestamps rise by one for each packet and carry on across Feed calls, so packets of a
      // later batch do not go back in time.
      ++timestamp_;
      ++sent_;
    }
    slots_.WaitForAll(sent_);
  }

 private:
  PixelBufferPoolRef pool_;
  Slots slots_;
  kit::CalculatorGraph graph_;
  absl::Status status_;
  kit::Timestamp timestamp_ = kit::Timestamp::Min();
  std::int64_t sent_ = 0;
};

void BM_Segmenter(benchmark::State& state) {
  SegmenterPipeline pipeline(kSizes[state.range(0)]);
  if (!pipeline.ok()) {
    state.SkipWithError("the pass-through graph resource did not load");
    return;
  }
  Measure(state, [&] { pipeline.Feed(kFramesPerRun); });
}
BENCHMARK(BM_Segmenter)->Arg(0)->Arg(1)->UseRealTime();

void BM_RuntimeChain(benchmark::State& state) {
  RuntimePipeline pipeline(kSizes[state.range(0)]);
  if (!pipeline.status().ok()) {
    state.SkipWithError(std::string(pipeline.status().message()).c_str());
    return;
  }
  Measure(state, [&] { pipeline.Feed(kFramesPerRun); });
}
BENCHMARK(BM_RuntimeChain)->Arg(0)->Arg(1)->UseRealTime();

void BM_SegmenterVsRuntime(benchmark::State& state) {
  constexpr int kBatch = 500;
  SegmenterPipeline segmenter(kSizes[state.range(0)]);
  RuntimePipeline runtime(kSizes[state.range(0)]);
  if (!segmenter.ok() || !runtime.status().ok()) {
    state.SkipWithError("a pipeline did not start");
    return;
  }
  double segmenterWall = 0;
  double runtimeWall = 0;
  double segmenterCpu = 0;
  double runtimeCpu = 0;
  std::int64_t frames = 0;
  for (auto _ : state) {
    // 5000 / 500 = 10 pairs of batches per iteration. kBatch must divide kFramesPerRun, or the
    // remainder is dropped.
    for (int batch = 0; batch < kFramesPerRun / kBatch; ++batch) {
      const double t0 = WallSeconds();
      const double c0 = ProcessCpuSeconds();
      segmenter.Feed(kBatch);
      // One reading ends the segmenter's batch and starts the runtime's. This works because Feed
      // has drained its frames by then.
      const double t1 = WallSeconds();
      const double c1 = ProcessCpuSeconds();
      runtime.Feed(kBatch);
      segmenterWall += t1 - t0;
      segmenterCpu += c1 - c0;
      runtimeWall += WallSeconds() - t1;
      runtimeCpu += ProcessCpuSeconds() - c1;
      frames += kBatch;
    }
  }
  const double n = static_cast<double>(frames);
  state.counters["segmenter_us"] = segmenterWall * 1e6 / n;
  state.counters["runtime_us"] = runtimeWall * 1e6 / n;
  // For 50000 frames taking 0.25 s and 0.20 s, this gives 5 us and 4 us per frame, an overhead of
  // 1 us and a ratio of 1.25.
  state.counters["overhead_us"] = (segmenterWall - runtimeWall) * 1e6 / n;
  state.counters["ratio"] = segmenterWall / runtimeWall;
  state.counters["segmenter_cpu_us"] = segmenterCpu * 1e6 / n;
  state.counters["runtime_cpu_us"] = runtimeCpu * 1e6 / n;
}
BENCHMARK(BM_SegmenterVsRuntime)->Arg(0)->Arg(1)->UseRealTime();

void BM_BareHandoff(benchmark::State& state) {
  const PixelBufferPoolRef pool = MakePool(kSizes[state.range(0)]);
  Slots slots;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<PixelBufferRef> queue;
  bool done = false;
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      ready.wait(lock, [&] { return done || !queue.empty(); });
      // The wait ends with an empty queue only when done is set, so frames still queued at
      // shutdown are handled before the worker leaves.
      if (queue.empty()) return;
      PixelBufferRef frame = std::move(queue.front());
      queue.pop_front();
      // The lock is dropped while the frame is handled, so the feeder can queue the next one
      // meanwhile.
      lock.unlock();
      benchmark::DoNotOptimize(frame.get());
      // Released before the delivery is reported, so the buffer can be back in the pool when the
      // feeder asks for the next one.
      frame.reset();
      slots.Delivered();
      lock.lock();
    }
  });
  std::int64_t sent = 0;
  Measure(state, [&] {
    for (int i = 0; i < kFramesPerRun; ++i) {
      // Waits before taking the queue's mutex. Holding it here would keep the worker from removing
      // frames, and the room would never appear.
      slots.WaitForRoom(sent);
      {
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(NextFrame(pool));
      }
      ready.notify_one();
      ++sent;
    }
    slots.WaitForAll(sent);
  });
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex, so the worker cannot test the condition, miss the change and then sleep
    // through the notification.
    done = true;
  }
  ready.notify_one();
  // The worker uses this function's locals by reference, so it has to finish before they go;
  // destroying a thread that is still joinable would also terminate the program.
  worker.join();
}
BENCHMARK(BM_BareHandoff)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
