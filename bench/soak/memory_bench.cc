// Resident memory of the model runtime and of whole segmenters.
//
//   BM_ModelMemory/M/L/P  one interpreter of model M (0: the shipped
//        velmora.tflite, 1: velmora_landscape.tflite, 2: DeepLab v3 from
//        ../shared, skipped when absent) with tensor memory layout L (0:
//        shared arena, 1: a slot per tensor) on path P (0: the GPU delegate
//        with 2 threads, 1: the reference kernels; the shipped models have
//        GPU-only operators and run on the delegate only), built, allocated
//        and invoked twice, its inputs bound to memory of the caller's as the
//        inference stage binds them. Counters: model_kb (the file),
//        largest_two_kb (its two largest activations), goal_kb (2x the file
//        plus the two largest activations), arena_kb (the interpreter's
//        activation memory, address space), rss_kb (resident memory the
//        interpreter and delegate added; the model bytes and the bound
//        inputs were resident before).
//   BM_PlanChain/N  planning the shared arena of a chain of N tensors (and a
//        graph input and output live throughout): the time per tensor should
//        not grow with N.
//   BM_SegmenterMemory/N  N segmenters over the library's real pipeline,
//        started, each having segmented 30 frames of 640x480 one at a time.
//        Counters: rss_mb (added by all N), per_segmenter_mb.
//   BM_LargestFrame  one 16384x16384 frame, every pixel written, through a
//        started segmenter. Counters: frame_mb (the caller's frame),
//        peak_added_mb (the peak resident memory above what the process held
//        before the frame was made, the frame included).
// Memory figures are taken in a child process of their own, so that every
// case starts from the same heap (memory one case frees stays with the heap
// and would make later cases look smaller); each runs once, and the layouts
// of one model run side by side in one run.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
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
#include "tools/soak/frame_source.h"
#include "tools/soak/process_stats.h"

namespace {

using velmora::soak::ResidentBytes;
using Figures = std::map<std::string, double>;

// Runs `measure` in a child process and returns its figures; {"failed": 1}
// when the child could not measure or did not finish.
Figures InChild(const std::function<Figures()>& measure) {
  int fds[2];
  if (pipe(fds) != 0) return {{"failed", 1}};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::string text;
    for (const auto& [name, value] : measure()) {
      text += name + " " + std::to_string(value) + "\n";
    }
    const ssize_t written = write(fds[1], text.data(), text.size());
    _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string text;
  char chunk[4096];
  ssize_t got;
  while ((got = read(fds[0], chunk, sizeof chunk)) > 0) text.append(chunk, got);
  close(fds[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return {{"failed", 1}};
  }
  Figures figures;
  std::istringstream lines(text);
  std::string name;
  double value;
  while (lines >> name >> value) figures[name] = value;
  return figures;
}

// Reports the figures as counters, or the failure.
void Report(benchmark::State& state, const Figures& figures) {
  if (figures.count("failed") != 0) {
    state.SkipWithError("the measurement failed");
    return;
  }
  for (const auto& [name, value] : figures) state.counters[name] = value;
}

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

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

Figures ModelFigures(const std::string& bytes, tflite::TensorMemory layout,
                     bool reference) {
  auto model = tflite::FlatBufferModel::VerifyAndBuildFromBuffer(bytes.data(),
                                                                 bytes.size());
  if (!model.ok()) return {{"failed", 1}};
  tflite::ops::builtin::BuiltinOpResolver resolver;
  tflite::AddGpuOnlyCustomOps(&resolver);
  auto built = tflite::InterpreterBuilder(**model, resolver).Build();
  if (!built.ok()) return {{"failed", 1}};
  tflite::Interpreter& interpreter = **built;
  // Memory of the caller's that the inputs are bound to, as the inference
  // stage binds its input tensors.
  std::vector<std::unique_ptr<void, FreeDeleter>> inputs;
  for (size_t i = 0; i < interpreter.inputs().size(); ++i) {
    const size_t capacity = (interpreter.input_tensor(i)->bytes +
                             tflite::Interpreter::kBoundMemorySlack + 63) /
                            64 * 64;
    inputs.emplace_back(std::aligned_alloc(64, capacity));
    std::memset(inputs.back().get(), 0, capacity);
  }
  malloc_trim(0);
  const std::size_t before = ResidentBytes();

  (void)interpreter.SetTensorMemory(layout);
  interpreter.SetNumThreads(2);
  std::unique_ptr<TfLiteDelegate, void (*)(TfLiteDelegate*)> delegate(
      nullptr, &TFLGpuDelegateDelete);
  if (!reference) {
    TFLGpuDelegateOptions options = TFLGpuDelegateOptionsDefault();
    options.num_threads = 2;
    options.allow_precision_loss = true;
    delegate.reset(TFLGpuDelegateCreate(&options));
    if (!interpreter.TryModifyGraphWithDelegate(delegate.get()).ok()) {
      return {{"failed", 1}};
    }
  }
  if (!interpreter.TryAllocateTensors().ok()) return {{"failed", 1}};
  for (size_t i = 0; i < interpreter.inputs().size(); ++i) {
    const size_t capacity = (interpreter.input_tensor(i)->bytes +
                             tflite::Interpreter::kBoundMemorySlack + 63) /
                            64 * 64;
    if (!interpreter.BindInputMemory(i, inputs[i].get(), capacity).ok()) {
      return {{"failed", 1}};
    }
  }
  for (int pass = 0; pass < 2; ++pass) {
    if (!interpreter.TryInvoke().ok()) return {{"failed", 1}};
  }
  const std::size_t added = ResidentBytes() - before;

  std::vector<std::size_t> activations;
  for (const tflite::GraphTensor& t : interpreter.graph().tensors) {
    if (!t.is_constant && t.type == kTfLiteFloat32) {
      activations.push_back(t.num_elements() * sizeof(float));
    }
  }
  std::sort(activations.rbegin(), activations.rend());
  const double two =
      static_cast<double>((activations.size() > 0 ? activations[0] : 0) +
                          (activations.size() > 1 ? activations[1] : 0));
  return {{"model_kb", bytes.size() / 1024.0},
          {"largest_two_kb", two / 1024.0},
          {"goal_kb", (2.0 * bytes.size() + two) / 1024.0},
          {"arena_kb", interpreter.tensor_memory_bytes() / 1024.0},
          {"rss_kb", added / 1024.0}};
}

void BM_ModelMemory(benchmark::State& state) {
  const std::string bytes =
      ReadFile(ModelPath(static_cast<int>(state.range(0))));
  if (bytes.empty()) {
    state.SkipWithError("the model file is absent");
    return;
  }
  const auto layout = state.range(1) == 0 ? tflite::TensorMemory::kShared
                                          : tflite::TensorMemory::kSeparate;
  const bool reference = state.range(2) == 1;
  for (auto _ : state) {
    Report(state,
           InChild([&] { return ModelFigures(bytes, layout, reference); }));
  }
}
BENCHMARK(BM_ModelMemory)
    ->Args({0, 0, 0})
    ->Args({0, 1, 0})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Args({2, 0, 0})
    ->Args({2, 1, 0})
    ->Args({2, 0, 1})
    ->Args({2, 1, 1})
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

Figures SegmenterFigures(int count) {
  const PixelBufferRef frame = velmora::soak::NewBgraFrame(640, 480);
  malloc_trim(0);
  const std::size_t before = ResidentBytes();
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
      if (!counters[i]->WaitFor(f + 1)) return {{"failed", 1}};
    }
  }
  const std::size_t added = ResidentBytes() - before;
  segmenters.clear();
  return {{"rss_mb", added / 1048576.0},
          {"per_segmenter_mb", added / 1048576.0 / count}};
}

void BM_SegmenterMemory(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Report(state, InChild([count] { return SegmenterFigures(count); }));
  }
}
BENCHMARK(BM_SegmenterMemory)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

Figures LargestFrameFigures() {
  auto counter = std::make_shared<Counter>();
  std::shared_ptr<Velmora> segmenter = Velmora::init();
  segmenter->setDelegate(counter);
  segmenter->startGraph();
  segmenter->processVideoFrame(velmora::soak::NewBgraFrame(64, 48).get());
  if (!counter->WaitFor(1)) return {{"failed", 1}};
  malloc_trim(0);
  const std::size_t before = ResidentBytes();
  PixelBufferRef frame = velmora::soak::NewBgraFrame(16384, 16384);
  if (!frame) return {{"failed", 1}};
  // The frame as a camera hands it over: every pixel written.
  CVPixelBufferLockBaseAddress(frame.get(), 0);
  std::memset(CVPixelBufferGetBaseAddress(frame.get()), 0x80,
              CVPixelBufferGetDataSize(frame.get()));
  CVPixelBufferUnlockBaseAddress(frame.get(), 0);
  segmenter->processVideoFrame(frame.get());
  if (!counter->WaitFor(2)) return {{"failed", 1}};
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  const double peak = static_cast<double>(usage.ru_maxrss) * 1024;
  const double frame_bytes = CVPixelBufferGetDataSize(frame.get());
  segmenter.reset();
  return {{"frame_mb", frame_bytes / 1048576.0},
          {"peak_added_mb", (peak - before) / 1048576.0}};
}

void BM_LargestFrame(benchmark::State& state) {
  for (auto _ : state) Report(state, InChild(LargestFrameFigures));
}
BENCHMARK(BM_LargestFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
