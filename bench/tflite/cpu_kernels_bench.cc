// The delegate's own CPU kernels beside XNNPACK alone, in one run: single
// 1x1 and depthwise convolutions of the shipped models' shapes, and the
// shipped models whole at 1, 2 and 4 threads, quiet and with three busy
// processes of our own competing for the same cores. Every figure is also
// given as a share of the single-core FMA peak measured in the same run
// (512-bit for AVX-512 and XNNPACK on a CPU with it, 256-bit for AVX2).
//
// Forms: "xnnpack" (VELMORA_CPU_KERNELS=xnnpack, XNNPACK alone), "avx2",
// "avx512" (our kernels in that form; skipped where the CPU lacks it).
// For the competing-load figures, pin the run to as many cores as the
// largest thread count, e.g.
//   taskset -c 2-5 build/bench/tflite/tflite_cpu_kernels_bench
// The busy processes inherit that set. The first lines printed list, per
// model, what runs each convolution and its share of the FLOPs.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/tflite/interpreter_run.h"
#include "bench/tflite/model_flops.h"
#include "bench/tflite/peak_flops.h"
#include "tflite/delegates/gpu/cpu_ops.h"
#include "tflite/delegates/gpu/kernel_isa.h"
#include "tflite/testing/model_builder.h"

namespace velmora::bench {
namespace {

using tflite::gpu::KernelIsa;

struct Form {
  const char* name;
  KernelIsa isa;
  int peak_bits;
};

const Form kForms[] = {
    {"xnnpack", KernelIsa::kNone, 512},
    {"avx2", KernelIsa::kAvx2, 256},
    {"avx512", KernelIsa::kAvx512, 512},
};

// Best of three one-thread runs of the FMA loop, in GFLOPS.
double PeakGflops(int bits) {
  static std::mutex mutex;
  static std::map<int, double> peaks;
  std::lock_guard<std::mutex> lock(mutex);
  if (bits == 512 && FmaVectorBits() != 512) bits = 256;
  auto it = peaks.find(bits);
  if (it != peaks.end()) return it->second;
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double flops = RunFmaLoopOfWidth(1, 20'000'000, bits);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    best = std::max(best, flops / s * 1e-9);
  }
  peaks[bits] = best;
  std::fprintf(stderr, "measured single-core %d-bit FMA peak: %.1f GFLOPS\n",
               bits, best);
  return best;
}

bool Usable(const Form& form) {
  return static_cast<int>(form.isa) <=
         static_cast<int>(tflite::gpu::DetectedKernelIsa());
}

// Three processes that spin until killed, on the cores this process may
// use.
class BusyProcesses {
 public:
  explicit BusyProcesses(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        for (;;) asm volatile("");
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyProcesses() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A model on the delegate with our kernels in `form` (set while the
// delegate prepares).
absl::StatusOr<std::unique_ptr<InterpreterRun>> Load(const std::string& bytes,
                                                     const Form& form,
                                                     int threads) {
  setenv("VELMORA_CPU_KERNELS", form.name, 1);
  TFLGpuDelegateOptions options = TFLGpuDelegateOptionsDefault();
  options.allow_precision_loss = true;
  options.num_threads = threads;
  auto run = InterpreterRun::Create(bytes, options);
  unsetenv("VELMORA_CPU_KERNELS");
  return run;
}

// What runs each convolution of `graph` in `isa`, and the FLOP share of
// each choice.
void ListChoices(const char* model, const tflite::ModelGraph& graph) {
  const double total = ModelFlops(graph);
  for (KernelIsa isa : {KernelIsa::kAvx512, KernelIsa::kAvx2}) {
    std::map<std::string, std::pair<int, double>> by_choice;
    for (const tflite::GraphOperator& op : graph.operators) {
      std::string choice = op.display_name() + " on XNNPACK";
      if (auto cpu = tflite::gpu::PlanCpuOp(graph, op, isa)) {
        const std::string d = cpu->Describe();
        choice = d.substr(0, d.find(' ', d.find(' ') + 1));  // kernel kind
        choice +=
            std::string(" (ours, ") + tflite::gpu::KernelIsaName(isa) + ")";
      }
      by_choice[choice].first += 1;
      by_choice[choice].second += OperatorFlops(graph, op);
    }
    std::fprintf(stderr,
                 "%s, %s: %.1f MFLOP (an ADD that alone reads a 1x1 "
                 "convolution's or a resize's result is folded into it)\n",
                 model, tflite::gpu::KernelIsaName(isa), total * 1e-6);
    for (const auto& [choice, v] : by_choice) {
      std::fprintf(stderr, "  %-40s %3d operators %5.1f%% of the FLOPs\n",
                   choice.c_str(), v.first, 100 * v.second / total);
    }
  }
}

struct Subject {
  std::string bytes;
  double flops = 0;
  std::string error;
};

const Subject& ModelSubject(const std::string& file) {
  static std::mutex mutex;
  static std::map<std::string, Subject> subjects;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = subjects.find(file);
  if (it != subjects.end()) return it->second;
  Subject s;
  s.bytes = ReadFile(std::string(VELMORA_SOURCE_DIR) + "/resources/" + file);
  auto run = InterpreterRun::Create(s.bytes, std::nullopt);
  if (!run.ok()) {
    s.error = std::string(run.status().message());
  } else {
    s.flops = ModelFlops((*run)->interpreter().graph());
    ListChoices(file.c_str(), (*run)->interpreter().graph());
  }
  return subjects.emplace(file, std::move(s)).first->second;
}

void Report(benchmark::State& state, double flops, const Form& form) {
  const double peak = PeakGflops(form.peak_bits);
  state.counters["MFLOP"] = flops * 1e-6;
  state.counters["GFLOPS"] = benchmark::Counter(
      flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  // Share of one core's peak; above 1 means more than one core's worth.
  state.counters["peak_share"] = benchmark::Counter(
      flops * 1e-9 / peak, benchmark::Counter::kIsIterationInvariantRate);
}

// The one-thread quiet time of each model and form, for the ratios of the
// later runs.
std::map<std::string, double>& OneThreadSeconds() {
  static auto* times = new std::map<std::string, double>;
  return *times;
}

// range(0): threads; range(1): busy processes competing for the cores.
void BM_Model(benchmark::State& state, const char* file, const Form& form) {
  if (!Usable(form)) return state.SkipWithError("CPU lacks this form");
  const Subject& s = ModelSubject(file);
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const int threads = static_cast<int>(state.range(0));
  auto run = Load(s.bytes, form, threads);
  if (!run.ok()) {
    return state.SkipWithError(std::string(run.status().message()).c_str());
  }
  std::fill((*run)->input(), (*run)->input() + (*run)->input_size(), 0.5f);
  if (!(*run)->Invoke().ok()) return state.SkipWithError("invoke failed");
  BusyProcesses busy(static_cast<int>(state.range(1)));
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!(*run)->Invoke().ok()) return state.SkipWithError("invoke failed");
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count() /
      static_cast<double>(state.iterations());
  Report(state, s.flops, form);
  const std::string key = std::string(file) + "/" + form.name;
  if (threads == 1 && state.range(1) == 0) OneThreadSeconds()[key] = seconds;
  auto one = OneThreadSeconds().find(key);
  if (one != OneThreadSeconds().end()) {
    // Time per frame over the one-thread quiet time: 0.25 is a perfect
    // four-thread speed-up.
    state.counters["x_one_thread_time"] = seconds / one->second;
  }
}

// One convolution on a [1, h, w, cin] input: a k x k convolution with
// stride s to `cout` channels, or (cout 0) a depthwise one.
struct ConvShape {
  int h, w, cin, cout, k, s;
};

std::string ConvModel(const ConvShape& c) {
  tflite::testing::ModelBuilder b;
  const int x = b.AddInput({1, c.h, c.w, c.cin});
  const bool depthwise = c.cout == 0;
  const int cout = depthwise ? c.cin : c.cout;
  const std::vector<int> fshape = depthwise
                                      ? std::vector<int>{1, c.k, c.k, cout}
                                      : std::vector<int>{cout, c.k, c.k, c.cin};
  size_t n = 1;
  for (int d : fshape) n *= d;
  const int f = b.AddConstant(fshape, std::vector<float>(n, 0.01f));
  const int bias = b.AddConstant({cout}, std::vector<float>(cout, 0.1f));
  const int oh = (c.h + c.s - 1) / c.s, ow = (c.w + c.s - 1) / c.s;
  const int y = b.AddTensor({1, oh, ow, cout});
  if (depthwise) {
    tflite::DepthwiseConv2DParams p;
    p.stride_h = p.stride_w = c.s;
    p.activation = tflite::Activation::kRelu;
    b.AddOperator(tflite::BuiltinOperator_DEPTHWISE_CONV_2D, {x, f, bias}, {y},
                  p, 2);
  } else {
    tflite::Conv2DParams p;
    p.stride_h = p.stride_w = c.s;
    p.activation = tflite::Activation::kRelu;
    b.AddOperator(tflite::BuiltinOperator_CONV_2D, {x, f, bias}, {y}, p);
  }
  b.SetOutputs({y});
  return b.Build();
}

void BM_Conv(benchmark::State& state, ConvShape c, const Form& form) {
  if (!Usable(form)) return state.SkipWithError("CPU lacks this form");
  auto run = Load(ConvModel(c), form, 1);
  if (!run.ok()) {
    return state.SkipWithError(std::string(run.status().message()).c_str());
  }
  std::fill((*run)->input(), (*run)->input() + (*run)->input_size(), 0.5f);
  for (auto _ : state) {
    if (!(*run)->Invoke().ok()) return state.SkipWithError("invoke failed");
  }
  const double out = double((c.h + c.s - 1) / c.s) * ((c.w + c.s - 1) / c.s);
  const double taps = double(c.k) * c.k;
  Report(state,
         c.cout ? 2.0 * out * taps * c.cin * c.cout : 2.0 * out * c.cin * taps,
         form);
}

void RegisterAll() {
  const std::vector<std::pair<const char*, ConvShape>> convs = {
      {"pw_64x64_32_96", {64, 64, 32, 96, 1, 1}},
      {"pw_32x32_96_64", {32, 32, 96, 64, 1, 1}},
      {"pw_16x16_128_256", {16, 16, 128, 256, 1, 1}},
      {"pw_8x8_256_512", {8, 8, 256, 512, 1, 1}},
      {"conv3s2_256x256_3_32", {256, 256, 3, 32, 3, 2}},
      {"conv3s2_128x128_32_64", {128, 128, 32, 64, 3, 2}},
      {"conv3s2_64x64_64_96", {64, 64, 64, 96, 3, 2}},
      {"dw3_64x64_96", {64, 64, 96, 0, 3, 1}},
      {"dw3s2_64x64_96", {64, 64, 96, 0, 3, 2}},
      {"dw5_16x16_256", {16, 16, 256, 0, 5, 1}},
      {"dw5s2_32x32_192", {32, 32, 192, 0, 5, 2}},
  };
  for (const auto& [name, shape] : convs) {
    for (const Form& form : kForms) {
      benchmark::RegisterBenchmark(
          (std::string("BM_Conv/") + name + "/" + form.name).c_str(), BM_Conv,
          shape, form)
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
    }
  }
  for (const char* file : {"velmora.tflite", "velmora_landscape.tflite",
                           "velmora_accurate.tflite"}) {
    for (const Form& form : kForms) {
      benchmark::RegisterBenchmark(
          (std::string("BM_Model/") + file + "/" + form.name).c_str(), BM_Model,
          file, form)
          ->ArgNames({"threads", "busy"})
          ->Args({1, 0})
          ->Args({2, 0})
          ->Args({4, 0})
          ->Args({1, 3})
          ->Args({2, 3})
          ->Args({4, 3})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
}

const bool kRegistered = (RegisterAll(), true);

}  // namespace
}  // namespace velmora::bench
