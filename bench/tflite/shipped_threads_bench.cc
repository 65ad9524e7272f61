// The shipped models (resources/velmora.tflite, velmora_accurate.tflite) on
// the GPU delegate at 1, 2 and 4 cores, spread the two ways the inference
// stage can use them: one interpreter whose delegate pool has that many
// threads, or that many interpreters of one thread each, running frames side
// by side (as the stage runs the frames in flight), and 2 x 2 at 4 cores.
// The machine's single-core FMA peak is measured in the same run.
//
//   BM_Shipped/model:M/instances:I/threads:T
//     M 0 the fast square model, 1 the accurate square model
//   counters: ms_per_frame (wall time over frames: the inverse of the
//   throughput), latency_ms (one frame's Invoke), fps, GFLOPS,
//   peak_share (GFLOPS over the single-core peak; 2.0 is two cores' peak)
//
// Run it pinned, quiet and beside busy processes on the same cores, with
// bench/tflite/run_shipped_threads.sh, which prints the table of both.
// VELMORA_PEAK_GFLOPS, when set, is taken as the peak instead of measuring
// it (the script measures it once, before the busy processes start).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/tflite/interpreter_run.h"
#include "bench/tflite/model_flops.h"
#include "bench/tflite/peak_flops.h"

namespace velmora::bench {
namespace {

const char* const kModels[] = {"velmora.tflite", "velmora_accurate.tflite"};

std::string ReadModel(const char* name) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/resources/" + name,
                   std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

double SingleCorePeakGflops() {
  static const double peak = [] {
    if (const char* given = std::getenv("VELMORA_PEAK_GFLOPS")) {
      const double value = std::atof(given);
      if (value > 0) return value;
    }
    double best = 0;
    for (int i = 0; i < 5; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const double flops = RunFmaLoop(1, 20'000'000);
      const double s =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
              .count();
      best = std::max(best, flops / s * 1e-9);
    }
    return best;
  }();
  return peak;
}

void BM_Shipped(benchmark::State& state) {
  const char* model = kModels[state.range(0)];
  const int instances = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  const std::string bytes = ReadModel(model);
  std::vector<std::unique_ptr<InterpreterRun>> runs;
  for (int i = 0; i < instances; ++i) {
    TFLGpuDelegateOptions options = TFLGpuDelegateOptionsDefault();
    options.allow_precision_loss = true;
    options.num_threads = threads;
    options.wait_type = TFLGpuDelegateWaitTypePassive;
    auto run = InterpreterRun::Create(bytes, options);
    if (!run.ok()) {
      return state.SkipWithError(run.status().ToString().c_str());
    }
    for (size_t k = 0; k < (*run)->input_size(); ++k) {
      (*run)->input()[k] = static_cast<float>(k % 251) / 250.0f;
    }
    runs.push_back(*std::move(run));
  }
  const double flops = ModelFlops(runs[0]->interpreter().graph());
  // Each interpreter runs kFramesEach frames per iteration on a thread of
  // its own; the iteration ends when all have.
  constexpr int kFramesEach = 4;
  std::atomic<bool> failed{false};
  std::atomic<int64_t> invoke_ns{0};
  auto work = [&](InterpreterRun& run) {
    for (int f = 0; f < kFramesEach; ++f) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!run.Invoke().ok()) failed = true;
      invoke_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now() - t0)
                       .count();
    }
  };
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<std::thread> others;
    for (int i = 1; i < instances; ++i) {
      others.emplace_back(work, std::ref(*runs[i]));
    }
    work(*runs[0]);
    for (std::thread& t : others) t.join();
    if (failed) return state.SkipWithError("Invoke failed");
  }
  const double wall_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  const double frames =
      static_cast<double>(state.iterations()) * kFramesEach * instances;
  if (frames == 0 || wall_s <= 0) return;
  const double gflops = flops * frames / wall_s * 1e-9;
  state.counters["fps"] = frames / wall_s;
  state.counters["ms_per_frame"] = wall_s * 1e3 / frames;
  state.counters["latency_ms"] =
      static_cast<double>(invoke_ns.load()) * 1e-6 / frames;
  state.counters["GFLOPS"] = gflops;
  state.counters["peak_share"] = gflops / SingleCorePeakGflops();
  state.counters["cores"] = instances * threads;
  state.SetLabel(model);
}

void BM_SingleCorePeak(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(SingleCorePeakGflops());
  }
  state.counters["GFLOPS"] = SingleCorePeakGflops();
  state.counters["vector_bits"] = FmaVectorBits();
}

void Plans(benchmark::internal::Benchmark* b) {
  for (int model : {0, 1}) {
    for (auto [instances, threads] :
         {std::pair{1, 1}, {1, 2}, {2, 1}, {1, 4}, {2, 2}, {4, 1}}) {
      b->Args({model, instances, threads});
    }
  }
  b->ArgNames({"model", "instances", "threads"})
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->MinTime(1.0);
}

BENCHMARK(BM_SingleCorePeak)->Iterations(1);
BENCHMARK(BM_Shipped)->Apply(Plans);

}  // namespace
}  // namespace velmora::bench
