// Resident memory of the model runtime and of whole segmenters.
//
//   BM_ModelMemory/M/L/P  one interpreter of model M (0: the shipped
//        velmora.tflite, 1: velmora_landscape.tflite, 2: DeepLab v3 from
//        ../shared, skipped when absent) with tensor memory layout L (0:
//        shared arena, 1: a slot per tensor) on path P (0: the GPU delegate
//        with 2 threads, 1: the reference kernels; the shipped models have
//        GPU-only operators and run on the delegate only), built, allocated
//        and invoked twice, with the inputs bound to memory of the caller's
//        as the inference stage binds them. Counters: model_kb (the file),
//        largest_two_kb (its two largest activations), goal_kb (2x the file
//        plus the two largest activations), arena_kb (the interpreter's
//        activation memory, address space), rss_kb (resident memory the
//        interpreter and delegate added; the model bytes were resident
//        before).
//   BM_PlanChain/N  planning the shared arena of a chain of N tensors (and a
//        graph input and output live throughout): time per tensor should
//        not grow with N.
//   BM_SegmenterMemory/N  N segmenters over the library's real pipeline,
//        started, each having segmented 30 frames of 640x480 (2 in flight).
//        Counters: rss_mb (added by all N), per_segmenter_mb.
//   BM_LargestFrame  one 16384x16384 frame through a segmenter. Counters:
//        frame_mb (the caller's frame), peak_added_mb (the process's peak
//        resident memory above what it held before the frame, the frame
//        included).
// Each case runs once (the figures are sizes, not times); the layouts of one
// model run side by side, so their ratio is one run's.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "platform/cf_holder.h"
#include "platform/ns_bundle.h"
#include "segmenter/velmora.h"
#include "tflite/custom_ops.h"
#include "tflite/delegates/gpu/metal_delegate.h"
#include "tflite/interpreter.h"
#include "tflite/interpreter_builder.h"
#include "tflite/kernels/register.h"
#include "tflite/memory_plan.h"
#include "tflite/model.h"
#include "tools/soak/process_stats.h"

namespace {

using velmora::soak::ResidentBytes;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string ModelPath(int model) {
  const std::string bundle =
      NSBundle::bundleForClass<Velmora>()->resourcePath();
  switch (model) {
    case 0:
      return bundle + "/velmora.tflite";
    case 1:
      return bundle + "/velmora_landscape.tflite";
    default:
      return std::string(VELMORA_SHARED_DIR) +
             "/models/thirdparty/deeplabv3.tflite";
  }
}

// Resident memory after giving freed heap memory back.
std::size_t SettledResidentBytes() {
  malloc_trim(0);
  return ResidentBytes();
}

void BM_ModelMemory(benchmark::State& state) {
  const int model_index = static_cast<int>(state.range(0));
  const auto layout = state.range(1) == 0 ? tflite::TensorMemory::kShared
                                          : tflite::TensorMemory::kSeparate;
  const bool reference = state.range(2) == 1;
  const std::string bytes = ReadFile(ModelPath(model_index));
  if (bytes.empty()) {
    state.SkipWithError("model file absent");
    return;
  }
  auto aligned = std::make_unique<std::string>(bytes);
  auto model = tflite::FlatBufferModel::VerifyAndBuildFromBuffer(
      aligned->data(), aligned->size());
  if (!model.ok()) {
    state.SkipWithError("model refused");
    return;
  }
  tflite::ops::builtin::BuiltinOpResolver resolver;
  tflite::AddGpuOnlyCustomOps(&resolver);
  for (auto _ : state) {
    const std::size_t before = SettledResidentBytes();
    TfLiteDelegate* delegate = nullptr;
    std::size_t added = 0;
    std::size_t arena = 0;
    std::vector<std::size_t> activations;
    {
      auto interpreter = tflite::InterpreterBuilder(**model, resolver).Build();
      if (!interpreter.ok()) {
        state.SkipWithError("interpreter refused");
        return;
      }
      tflite::Interpreter& it = **interpreter;
      (void)it.SetTensorMemory(layout);
      it.SetNumThreads(2);
      if (!reference) {
        TFLGpuDelegateOptions options = TFLGpuDelegateOptionsDefault();
        options.num_threads = 2;
        options.allow_precision_loss = true;
        delegate = TFLGpuDelegateCreate(&options);
        if (!it.TryModifyGraphWithDelegate(delegate).ok()) {
          state.SkipWithError("delegate refused");
          return;
        }
      }
      if (!it.TryAllocateTensors().ok()) {
        state.SkipWithError("allocation failed");
        return;
      }
      // The inference stage feeds inputs bound in place, from tensors of
      // its own.
      std::vector<std::unique_ptr<float[]>> inputs;
      for (size_t i = 0; i < it.inputs().size(); ++i) {
        const size_t bytes_in = it.input_tensor(i)->bytes;
        const size_t floats =
            (bytes_in + tflite::Interpreter::kBoundMemorySlack) / sizeof(float);
        auto* raw = static_cast<float*>(
            std::aligned_alloc(64, (floats * sizeof(float) + 63) / 64 * 64));
        std::fill(raw, raw + floats, 0.5f);
        inputs.emplace_back(raw);
        (void)it.BindInputMemory(
            i, raw, bytes_in + tflite::Interpreter::kBoundMemorySlack);
      }
      for (int pass = 0; pass < 2; ++pass) {
        if (!it.TryInvoke().ok()) {
          state.SkipWithError("invoke failed");
          return;
        }
      }
      std::size_t inputs_bytes = 0;
      for (size_t i = 0; i < it.inputs().size(); ++i) {
        inputs_bytes += it.input_tensor(i)->bytes;
        (void)it.BindInputMemory(i, nullptr, 0);
      }
      added = ResidentBytes() - before - inputs_bytes;
      arena = it.tensor_memory_bytes();
      for (const tflite::GraphTensor& t : it.graph().tensors) {
        if (!t.is_constant && t.type == kTfLiteFloat32) {
          activations.push_back(t.num_elements() * sizeof(float));
        }
      }
      for (auto& input : inputs) std::free(input.release());
    }
    TFLGpuDelegateDelete(delegate);
    std::sort(activations.rbegin(), activations.rend());
    const double two =
        static_cast<double>((activations.size() > 0 ? activations[0] : 0) +
                            (activations.size() > 1 ? activations[1] : 0));
    state.counters["model_kb"] = bytes.size() / 1024.0;
    state.counters["largest_two_kb"] = two / 1024.0;
    state.counters["goal_kb"] = (2.0 * bytes.size() + two) / 1024.0;
    state.counters["arena_kb"] = arena / 1024.0;
    state.counters["rss_kb"] = added / 1024.0;
  }
}
BENCHMARK(BM_ModelMemory)
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_PlanChain(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<tflite::TensorLifetime> tensors;
  tensors.push_back({65536, -1, count});
  tensors.push_back({65536, count - 1, count});
  for (int i = 0; i < count; ++i) {
    tensors.push_back(
        {static_cast<size_t>(4096 + (i * 7919) % 65536), i - 1, i + (i % 3)});
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(tflite::PlanSharedArena(tensors, 64));
  }
  state.counters["ns_per_tensor"] =
      benchmark::Counter(static_cast<double>(tensors.size()),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlanChain)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

class Counter : public VelmoraDelegate {
 public:
  void velmoraDidOutputPixelBuffer(Velmora* /*velmora*/,
                                   CVPixelBufferRef /*pixelBuffer*/) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool WaitFor(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60),
                             [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

PixelBufferRef Frame(int width, int height) {
  CVPixelBufferRef raw = nullptr;
  CVPixelBufferCreate(width, height, kCVPixelFormatType_32BGRA, nullptr, &raw);
  return PixelBufferRef::Adopting(raw);
}

void BM_SegmenterMemory(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const PixelBufferRef frame = Frame(640, 480);
  for (auto _ : state) {
    const std::size_t before = SettledResidentBytes();
    std::vector<std::shared_ptr<Velmora>> segmenters;
    std::vector<std::shared_ptr<Counter>> counters;
    for (int i = 0; i < count; ++i) {
      segmenters.push_back(Velmora::init());
      counters.push_back(std::make_shared<Counter>());
      segmenters.back()->setDelegate(counters.back());
      segmenters.back()->startGraph();
    }
    for (int f = 0; f < 30; ++f) {
      for (int i = 0; i < count; ++i) {
        segmenters[i]->processVideoFrame(frame.get());
        if (!counters[i]->WaitFor(f + 1)) {
          state.SkipWithError("a segmenter stalled");
          return;
        }
      }
    }
    const std::size_t added = ResidentBytes() - before;
    state.counters["rss_mb"] = added / 1048576.0;
    state.counters["per_segmenter_mb"] = added / 1048576.0 / count;
    segmenters.clear();
  }
}
BENCHMARK(BM_SegmenterMemory)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_LargestFrame(benchmark::State& state) {
  for (auto _ : state) {
    auto counter = std::make_shared<Counter>();
    std::shared_ptr<Velmora> segmenter = Velmora::init();
    segmenter->setDelegate(counter);
    segmenter->startGraph();
    segmenter->processVideoFrame(Frame(64, 48).get());
    counter->WaitFor(1);
    const std::size_t before = SettledResidentBytes();
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    const long earlier_peak = usage.ru_maxrss;
    PixelBufferRef frame = Frame(16384, 16384);
    if (!frame) {
      state.SkipWithError("no memory for the frame");
      return;
    }
    // The frame as a camera hands it over: every pixel written.
    CVPixelBufferLockBaseAddress(frame.get(), 0);
    std::memset(CVPixelBufferGetBaseAddress(frame.get()), 0x80,
                CVPixelBufferGetDataSize(frame.get()));
    CVPixelBufferUnlockBaseAddress(frame.get(), 0);
    segmenter->processVideoFrame(frame.get());
    if (!counter->WaitFor(2)) {
      state.SkipWithError("the frame was not segmented");
      return;
    }
    getrusage(RUSAGE_SELF, &usage);
    if (usage.ru_maxrss <= earlier_peak) {
      state.SkipWithError("an earlier case peaked higher than this frame");
      return;
    }
    state.counters["frame_mb"] =
        CVPixelBufferGetDataSize(frame.get()) / 1048576.0;
    state.counters["peak_added_mb"] =
        (static_cast<double>(usage.ru_maxrss) * 1024 - before) / 1048576.0;
    segmenter.reset();
  }
}
BENCHMARK(BM_LargestFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
