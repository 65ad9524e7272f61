// The shipped models (resources/velmora.tflite, velmora_accurate.tflite) on
// the GPU delegate at 1, 2 and 4 cores, spread the two ways the inference
// stage can use them: one interpreter whose delegate pool has that many
// threads, or that many interpreters of one thread each, running frames side
// by side (as the stage runs the frames in flight), and 2 x 2 at 4 cores;
// beside the same network built straight on XNNPACK (DirectXnnpackNetwork)
// and run by OpenCV DNN from the ONNX form of it (onnx_writer.h), at 1, 2
// and 4 threads. ONNX Runtime runs it from Python
// (bench/tflite/onnxruntime_peer.py, which run_shipped_threads.sh runs in the
// same run). The machine's single-core FMA peak is measured in the same run.
//
//   BM_Shipped/model:M/instances:I/threads:T
//   BM_DirectXnnpack/model:M/threads:T
//   BM_OpenCvDnn/model:M/threads:T
//     M 0 the fast square model, 1 the accurate square model
//   counters: ms_per_frame (wall time over frames: the inverse of the
//   throughput), latency_ms (one frame's Invoke), fps, GFLOPS,
//   peak_share (GFLOPS over the single-core peak; 2.0 is two cores' peak);
//   the peers also max_abs_diff, their output's largest difference from the
//   delegate's on the same input
//
// Run it pinned, quiet and beside busy processes on the same cores, with
// bench/tflite/run_shipped_threads.sh, which prints the table of both.
// VELMORA_PEAK_GFLOPS, when set, is taken as the peak instead of measuring
// it (the script measures it once, before the busy processes start).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/tflite/direct_xnnpack.h"
#include "bench/tflite/graph_network.h"
#include "bench/tflite/interpreter_run.h"
#include "bench/tflite/model_flops.h"
#include "bench/tflite/onnx_writer.h"
#include "bench/tflite/peak_flops.h"
#include "bench/tflite/peer_input.h"
#include "opencv2/core.hpp"
#include "opencv2/dnn.hpp"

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

// A shipped model's bytes, its layer form, its FLOPs and the delegate's
// output for the peers' input; built once per model.
struct Subject {
  std::string bytes;
  Network network;
  double flops = 0;
  std::vector<float> input;   // NHWC
  std::vector<float> output;  // NHWC
  std::string error;
};

const Subject& GetSubject(int model) {
  static Subject* subjects = [] {
    auto* all = new Subject[2];
    for (int m = 0; m < 2; ++m) {
      Subject& s = all[m];
      s.bytes = ReadModel(kModels[m]);
      TFLGpuDelegateOptions options = TFLGpuDelegateOptionsDefault();
      options.allow_precision_loss = true;
      auto run = InterpreterRun::Create(s.bytes, options);
      if (!run.ok()) {
        s.error = run.status().ToString();
        continue;
      }
      auto net = NetworkFromGraph((*run)->interpreter().graph());
      if (!net.ok()) {
        s.error = net.status().ToString();
        continue;
      }
      s.network = *std::move(net);
      s.flops = ModelFlops((*run)->interpreter().graph());
      const auto& shape = s.network.shapes[s.network.input];
      s.input = PeerInput(shape[1], shape[2], shape[3]);
      std::copy(s.input.begin(), s.input.end(), (*run)->input());
      if (!(*run)->Invoke().ok()) {
        s.error = "Invoke failed";
        continue;
      }
      s.output.assign((*run)->output(),
                      (*run)->output() + (*run)->output_size());
    }
    return all;
  }();
  return subjects[model];
}

double MaxAbsDiff(const float* got, const std::vector<float>& want) {
  double diff = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    diff = std::max(diff, double(std::fabs(got[i] - want[i])));
  }
  return diff;
}

// The counters of `frames` frames in `wall_s` seconds.
void Rates(benchmark::State& state, double flops, double frames,
           double wall_s) {
  if (frames == 0 || wall_s <= 0) return;
  const double gflops = flops * frames / wall_s * 1e-9;
  state.counters["fps"] = frames / wall_s;
  state.counters["ms_per_frame"] = wall_s * 1e3 / frames;
  state.counters["GFLOPS"] = gflops;
  state.counters["peak_share"] = gflops / SingleCorePeakGflops();
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

void BM_DirectXnnpack(benchmark::State& state) {
  const Subject& s = GetSubject(int(state.range(0)));
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const int threads = int(state.range(1));
  auto direct = DirectXnnpackNetwork::Create(s.network, threads);
  if (!direct.ok()) {
    return state.SkipWithError(direct.status().ToString().c_str());
  }
  std::copy(s.input.begin(), s.input.end(), (*direct)->input());
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!(*direct)->Invoke().ok()) return state.SkipWithError("Invoke failed");
  }
  Rates(state, s.flops, double(state.iterations()), SecondsSince(start));
  state.counters["max_abs_diff"] = MaxAbsDiff((*direct)->output(), s.output);
  state.counters["cores"] = threads;
  state.SetLabel(kModels[state.range(0)]);
}

void BM_OpenCvDnn(benchmark::State& state) {
  const Subject& s = GetSubject(int(state.range(0)));
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const int threads = int(state.range(1));
  auto onnx = WriteOnnxModel(s.network, OnnxDialect::kBoundsAsAttributes);
  if (!onnx.ok()) return state.SkipWithError(onnx.status().ToString().c_str());
  cv::dnn::Net net;
  try {
    net = cv::dnn::readNetFromONNX(onnx->data(), onnx->size());
  } catch (const cv::Exception& e) {
    return state.SkipWithError(e.what());
  }
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  const int previous_threads = cv::getNumThreads();
  cv::setNumThreads(threads);
  const auto& shape = s.network.shapes[s.network.input];
  std::vector<float> nchw =
      NhwcToNchw(s.input.data(), shape[1], shape[2], shape[3]);
  const int dims[] = {1, shape[3], shape[1], shape[2]};
  cv::Mat blob(4, dims, CV_32F, nchw.data());
  cv::Mat out;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    net.setInput(blob);
    out = net.forward();
  }
  const double wall_s = SecondsSince(start);
  cv::setNumThreads(previous_threads);
  Rates(state, s.flops, double(state.iterations()), wall_s);
  // One output channel: NCHW and NHWC hold the same order.
  if (out.total() == s.output.size()) {
    state.counters["max_abs_diff"] = MaxAbsDiff(out.ptr<float>(), s.output);
  }
  state.counters["cores"] = threads;
  state.SetLabel(kModels[state.range(0)]);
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
    const std::vector<float>& input = GetSubject(int(state.range(0))).input;
    std::copy(input.begin(), input.end(), (*run)->input());
    runs.push_back(*std::move(run));
  }
  const double flops = GetSubject(int(state.range(0))).flops;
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
  Rates(state, flops, frames, wall_s);
  if (frames > 0) {
    state.counters["latency_ms"] =
        static_cast<double>(invoke_ns.load()) * 1e-6 / frames;
  }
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

void PeerThreads(benchmark::internal::Benchmark* b) {
  for (int model : {0, 1}) {
    for (int threads : {1, 2, 4}) b->Args({model, threads});
  }
  b->ArgNames({"model", "threads"})
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->MinTime(1.0);
}

BENCHMARK(BM_SingleCorePeak)->Iterations(1);
BENCHMARK(BM_Shipped)->Apply(Plans);
BENCHMARK(BM_DirectXnnpack)->Apply(PeerThreads);
BENCHMARK(BM_OpenCvDnn)->Apply(PeerThreads);

}  // namespace
}  // namespace velmora::bench
