// Invoke time of two segmentation networks on the reference kernels, on the
// GPU delegate and built straight on XNNPACK's subgraph API, side by side in
// one run, with the machine's peak FMA rate measured in the same binary so
// that achieved GFLOPS can be read against it.
//
// Networks: the benchmark's own MobileNet-style encoder-decoder at 256x256
// (4 channels in, 1 sigmoid channel out), written to .tflite bytes for the
// interpreter paths; and the third-party DeepLab v3 model (257x257), read
// into layer form for the direct path. Every benchmark also reports the
// largest difference of its output from the reference kernels' output.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/tflite/direct_xnnpack.h"
#include "bench/tflite/encoder_decoder.h"
#include "bench/tflite/graph_network.h"
#include "bench/tflite/interpreter_run.h"
#include "bench/tflite/network_model.h"
#include "bench/tflite/peak_flops.h"

namespace velmora::bench {
namespace {

enum class Model { kEncoderDecoder, kDeepLab };

int AllCores() {
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

// The model's .tflite bytes, its layer form and the reference output for
// the benchmark input; built once.
struct Subject {
  std::string bytes;
  Network network;
  std::vector<float> input;
  std::vector<float> reference_output;
  std::string error;  // set when the subject is unavailable
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Subject MakeSubject(Model model) {
  Subject s;
  if (model == Model::kEncoderDecoder) {
    s.network = MakeEncoderDecoder(256, 4, /*seed=*/20240601);
    s.bytes = WriteTfliteModel(s.network);
  } else {
    s.bytes = ReadFile(std::string(VELMORA_SHARED_DIR) +
                       "/models/thirdparty/deeplabv3.tflite");
    if (s.bytes.empty()) {
      s.error = "deeplabv3.tflite not found under " VELMORA_SHARED_DIR;
      return s;
    }
  }
  auto reference = InterpreterRun::Create(s.bytes, std::nullopt);
  if (!reference.ok()) {
    s.error = std::string(reference.status().message());
    return s;
  }
  if (model == Model::kDeepLab) {
    auto net = NetworkFromGraph((*reference)->interpreter().graph());
    if (!net.ok()) {
      s.error = std::string(net.status().message());
      return s;
    }
    s.network = *std::move(net);
  }
  s.input.resize((*reference)->input_size());
  for (size_t i = 0; i < s.input.size(); ++i) {
    s.input[i] = std::sin(0.001f * float(i)) * 0.9f;  // within [-1, 1]
  }
  std::copy(s.input.begin(), s.input.end(), (*reference)->input());
  if (!(*reference)->Invoke().ok()) {
    s.error = "reference invoke failed";
    return s;
  }
  s.reference_output.assign(
      (*reference)->output(),
      (*reference)->output() + (*reference)->output_size());
  return s;
}

const Subject& GetSubject(Model model) {
  static std::map<Model, Subject>* subjects = new std::map<Model, Subject>;
  auto it = subjects->find(model);
  if (it == subjects->end())
    it = subjects->emplace(model, MakeSubject(model)).first;
  return it->second;
}

void Report(benchmark::State& state, const Subject& s, const float* output,
            size_t size, int threads) {
  double diff = size == s.reference_output.size() ? 0 : INFINITY;
  for (size_t i = 0; i < size && i < s.reference_output.size(); ++i) {
    diff = std::max(diff, double(std::fabs(output[i] - s.reference_output[i])));
  }
  state.counters["max_abs_diff"] = diff;
  state.counters["threads"] = threads;
  state.counters["MFLOP"] = s.network.Flops() * 1e-6;
  state.counters["GFLOPS"] = benchmark::Counter(
      s.network.Flops() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

template <Model M>
void BM_Reference(benchmark::State& state) {
  const Subject& s = GetSubject(M);
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  auto run = InterpreterRun::Create(s.bytes, std::nullopt);
  if (!run.ok()) return state.SkipWithError("interpreter failed");
  std::copy(s.input.begin(), s.input.end(), (*run)->input());
  for (auto _ : state) {
    if (!(*run)->Invoke().ok()) return state.SkipWithError("invoke failed");
  }
  Report(state, s, (*run)->output(), (*run)->output_size(), 1);
}

// range(0): threads; range(1): 1 for the Passive wait type (workers sleep
// after each invoke), 0 for Active (XNNPACK's default, as the direct path).
template <Model M>
void BM_Delegate(benchmark::State& state) {
  const Subject& s = GetSubject(M);
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const int threads = int(state.range(0));
  TFLGpuDelegateOptions options = TFLGpuDelegateOptionsDefault();
  options.allow_precision_loss = true;
  options.num_threads = threads;
  options.wait_type = state.range(1) ? TFLGpuDelegateWaitTypePassive
                                     : TFLGpuDelegateWaitTypeActive;
  auto run = InterpreterRun::Create(s.bytes, options);
  if (!run.ok()) {
    return state.SkipWithError(std::string(run.status().message()).c_str());
  }
  std::copy(s.input.begin(), s.input.end(), (*run)->input());
  for (auto _ : state) {
    if (!(*run)->Invoke().ok()) return state.SkipWithError("invoke failed");
  }
  Report(state, s, (*run)->output(), (*run)->output_size(), threads);
  state.counters["delegate_kernels"] =
      (*run)->interpreter().delegate_kernel_count();
}

template <Model M>
void BM_DirectXnnpack(benchmark::State& state) {
  const Subject& s = GetSubject(M);
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const int threads = int(state.range(0));
  auto direct = DirectXnnpackNetwork::Create(s.network, threads);
  if (!direct.ok()) {
    return state.SkipWithError(std::string(direct.status().message()).c_str());
  }
  std::copy(s.input.begin(), s.input.end(), (*direct)->input());
  for (auto _ : state) {
    if (!(*direct)->Invoke().ok()) return state.SkipWithError("invoke failed");
  }
  Report(state, s, (*direct)->output(), (*direct)->output_size(), threads);
}

// The delegate and the direct network invoked in turn within one loop, so
// that both see the same machine load; reports each one's mean time and
// their ratio.
template <Model M>
void BM_DelegateOverDirect(benchmark::State& state) {
  const Subject& s = GetSubject(M);
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const int threads = int(state.range(0));
  TFLGpuDelegateOptions options = TFLGpuDelegateOptionsDefault();
  options.allow_precision_loss = true;
  options.num_threads = threads;
  options.wait_type = TFLGpuDelegateWaitTypeActive;
  auto run = InterpreterRun::Create(s.bytes, options);
  auto direct = DirectXnnpackNetwork::Create(s.network, threads);
  if (!run.ok() || !direct.ok()) return state.SkipWithError("setup failed");
  std::copy(s.input.begin(), s.input.end(), (*run)->input());
  std::copy(s.input.begin(), s.input.end(), (*direct)->input());
  using Clock = std::chrono::steady_clock;
  Clock::duration delegate{}, straight{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!(*direct)->Invoke().ok()) return state.SkipWithError("invoke failed");
    const auto t1 = Clock::now();
    if (!(*run)->Invoke().ok()) return state.SkipWithError("invoke failed");
    const auto t2 = Clock::now();
    straight += t1 - t0;
    delegate += t2 - t1;
  }
  const double n = double(state.iterations());
  const double d_ms =
      std::chrono::duration<double, std::milli>(delegate).count() / n;
  const double x_ms =
      std::chrono::duration<double, std::milli>(straight).count() / n;
  state.counters["delegate_ms"] = d_ms;
  state.counters["direct_ms"] = x_ms;
  state.counters["ratio"] = d_ms / x_ms;
  state.counters["delegate_GFLOPS"] = s.network.Flops() * 1e-6 / d_ms;
  state.counters["direct_GFLOPS"] = s.network.Flops() * 1e-6 / x_ms;
  state.counters["threads"] = threads;
}

// The direct network while `busy` other threads keep cores occupied, as the
// rest of a pipeline (or other processes) do: a pool with more threads than
// free cores waits at every operator for a thread that is not running.
void BM_EncoderDecoderBesideBusyThreads(benchmark::State& state) {
  const Subject& s = GetSubject(Model::kEncoderDecoder);
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const int threads = int(state.range(0)), busy = int(state.range(1));
  auto direct = DirectXnnpackNetwork::Create(s.network, threads);
  if (!direct.ok()) return state.SkipWithError("setup failed");
  std::copy(s.input.begin(), s.input.end(), (*direct)->input());
  std::atomic<bool> stop{false};
  std::vector<std::thread> spinners;
  for (int i = 0; i < busy; ++i) {
    spinners.emplace_back([&stop] {
      volatile double x = 1.0;
      while (!stop.load(std::memory_order_relaxed)) x = x * 1.0000001 + 1e-9;
    });
  }
  for (auto _ : state) {
    if (!(*direct)->Invoke().ok()) {
      state.SkipWithError("invoke failed");
      break;
    }
  }
  stop = true;
  for (auto& t : spinners) t.join();
  state.counters["threads"] = threads;
  state.counters["busy_threads"] = busy;
}

void BM_PeakFma(benchmark::State& state) {
  const int threads = int(state.range(0));
  state.SetLabel("FMA loop");
  double flops = 0;
  for (auto _ : state) flops += RunFmaLoop(threads, 20'000'000);
  state.counters["GFLOPS"] =
      benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsRate);
  state.counters["vector_bits"] = FmaVectorBits();
  state.counters["threads"] = threads;
}

// 1 thread, all cores, and two counts in between: on a shared machine a pool
// of every core stalls whenever one of them is taken by another process.
std::vector<int> ThreadCounts() {
  std::vector<int> counts = {1};
  for (int n : {4, 8, AllCores()}) {
    if (n > counts.back() && n <= AllCores()) counts.push_back(n);
  }
  return counts;
}
void Threads(benchmark::internal::Benchmark* b) {
  for (int n : ThreadCounts()) b->Arg(n);
  b->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond);
}
void DelegateThreads(benchmark::internal::Benchmark* b) {
  for (int n : ThreadCounts()) b->Args({n, 0});
  b->Args({AllCores(), 1});
  b->ArgNames({"threads", "passive"})->UseRealTime();
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_PeakFma)->Apply(Threads);
BENCHMARK_TEMPLATE(BM_Reference, Model::kEncoderDecoder)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Delegate, Model::kEncoderDecoder)->Apply(DelegateThreads);
BENCHMARK_TEMPLATE(BM_DirectXnnpack, Model::kEncoderDecoder)->Apply(Threads);
BENCHMARK_TEMPLATE(BM_DelegateOverDirect, Model::kEncoderDecoder)
    ->Apply(Threads);
BENCHMARK(BM_EncoderDecoderBesideBusyThreads)
    ->Apply([](benchmark::internal::Benchmark* b) {
      const int half = std::max(1, AllCores() / 2);
      for (int n : ThreadCounts()) b->Args({n, half});
      b->ArgNames({"threads", "busy"})->UseRealTime();
      b->Unit(benchmark::kMillisecond);
    });
BENCHMARK_TEMPLATE(BM_Reference, Model::kDeepLab)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Delegate, Model::kDeepLab)->Apply(DelegateThreads);
BENCHMARK_TEMPLATE(BM_DirectXnnpack, Model::kDeepLab)->Apply(Threads);
BENCHMARK_TEMPLATE(BM_DelegateOverDirect, Model::kDeepLab)->Apply(Threads);

}  // namespace
}  // namespace velmora::bench
