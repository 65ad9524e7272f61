// The library's real pipeline end to end: frames through Velmora over the
// library's own bundle (graph resource and shipped model), 2 frames in
// flight, beside inference alone: the same model file run back to back on
// the GPU delegate as the inference stage runs it by default.
//
//   BM_EndToEnd/S         Velmora::processVideoFrame -> VelmoraGpu -> the
//                         delegate; the feeder offers a frame whenever fewer
//                         than 2 are in flight (none is refused)
//   BM_InferenceAlone     Interpreter::Invoke on the shipped model's input,
//                         on as many interpreters side by side as the
//                         inference stage keeps (its default plan)
//   BM_EndToEndOverInference/S  the two above in alternating blocks of
//                         frames, so both see the same machine load;
//                         counters e2e_fps, inference_fps and their ratio
// S is the frame size: 0 for 640x480, 1 for 1280x720, 2 for 1920x1080,
// BGRA buffers from a pool showing a skin-coloured disc on blue.
// bench/segmenter/run_end_to_end.sh runs BM_EndToEndOverInference/0 pinned
// to 1, 2 and 4 CPUs in turn and prints the medians.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "kit/calculators/tensor/inference_calculator_base.h"
#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer_pool.h"
#include "platform/ns_bundle.h"
#include "segmenter/velmora.h"
#include "tflite/custom_ops.h"
#include "tflite/delegates/gpu/metal_delegate.h"
#include "tflite/interpreter.h"
#include "tflite/interpreter_builder.h"
#include "tflite/kernels/register.h"
#include "tflite/model.h"

namespace {

struct FrameSize {
  int width;
  int height;
};
constexpr FrameSize kSizes[] = {{640, 480}, {1280, 720}, {1920, 1080}};

double WallSeconds() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void PaintDisc(CVPixelBufferRef buffer) {
  CVPixelBufferLockBaseAddress(buffer, 0);
  auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  const int width = static_cast<int>(CVPixelBufferGetWidth(buffer));
  const int height = static_cast<int>(CVPixelBufferGetHeight(buffer));
  const std::size_t stride = CVPixelBufferGetBytesPerRow(buffer);
  const int r = std::min(width, height) / 4;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int dx = x - width / 2, dy = y - height / 2;
      const bool skin = dx * dx + dy * dy <= r * r;
      std::uint8_t* p = base + y * stride + 4 * x;
      p[0] = skin ? 150 : 200;
      p[1] = skin ? 172 : 80;
      p[2] = skin ? 224 : 40;
      p[3] = 255;
    }
  }
  CVPixelBufferUnlockBaseAddress(buffer, 0);
}

// Counts deliveries and lets the feeder wait for a free slot.
class Counter : public VelmoraDelegate {
 public:
  void velmoraDidOutputPixelBuffer(Velmora*, CVPixelBufferRef) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++delivered_;
    changed_.notify_all();
  }
  // Waits until delivered >= target; false after a long wait.
  bool WaitUntil(std::int64_t target) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return delivered_ >= target; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t delivered_ = 0;
};

// A started segmenter over the library's bundle with a pool of painted
// frames of one size.
class EndToEnd {
 public:
  explicit EndToEnd(FrameSize size) {
    for (int i = 0; i < 4; ++i) {
      CVPixelBufferRef raw = nullptr;
      CVPixelBufferCreate(size.width, size.height, kCVPixelFormatType_32BGRA,
                          nullptr, &raw);
      frames_.push_back(PixelBufferRef::Adopting(raw));
      PaintDisc(raw);
    }
    segmenter_ = Velmora::init();
    segmenter_->setDelegate(counter_);
    segmenter_->startGraph();
  }

  // Runs `frames` frames with 2 in flight; false if the pipeline stalled.
  bool Run(int frames) {
    for (int i = 0; i < frames; ++i) {
      if (!counter_->WaitUntil(submitted_ - 1)) return false;
      segmenter_->processVideoFrame(frames_[submitted_ % 4].get());
      ++submitted_;
    }
    return counter_->WaitUntil(submitted_);
  }

 private:
  std::vector<PixelBufferRef> frames_;
  std::shared_ptr<Counter> counter_ = std::make_shared<Counter>();
  std::shared_ptr<Velmora> segmenter_;
  std::int64_t submitted_ = 0;
};

// The shipped square model on the GPU delegate as the inference stage runs
// it by default: PlanInference's interpreters, each with its thread count,
// the frames shared out among them and run side by side.
class InferenceAlone {
 public:
  InferenceAlone() : plan_(kit::DefaultInferencePlan()) {
    std::ifstream in(
        NSBundle::bundleForClass<Velmora>()->resourcePath() + "/velmora.tflite",
        std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    bytes_ = bytes.str();
    model_ =
        tflite::FlatBufferModel::BuildFromBuffer(bytes_.data(), bytes_.size());
    if (model_ == nullptr) return;
    tflite::ops::builtin::BuiltinOpResolver resolver;
    tflite::AddGpuOnlyCustomOps(&resolver);
    for (int i = 0; i < plan_.instances; ++i) {
      Instance& instance = instances_.emplace_back();
      tflite::InterpreterBuilder(*model_, resolver)(&instance.interpreter);
      if (instance.interpreter == nullptr) return;
      instance.interpreter->SetNumThreads(plan_.threads);
      TFLGpuDelegateOptions options = TFLGpuDelegateOptionsDefault();
      options.allow_precision_loss = true;
      options.wait_type = TFLGpuDelegateWaitTypePassive;
      instance.delegate = TFLGpuDelegateCreate(&options);
      if (instance.interpreter->ModifyGraphWithDelegate(instance.delegate) !=
              kTfLiteOk ||
          instance.interpreter->AllocateTensors() != kTfLiteOk) {
        return;
      }
    }
    ok_ = true;
  }
  ~InferenceAlone() {
    for (Instance& instance : instances_) {
      instance.interpreter.reset();
      TFLGpuDelegateDelete(instance.delegate);
    }
  }
  bool ok() const { return ok_; }
  const kit::InferencePlan& plan() const { return plan_; }
  bool Run(int frames) {
    std::vector<std::thread> others;
    std::atomic<bool> ok{true};
    auto share = [&](int i) {
      for (int f = i; f < frames; f += plan_.instances) {
        if (instances_[i].interpreter->Invoke() != kTfLiteOk) ok = false;
      }
    };
    for (int i = 1; i < plan_.instances; ++i) others.emplace_back(share, i);
    share(0);
    for (std::thread& t : others) t.join();
    return ok;
  }

 private:
  struct Instance {
    std::unique_ptr<tflite::Interpreter> interpreter;
    TfLiteDelegate* delegate = nullptr;
  };
  kit::InferencePlan plan_;
  std::string bytes_;
  std::unique_ptr<tflite::FlatBufferModel> model_;
  std::vector<Instance> instances_;
  bool ok_ = false;
};

void BM_EndToEnd(benchmark::State& state) {
  const FrameSize size = kSizes[state.range(0)];
  EndToEnd pipeline(size);
  if (!pipeline.Run(20)) {
    state.SkipWithError("the pipeline did not deliver");
    return;
  }
  constexpr int kFrames = 64;
  for (auto _ : state) {
    if (!pipeline.Run(kFrames)) {
      state.SkipWithError("the pipeline stalled");
      return;
    }
  }
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrames,
                         benchmark::Counter::kIsRate);
  state.SetLabel(std::to_string(size.width) + "x" +
                 std::to_string(size.height));
}
BENCHMARK(BM_EndToEnd)
    ->DenseRange(0, 2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_InferenceAlone(benchmark::State& state) {
  InferenceAlone inference;
  if (!inference.ok()) {
    state.SkipWithError("the shipped model did not load");
    return;
  }
  constexpr int kFrames = 16;
  for (auto _ : state) inference.Run(kFrames);
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrames,
                         benchmark::Counter::kIsRate);
  state.SetLabel(std::to_string(inference.plan().instances) + " x " +
                 std::to_string(inference.plan().threads) + " threads");
}
BENCHMARK(BM_InferenceAlone)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_EndToEndOverInference(benchmark::State& state) {
  const FrameSize size = kSizes[state.range(0)];
  EndToEnd pipeline(size);
  InferenceAlone inference;
  if (!inference.ok() || !pipeline.Run(20)) {
    state.SkipWithError("the pipeline or the model did not run");
    return;
  }
  constexpr int kBlock = 32;
  double e2e_seconds = 0, inference_seconds = 0;
  std::int64_t blocks = 0;
  for (auto _ : state) {
    double t0 = WallSeconds();
    if (!pipeline.Run(kBlock)) {
      state.SkipWithError("the pipeline stalled");
      return;
    }
    double t1 = WallSeconds();
    inference.Run(kBlock);
    double t2 = WallSeconds();
    e2e_seconds += t1 - t0;
    inference_seconds += t2 - t1;
    ++blocks;
  }
  const double e2e_fps = blocks * kBlock / e2e_seconds;
  const double inference_fps = blocks * kBlock / inference_seconds;
  state.counters["e2e_fps"] = e2e_fps;
  state.counters["inference_fps"] = inference_fps;
  state.counters["e2e_over_inference"] = e2e_fps / inference_fps;
  state.SetLabel(std::to_string(size.width) + "x" +
                 std::to_string(size.height));
}
BENCHMARK(BM_EndToEndOverInference)
    ->DenseRange(0, 2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
