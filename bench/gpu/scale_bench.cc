// The bilinear scaler drawing a 256x256 BGRA mask over 640x480, 1280x720 and
// 1920x1080 outputs, against cv::resize with INTER_LINEAR (on one thread and
// on OpenCV's default threads) and against a memset of the output (the
// write-bandwidth limit).
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "kit/gpu/gpu_context.h"
#include "kit/gpu/kernels/bilinear_scale.h"
#include "opencv2/core.hpp"
#include "opencv2/imgproc.hpp"

namespace kit {
namespace {

// Each benchmark builds a Workload for the output size picked by its first argument, fills or
// scales into the same output buffer on every iteration, and reports throughput through Finish.
// Where there is a second argument, it is the thread count, given to a GpuContext or to OpenCV.
// Contexts, buffers and cv::Mat headers are set up before the timed loop, so their cost stays out
// of the result. The runs that may use several threads are registered with real time.
struct Size {
  int width;
  int height;
};
constexpr Size kOutputs[] = {{640, 480}, {1280, 720}, {1920, 1080}};
// The source is square but the outputs are not, so the two axes scale differently: 1920x1080 is
// 7.5 times across and about 4.2 times down.
constexpr int kSource = 256;

// size must stay declared before output, whose length is computed from it.
struct Workload {
  explicit Workload(int size_index)
      : size(kOutputs[size_index]),
        source(kSource * kSource * 4),
        output(static_cast<std::size_t>(size.width) * size.height * 4) {
    std::mt19937 random(9);
    for (std::uint8_t& b : source) b = static_cast<std::uint8_t>(random());
  }
  ConstBgraView source_view() const {
    return {source.data(), kSource, kSource, kSource * 4};
  }
  BgraView output_view() {
    return {output.data(), size.width, size.height, size.width * 4};
  }
  Size size;
  std::vector<std::uint8_t> source;
  std::vector<std::uint8_t> output;
};

// Throughput counts output bytes only, 1,228,800 per iteration at 640x480, so every benchmark here
// can be read against BM_OutputMemset.
void Finish(benchmark::State& state, const Workload& work) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(work.output.size()));
  state.SetLabel(std::to_string(work.size.width) + "x" +
                 std::to_string(work.size.height));
}

void BM_OutputMemset(benchmark::State& state) {
  Workload work(state.range(0));
  for (auto _ : state) {
    std::memset(work.output.data(), 1, work.output.size());
    benchmark::ClobberMemory();
  }
  Finish(state, work);
}

// Called with neither a context nor a path, this is the baseline for the portable and context
// variants.
void BM_Scale(benchmark::State& state) {
  Workload work(state.range(0));
  for (auto _ : state) {
    if (!ScaleBgraBilinear(work.source_view(), work.output_view()).ok()) {
      state.SkipWithError("scale failed");
    }
    benchmark::ClobberMemory();
  }
  Finish(state, work);
}

// Fixes the path to kScalar, so the gap to BM_Scale shows what the default path gains on this CPU.
void BM_ScalePortablePath(benchmark::State& state) {
  Workload work(state.range(0));
  for (auto _ : state) {
    if (!ScaleBgraBilinear(work.source_view(), work.output_view(),
                           KernelPath::kScalar)
             .ok()) {
      state.SkipWithError("scale failed");
    }
    benchmark::ClobberMemory();
  }
  Finish(state, work);
}

void BM_ScaleInContext(benchmark::State& state) {
  Workload work(state.range(0));
  GpuContext::Options options;
  options.max_threads = static_cast<int>(state.range(1));
  // One pixel per thread keeps the split threshold out of the way, so even 640x480 is spread over
  // the requested threads.
  options.pixels_per_thread = 1;
  std::shared_ptr<GpuContext> context = *GpuContext::Create(options);
  for (auto _ : state) {
    if (!ScaleBgraBilinear(*context, work.source_view(), work.output_view())
             .ok()) {
      state.SkipWithError("scale failed");
    }
    benchmark::ClobberMemory();
  }
  Finish(state, work);
}

// The context as a graph creates it (1, 2 and 4 threads for the sizes).
void BM_ScaleInDefaultContext(benchmark::State& state) {
  Workload work(state.range(0));
  std::shared_ptr<GpuContext> context = *GpuContext::Create();
  for (auto _ : state) {
    if (!ScaleBgraBilinear(*context, work.source_view(), work.output_view())
             .ok()) {
      state.SkipWithError("scale failed");
    }
    benchmark::ClobberMemory();
  }
  Finish(state, work);
}

// The second argument goes straight to OpenCV: 1 for a single thread, -1 for its default count.
void BM_OpenCvResize(benchmark::State& state) {
  Workload work(state.range(0));
  cv::setNumThreads(static_cast<int>(state.range(1)));
  const cv::Mat source(kSource, kSource, CV_8UC4, work.source.data());
  cv::Mat output(work.size.height, work.size.width, CV_8UC4,
                 work.output.data());
  for (auto _ : state) {
    // output already has the requested size and type, so resize writes into work.output rather
    // than allocating.
    cv::resize(source, output, output.size(), 0, 0, cv::INTER_LINEAR);
    benchmark::ClobberMemory();
  }
  Finish(state, work);
  // The setting is process-wide, so it is reset for whatever runs next.
  cv::setNumThreads(-1);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int size = 0; size < 3; ++size) b->Args({size});
}
// Puts x second, where the benchmarks read it as range(1); {2, 4} gives six runs, all sizes at 2
// threads and then all at 4.
void SizesAnd(benchmark::internal::Benchmark* b,
              std::initializer_list<int> xs) {
  for (int x : xs) {
    for (int size = 0; size < 3; ++size) b->Args({size, x});
  }
}

BENCHMARK(BM_OutputMemset)->Apply(Sizes)->ArgNames({"size"});
BENCHMARK(BM_Scale)->Apply(Sizes)->ArgNames({"size"});
BENCHMARK(BM_ScalePortablePath)->Apply(Sizes)->ArgNames({"size"});
// Apply passes only the benchmark, so a lambda supplies the thread counts. Real time is needed
// because CPU time is by default taken from the calling thread and would miss work done on the
// others.
BENCHMARK(BM_ScaleInContext)
    ->Apply([](benchmark::internal::Benchmark* b) {
      SizesAnd(b, {2, 4});
    })
    ->ArgNames({"size", "threads"})
    ->UseRealTime();
BENCHMARK(BM_ScaleInDefaultContext)
    ->Apply(Sizes)
    ->ArgNames({"size"})
    ->UseRealTime();
BENCHMARK(BM_OpenCvResize)
    ->Apply([](benchmark::internal::Benchmark* b) {
      SizesAnd(b, {1, -1});  // -1: default threads.
    })
    ->ArgNames({"size", "threads"})
    ->UseRealTime();

}  // namespace
}  // namespace kit
