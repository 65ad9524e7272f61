// The fixed cost of running work in row bands: RunInRowBands with an empty
// band function, with 1 (the calling thread only), 2 and 4 threads. Whatever
// a banded kernel saves must exceed this, which is what sets the context's
// split threshold.
#include <atomic>
#include <memory>

#include "benchmark/benchmark.h"
#include "kit/gpu/gpu_context.h"

namespace kit {
namespace {

void BM_EmptyRowBands(benchmark::State& state) {
  GpuContext::Options options;
  options.max_threads = static_cast<int>(state.range(0));
  options.pixels_per_thread = 1;
  std::shared_ptr<GpuContext> context = *GpuContext::Create(options);
  std::atomic<int> rows{0};
  for (auto _ : state) {
    context->RunInRowBands(1920, 1080, [&rows](int begin, int end) {
      rows.fetch_add(end - begin, std::memory_order_relaxed);
    });
  }
  benchmark::DoNotOptimize(rows.load());
}

BENCHMARK(BM_EmptyRowBands)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->ArgName("threads")
    ->UseRealTime();

}  // namespace
}  // namespace kit
