// Invoke time of the committed models (resources/) on one thread, through
// the GPU delegate and on the reference kernels, beside the machine's peak
// FMA rate measured in the same run. Counters: frames per second, the
// model's MFLOP per frame (convolution multiply-adds count two, elementwise
// operators one per output element) and the achieved GFLOPS.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/tflite/model_flops.h"
#include "bench/tflite/peak_flops.h"
#include "tflite/builtin_ops.h"
#include "training/tools/model_runner.h"

namespace velmora::bench {
namespace {

void BM_CommittedModel(benchmark::State& state, const char* file,
                       bool delegate) {
  auto model = training::RunnableModel::Load(
      std::string(VELMORA_SOURCE_DIR) + "/resources/" + file, delegate, 1);
  if (!model.ok()) {
    state.SkipWithError(model.status().ToString().c_str());
    return;
  }
  for (auto _ : state) {
    if (!(*model)->Invoke().ok()) {
      state.SkipWithError("Invoke failed");
      return;
    }
  }
  const double flops = ModelFlops((*model)->interpreter().graph());
  state.counters["fps"] =
      benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MFLOP"] = flops / 1e6;
  state.counters["GFLOPS"] = benchmark::Counter(
      flops / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PeakFma(benchmark::State& state) {
  double flops = 0;
  for (auto _ : state) flops += RunFmaLoop(1, 2'000'000);
  state.counters["GFLOPS"] =
      benchmark::Counter(flops / 1e9, benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_CommittedModel, square_delegate, "velmora.tflite", true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CommittedModel, landscape_delegate,
                  "velmora_landscape.tflite", true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CommittedModel, accurate_square_delegate,
                  "velmora_accurate.tflite", true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CommittedModel, accurate_landscape_delegate,
                  "velmora_accurate_landscape.tflite", true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CommittedModel, square_reference, "velmora.tflite", false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PeakFma)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora::bench
