// Invoke time of the benchmark networks on the reference path, the delegate
// path and straight XNNPACK, side by side in one run, plus the machine's peak
// FMA rate so that achieved GFLOPS can be read against it.
#include <benchmark/benchmark.h>

#include <thread>

#include "bench/tflite/direct_xnnpack.h"
#include "bench/tflite/encoder_decoder.h"
#include "bench/tflite/peak_flops.h"

namespace velmora::bench {
namespace {

constexpr int kSize = 256;
constexpr int kChannels = 4;
constexpr uint32_t kSeed = 20240601;

int AllCores() { return std::max(1u, std::thread::hardware_concurrency()); }

const Network& EncoderDecoder() {
  static const Network* net =
      new Network(MakeEncoderDecoder(kSize, kChannels, kSeed));
  return *net;
}

void FillInput(float* data, size_t count) {
  for (size_t i = 0; i < count; ++i) data[i] = float(i % 255) / 255.0f;
}

void ReportFlops(benchmark::State& state, double flops_per_iteration) {
  state.counters["GFLOPS"] =
      benchmark::Counter(flops_per_iteration * 1e-9,
                         benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MFLOP"] = flops_per_iteration * 1e-6;
}

void BM_PeakFma(benchmark::State& state) {
  const int threads = int(state.range(0));
  double flops = 0;
  for (auto _ : state) flops += RunFmaLoop(threads, 20'000'000);
  state.counters["GFLOPS"] =
      benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsRate);
  state.counters["vector_bits"] = FmaVectorBits();
  state.counters["threads"] = threads;
}

void BM_EncoderDecoderDirectXnnpack(benchmark::State& state) {
  const int threads = int(state.range(0));
  const Network& net = EncoderDecoder();
  auto direct = DirectXnnpackNetwork::Create(net, threads);
  if (!direct.ok()) {
    state.SkipWithError(std::string(direct.status().message()).c_str());
    return;
  }
  const auto& in = net.shapes[net.input];
  FillInput((*direct)->input(), size_t(in[1]) * in[2] * in[3]);
  for (auto _ : state) {
    if (!(*direct)->Invoke().ok()) state.SkipWithError("invoke failed");
  }
  ReportFlops(state, net.Flops());
  state.counters["threads"] = threads;
}

void ThreadArgs(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(AllCores())->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_PeakFma)->Apply(ThreadArgs);
BENCHMARK(BM_EncoderDecoderDirectXnnpack)->Apply(ThreadArgs);

}  // namespace
}  // namespace velmora::bench
