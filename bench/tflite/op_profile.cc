// A per-operator profile of a model on the delegate's own CPU kernels, at
// one thread and at each thread count asked for: every operator our
// kernels take is planned as the delegate plans it and run alone, over
// and over, on the calling thread and on a pool of each size; operators
// left to XNNPACK are listed with their FLOPs. The whole model on the
// delegate is timed at the same thread counts, and a plain FMA loop on as
// many threads is the ceiling of the run's scaling on these cores; the
// model is also timed with our operators run one pool job each instead of
// as chains (VELMORA_CPU_CHAINS=off), in the same rounds.
//
//   tflite_op_profile MODEL.tflite [THREADS...] [--whole-only] [--rounds=N]
//   (threads default 4; --whole-only skips the per-operator part)
//
// Pin it (taskset -c 10-13 ...) to the cores whose scaling it measures.
// Columns: us per run at 1 thread and at each count, the speed-up, and
// the operator's share of the one-thread time of all our operators.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/tflite/interpreter_run.h"
#include "bench/tflite/model_flops.h"
#include "bench/tflite/peak_flops.h"
#include "tflite/delegates/gpu/cpu_ops.h"
#include "tflite/delegates/gpu/kernel_isa.h"
#include "tflite/delegates/gpu/worker_pool.h"

namespace velmora::bench {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// The median of runs of `fn` over about `budget` seconds, in seconds.
template <class Fn>
double MedianTime(Fn&& fn, double budget) {
  for (int i = 0; i < 3; ++i) fn();
  std::vector<double> times;
  const auto start = Clock::now();
  while (times.size() < 15 ||
         (Seconds(start) < budget && times.size() < 5000)) {
    const auto t0 = Clock::now();
    fn();
    times.push_back(Seconds(t0));
  }
  std::nth_element(times.begin(), times.begin() + times.size() / 2,
                   times.end());
  return times[times.size() / 2];
}

// GFLOPS of the FMA loop on `threads` threads at once, best of three.
double FmaLoopGflops(int threads) {
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    const double flops = RunFmaLoop(threads, 10'000'000);
    best = std::max(best, flops / Seconds(t0) * 1e-9);
  }
  return best;
}

// Each operator our kernels take, alone, at one thread and at each count.
void ProfileOperators(const tflite::ModelGraph& graph,
                      tflite::gpu::KernelIsa isa,
                      const std::vector<int>& counts) {
  std::vector<double> ceiling;
  const double one_core = FmaLoopGflops(1);
  std::printf("FMA loop: 1 thread %.1f GFLOPS", one_core);
  for (int t : counts) {
    ceiling.push_back(FmaLoopGflops(t) / one_core);
    std::printf(", %d threads %.2fx", t, ceiling.back());
  }
  std::printf("\n");

  std::vector<std::unique_ptr<tflite::gpu::WorkerPool>> pools;
  for (int t : counts) {
    pools.push_back(std::make_unique<tflite::gpu::WorkerPool>(t));
  }
  std::mt19937 random(1);
  std::uniform_real_distribution<float> value(-1, 1);
  auto tensor_of = [&](int index) {
    std::vector<float> v(graph.tensors[index].num_elements());
    for (float& f : v) f = value(random);
    return v;
  };

  std::printf("%3s %-44s %8s %9s", "op", "kernel", "MFLOP", "us@1");
  for (int t : counts) std::printf(" %8s@%d %6s", "us", t, "x");
  std::printf(" %6s\n", "share");
  struct Row {
    std::string name;
    double mflop, one;
    std::vector<double> many;
  };
  std::vector<Row> rows;
  double xnnpack_flops = 0;
  for (size_t i = 0; i < graph.operators.size(); ++i) {
    const tflite::GraphOperator& op = graph.operators[i];
    const double flops = OperatorFlops(graph, op);
    auto cpu = tflite::gpu::PlanCpuOp(graph, op, isa);
    if (cpu == nullptr) {
      xnnpack_flops += flops;
      rows.push_back({op.display_name() + " (XNNPACK)", flops * 1e-6, -1, {}});
      continue;
    }
    std::vector<std::vector<float>> inputs;
    std::vector<const float*> pointers;
    for (int t : cpu->inputs()) inputs.push_back(tensor_of(t));
    for (auto& v : inputs) pointers.push_back(v.data());
    std::vector<float> output(graph.tensors[cpu->output()].num_elements());
    Row row{cpu->Describe(), flops * 1e-6, 0, {}};
    row.one = MedianTime(
        [&] { cpu->Run(pointers.data(), output.data(), nullptr); }, 0.05);
    for (auto& pool : pools) {
      row.many.push_back(MedianTime(
          [&] { cpu->Run(pointers.data(), output.data(), pool.get()); }, 0.05));
    }
    rows.push_back(row);
  }
  double total_one = 0;
  std::vector<double> total_many(counts.size());
  for (const Row& r : rows) {
    if (r.one < 0) continue;
    total_one += r.one;
    for (size_t k = 0; k < counts.size(); ++k) total_many[k] += r.many[k];
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    std::printf("%3zu %-44s %8.2f", i, r.name.substr(0, 44).c_str(), r.mflop);
    if (r.one < 0) {
      std::printf("\n");
      continue;
    }
    std::printf(" %9.1f", r.one * 1e6);
    for (double m : r.many) std::printf(" %10.1f %6.2f", m * 1e6, r.one / m);
    std::printf(" %5.1f%%\n", 100 * r.one / total_one);
  }
  std::printf("    %-44s %8.2f %9.1f", "our kernels, each alone", 0.0,
              total_one * 1e6);
  for (double m : total_many)
    std::printf(" %10.1f %6.2f", m * 1e6, total_one / m);
  std::printf("\n    XNNPACK operators: %.2f MFLOP of %.2f\n",
              xnnpack_flops * 1e-6, ModelFlops(graph) * 1e-6);
}

int Main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODEL.tflite [THREADS...]\n", argv[0]);
    return 2;
  }
  std::vector<int> counts;
  bool per_operator = true;
  int rounds = 5;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--whole-only") {
      per_operator = false;
    } else if (arg.rfind("--rounds=", 0) == 0) {
      rounds = std::max(1, atoi(arg.c_str() + 9));
    } else {
      counts.push_back(std::max(2, atoi(arg.c_str())));
    }
  }
  if (counts.empty()) counts.push_back(4);
  std::vector<int> all = {1};
  all.insert(all.end(), counts.begin(), counts.end());

  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string bytes = ss.str();
  auto reference = InterpreterRun::Create(bytes, std::nullopt);
  if (!reference.ok()) {
    std::fprintf(stderr, "%s\n", reference.status().ToString().c_str());
    return 1;
  }
  const tflite::ModelGraph& graph = (*reference)->interpreter().graph();
  const tflite::gpu::KernelIsa isa = tflite::gpu::ConfiguredKernelIsa();

  if (per_operator) ProfileOperators(graph, isa, counts);

  // The whole model through the delegate, in rounds that each time the FMA
  // loop, the model at every count, and as many one-thread interpreters
  // side by side (each on frames of its own: the same work with nothing
  // shared between the threads but the machine) back to back, so that a
  // change in the machine's load hits all of them alike; the best round of
  // each is kept.
  auto load = [&](int threads,
                  bool chains = true) -> std::unique_ptr<InterpreterRun> {
    if (!chains) setenv("VELMORA_CPU_CHAINS", "off", 1);
    TFLGpuDelegateOptions options = TFLGpuDelegateOptionsDefault();
    options.allow_precision_loss = true;
    options.num_threads = threads;
    auto run = InterpreterRun::Create(bytes, options);
    if (!chains) unsetenv("VELMORA_CPU_CHAINS");
    if (!run.ok()) {
      std::fprintf(stderr, "%s\n", run.status().ToString().c_str());
      return nullptr;
    }
    std::fill((*run)->input(), (*run)->input() + (*run)->input_size(), 0.5f);
    return *std::move(run);
  };
  std::vector<std::unique_ptr<InterpreterRun>> runs, flat, singles;
  for (int threads : all) runs.push_back(load(threads));
  for (int threads : all) flat.push_back(load(threads, /*chains=*/false));
  for (int i = 0; i < all.back(); ++i) singles.push_back(load(1));
  for (const auto& r : runs) {
    if (r == nullptr) return 1;
  }
  for (const auto& r : flat) {
    if (r == nullptr) return 1;
  }
  for (const auto& r : singles) {
    if (r == nullptr) return 1;
  }
  // Frames per second of `count` one-thread interpreters side by side.
  auto side_by_side = [&](int count) {
    constexpr int kFrames = 40;
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&, i] {
        for (int f = 0; f < kFrames; ++f) (void)singles[i]->Invoke();
      });
    }
    for (std::thread& t : threads) t.join();
    return count * kFrames / Seconds(start);
  };
  std::vector<double> best_time(all.size(), 1e9), best_flat(all.size(), 1e9),
      best_fma(all.size(), 0), best_apart(all.size(), 0);
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < all.size(); ++k) {
      best_fma[k] = std::max(best_fma[k], FmaLoopGflops(all[k]));
      best_time[k] = std::min(
          best_time[k], MedianTime([&] { (void)runs[k]->Invoke(); }, 0.25));
      if (k > 0) {
        best_flat[k] = std::min(
            best_flat[k], MedianTime([&] { (void)flat[k]->Invoke(); }, 0.25));
      }
      if (k > 0) best_apart[k] = std::max(best_apart[k], side_by_side(all[k]));
    }
  }
  std::printf("whole model, best of %d rounds: 1 thread %.1f us\n", rounds,
              best_time[0] * 1e6);
  for (size_t k = 1; k < all.size(); ++k) {
    const double ratio = best_time[0] / best_time[k];
    const double fma = best_fma[k] / best_fma[0];
    const double apart = best_apart[k] * best_time[0];
    std::printf(
        "  %d threads %.1f us %.2fx: %.0f%% of the FMA loop's %.2fx, %.0f%% "
        "of %d one-thread interpreters side by side (%.2fx)\n",
        all[k], best_time[k] * 1e6, ratio, 100 * ratio / fma, fma,
        100 * ratio / apart, all[k], apart);
    std::printf(
        "    one pool job per operator instead of chains: %.1f us %.2fx\n",
        best_flat[k] * 1e6, best_time[0] / best_flat[k]);
  }
  return 0;
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) { return velmora::bench::Main(argc, argv); }
