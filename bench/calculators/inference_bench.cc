// InferenceCalculatorMetal in a running graph against the same model run
// directly on the runtime (interpreter + GPU delegate, the same thread count
// and delegate settings), and the thread count the stage uses by default.
//
// Model: the benchmark's own MobileNet-style encoder-decoder (about 100
// MFLOP, input [1, 256, 256, 4], output [1, 256, 256, 1]), built by
// bench/tflite/encoder_decoder.h.
//
// Cases (argument: inference threads):
//   BM_Direct              Invoke alone, input and output in the
//                          interpreter's memory: the runtime's own speed.
//   BM_DirectWithCopies    the same, copying an input in and the output out,
//                          as a caller without bound memory would.
//   BM_DirectBound         the same, with input and output bound in turn to
//                          3 buffers each, as the stage binds the tensors of
//                          successive frames: the cost of re-binding alone.
//   BM_InGraph             the stage in a graph fed the way the segmenter
//                          feeds it: at most 2 frames in flight, a new input
//                          tensor vector per frame, outputs observed and
//                          released. Goal: within 1.10x of BM_Direct.
//   BM_InGraphWithRecolor  the same graph also recolouring a 1280x720 frame
//                          per frame on a parallel branch (RecolorCalculator
//                          on the GPU context's row bands), the "other work"
//                          the default thread count is chosen under.
//   BM_GraphOverDirect     BM_Direct and BM_InGraph in alternating blocks in
//                          one loop, so both meet the same machine load; its
//                          graph_over_direct counter is the figure to quote.
// Every case reports cpu_ms_per_frame: the process's CPU time per frame, all
// threads included.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_replace.h"
#include "bench/tflite/encoder_decoder.h"
#include "bench/tflite/interpreter_run.h"
#include "bench/tflite/network_model.h"
#include "benchmark/benchmark.h"
#include "google/protobuf/text_format.h"
#include "kit/framework/calculator_graph.h"
#include "kit/gpu/gpu_buffer.h"
#include "kit/gpu/tensor.h"
#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer.h"

namespace kit {
namespace {

constexpr int kInFlight = 2;
constexpr int kSize = 256;

const std::string& ModelBytes() {
  static const std::string* bytes =
      new std::string(velmora::bench::WriteTfliteModel(
          velmora::bench::MakeEncoderDecoder(kSize, 4, 20240601)));
  return *bytes;
}

std::vector<float> InputValues() {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> values(kSize * kSize * 4);
  for (float& v : values) v = unit(random);
  return values;
}

double ProcessCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Reports the frame rate and the CPU time per frame since `cpu_start`.
void Finish(benchmark::State& state, double cpu_start) {
  state.SetItemsProcessed(state.iterations());
  if (state.iterations() > 0) {
    state.counters["cpu_ms_per_frame"] =
        (ProcessCpuSeconds() - cpu_start) * 1e3 / state.iterations();
  }
}

TFLGpuDelegateOptions StageDelegateOptions(int threads) {
  TFLGpuDelegateOptions options = TFLGpuDelegateOptionsDefault();
  options.allow_precision_loss = true;
  options.wait_type = TFLGpuDelegateWaitTypePassive;
  options.num_threads = threads;
  return options;
}

void RunDirect(benchmark::State& state, bool copies) {
  auto run = velmora::bench::InterpreterRun::Create(
      ModelBytes(), StageDelegateOptions(static_cast<int>(state.range(0))));
  if (!run.ok()) {
    state.SkipWithError(std::string(run.status().message()).c_str());
    return;
  }
  const std::vector<float> input = InputValues();
  std::vector<float> output((*run)->output_size());
  std::memcpy((*run)->input(), input.data(), input.size() * sizeof(float));
  const double cpu_start = ProcessCpuSeconds();
  for (auto _ : state) {
    if (copies) {
      std::memcpy((*run)->input(), input.data(), input.size() * sizeof(float));
    }
    if (!(*run)->Invoke().ok()) state.SkipWithError("Invoke failed");
    if (copies) {
      std::memcpy(output.data(), (*run)->output(),
                  output.size() * sizeof(float));
    }
    benchmark::ClobberMemory();
  }
  Finish(state, cpu_start);
}

// Invoke with the input and output bound to buffers used in turn.
void BM_DirectBound(benchmark::State& state) {
  auto run = velmora::bench::InterpreterRun::Create(
      ModelBytes(), StageDelegateOptions(static_cast<int>(state.range(0))));
  if (!run.ok()) {
    state.SkipWithError(std::string(run.status().message()).c_str());
    return;
  }
  auto& interpreter = const_cast<tflite::Interpreter&>((*run)->interpreter());
  const std::vector<float> values = InputValues();
  std::vector<Tensor> inputs, outputs;
  for (int i = 0; i < kInFlight + 1; ++i) {
    inputs.push_back(
        *Tensor::Create(Tensor::ElementType::kFloat32, {1, kSize, kSize, 4}));
    std::memcpy(inputs.back().GetCpuWriteView().data(), values.data(),
                inputs.back().bytes());
    outputs.push_back(
        *Tensor::Create(Tensor::ElementType::kFloat32, {1, kSize, kSize, 1}));
  }
  const double cpu_start = ProcessCpuSeconds();
  size_t frame = 0;
  for (auto _ : state) {
    const Tensor& in = inputs[frame % inputs.size()];
    const Tensor& out = outputs[frame % outputs.size()];
    ++frame;
    if (!interpreter
             .BindInputMemory(0, in.GetCpuReadView().data(),
                              in.bytes() + Tensor::kSlackBytes)
             .ok() ||
        !interpreter
             .BindOutputMemory(0, out.GetCpuWriteView().data(),
                               out.bytes() + Tensor::kSlackBytes)
             .ok() ||
        !interpreter.TryInvoke().ok()) {
      state.SkipWithError("bound Invoke failed");
    }
    benchmark::ClobberMemory();
  }
  Finish(state, cpu_start);
}

void BM_Direct(benchmark::State& state) { RunDirect(state, false); }
void BM_DirectWithCopies(benchmark::State& state) { RunDirect(state, true); }

constexpr char kInferenceNodes[] = R"pb(
  input_stream: "tensors"
  input_side_packet: "blob"
  node {
    calculator: "TfLiteModelCalculator"
    input_side_packet: "MODEL_BLOB:blob"
    output_side_packet: "MODEL:model"
  }
  node {
    calculator: "TfLiteCustomOpResolverCalculator"
    output_side_packet: "op_resolver"
    options {
      [kit.TfLiteCustomOpResolverCalculatorOptions.ext] { use_gpu: true }
    }
  }
  node {
    calculator: "InferenceCalculatorMetal"
    input_stream: "TENSORS:tensors"
    output_stream: "TENSORS:output_tensors"
    input_side_packet: "MODEL:model"
    input_side_packet: "CUSTOM_OP_RESOLVER:op_resolver"
    options {
      [kit.InferenceCalculatorOptions.ext] { num_threads: $THREADS }
    }
  }
)pb";

constexpr char kRecolorNodes[] = R"pb(
  input_stream: "frame"
  node {
    calculator: "RecolorCalculator"
    input_stream: "IMAGE_GPU:frame"
    input_stream: "MASK_GPU:frame"
    output_stream: "IMAGE_GPU:recoloured"
    options {
      [kit.RecolorCalculatorOptions.ext] { color { r: 200 g: 40 b: 90 } }
    }
  }
)pb";

GpuBuffer RandomFrame(int width, int height) {
  CVPixelBufferRef buffer = nullptr;
  CVPixelBufferCreate(width, height, kCVPixelFormatType_32BGRA, nullptr,
                      &buffer);
  std::mt19937 random(3);
  auto* data = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  for (std::size_t i = 0; i < CVPixelBufferGetDataSize(buffer); ++i) {
    data[i] = static_cast<std::uint8_t>(random());
  }
  return GpuBuffer(PixelBufferRef::Adopting(buffer));
}

// The stage's graph, fed as the segmenter feeds its graph: at most
// kInFlight frames in flight, a new input tensor vector per frame (input
// tensors used in turn, as an upstream pool hands them out), outputs
// observed and released.
class GraphFeed {
 public:
  absl::Status Start(int threads, bool recolor) {
    recolor_ = recolor;
    streams_ = recolor ? 2 : 1;
    std::string text = absl::StrReplaceAll(
        kInferenceNodes, {{"$THREADS", std::to_string(threads)}});
    if (recolor) text += kRecolorNodes;
    CalculatorGraphConfig config;
    google::protobuf::TextFormat::ParseFromString(text, &config);
    auto observe = [this](const Packet&) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++deliveries_;
      delivered_.notify_one();
      return absl::OkStatus();
    };
    absl::Status status = graph_.Initialize(config);
    if (status.ok()) {
      status = graph_.ObserveOutputStream("output_tensors", observe);
    }
    if (status.ok() && recolor) {
      status = graph_.ObserveOutputStream("recoloured", observe);
    }
    if (status.ok()) {
      status =
          graph_.StartRun({{"blob", MakePacket<std::string>(ModelBytes())}});
    }
    if (!status.ok()) return status;
    const std::vector<float> values = InputValues();
    for (int i = 0; i < kInFlight + 1; ++i) {
      Tensor t =
          *Tensor::Create(Tensor::ElementType::kFloat32, {1, kSize, kSize, 4});
      std::memcpy(t.GetCpuWriteView().data(), values.data(), t.bytes());
      inputs_.push_back(t);
    }
    frame_ = MakePacket<GpuBuffer>(RandomFrame(1280, 720));
    // One frame through first, so that every stage has opened.
    Send();
    Drain();
    return graph_.HasError() ? graph_.GetCombinedErrors() : absl::OkStatus();
  }

  // Sends the next frame once fewer than kInFlight frames are in flight.
  void Send() {
    WaitUntil([&] { return sent_ - Done() < kInFlight; });
    const Timestamp t(sent_);
    graph_
        .AddPacketToInputStream(
            "tensors", MakePacket<std::vector<Tensor>>(
                           std::vector<Tensor>{inputs_[sent_ % inputs_.size()]})
                           .At(t))
        .IgnoreError();
    if (recolor_) {
      graph_.AddPacketToInputStream("frame", frame_.At(t)).IgnoreError();
    }
    ++sent_;
  }

  // Waits until every frame sent has been delivered.
  void Drain() {
    WaitUntil([&] { return Done() == sent_; });
  }

  absl::Status Stop() {
    Drain();
    graph_.CloseAllInputStreams().IgnoreError();
    return graph_.WaitUntilDone();
  }

 private:
  // Frames delivered on every observed stream; called with mutex_ held.
  std::int64_t Done() const { return deliveries_ / streams_; }
  template <class Ready>
  void WaitUntil(Ready ready) {
    std::unique_lock<std::mutex> lock(mutex_);
    delivered_.wait(lock, [&] { return ready() || graph_.HasError(); });
  }

  CalculatorGraph graph_;
  bool recolor_ = false;
  int streams_ = 1;
  std::mutex mutex_;
  std::condition_variable delivered_;
  std::int64_t deliveries_ = 0;
  std::int64_t sent_ = 0;
  std::vector<Tensor> inputs_;
  Packet frame_;
};

void RunInGraph(benchmark::State& state, bool recolor) {
  GraphFeed feed;
  absl::Status status = feed.Start(static_cast<int>(state.range(0)), recolor);
  if (!status.ok()) {
    state.SkipWithError(std::string(status.message()).c_str());
    return;
  }
  const double cpu_start = ProcessCpuSeconds();
  for (auto _ : state) feed.Send();
  feed.Drain();
  Finish(state, cpu_start);
  status = feed.Stop();
  if (!status.ok()) state.SkipWithError(std::string(status.message()).c_str());
}

void BM_InGraph(benchmark::State& state) { RunInGraph(state, false); }
void BM_InGraphWithRecolor(benchmark::State& state) { RunInGraph(state, true); }

// Direct and in-graph runs of the same model with the same threads, in
// alternating blocks of kBlock frames inside one process, so that both see
// the same machine load. Counters: the median time per frame of each, and
// the median of the per-block ratio graph / direct (the goal: at most
// 1.10).
void BM_GraphOverDirect(benchmark::State& state) {
  // Long enough that filling and draining the graph's pipeline once per
  // block (two thread hand-offs) weighs under 1%.
  constexpr int kBlock = 64;
  const int threads = static_cast<int>(state.range(0));
  auto run = velmora::bench::InterpreterRun::Create(
      ModelBytes(), StageDelegateOptions(threads));
  GraphFeed feed;
  absl::Status status = run.ok() ? feed.Start(threads, false) : run.status();
  if (!status.ok()) {
    state.SkipWithError(std::string(status.message()).c_str());
    return;
  }
  const std::vector<float> values = InputValues();
  std::memcpy((*run)->input(), values.data(), values.size() * sizeof(float));
  std::vector<double> direct, graph, ratio;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBlock; ++i) {
      if (!(*run)->Invoke().ok()) state.SkipWithError("Invoke failed");
    }
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBlock; ++i) feed.Send();
    feed.Drain();
    auto t2 = std::chrono::steady_clock::now();
    direct.push_back(
        std::chrono::duration<double, std::milli>(t1 - t0).count() / kBlock);
    graph.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count() /
                    kBlock);
    ratio.push_back(graph.back() / direct.back());
  }
  status = feed.Stop();
  if (!status.ok()) state.SkipWithError(std::string(status.message()).c_str());
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["direct_ms_per_frame"] = median(direct);
  state.counters["graph_ms_per_frame"] = median(graph);
  state.counters["graph_over_direct"] = median(ratio);
}

void Threads(benchmark::internal::Benchmark* b) {
  for (int threads : {1, 2, 4}) b->Arg(threads);
  b->ArgNames({"threads"})->UseRealTime();
}

BENCHMARK(BM_Direct)->Apply(Threads);
BENCHMARK(BM_DirectWithCopies)->Apply(Threads);
BENCHMARK(BM_DirectBound)->Apply(Threads);
BENCHMARK(BM_InGraph)->Apply(Threads);
BENCHMARK(BM_InGraphWithRecolor)->Apply(Threads);
BENCHMARK(BM_GraphOverDirect)->Apply(Threads)->MinTime(5.0);

}  // namespace
}  // namespace kit
