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
// Every case reports cpu_ms_per_frame: the process's CPU time per frame, all
// threads included.
#include <time.h>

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

void RunInGraph(benchmark::State& state, bool recolor) {
  std::string text = absl::StrReplaceAll(
      kInferenceNodes, {{"$THREADS", std::to_string(state.range(0))}});
  if (recolor) text += kRecolorNodes;
  CalculatorGraphConfig config;
  google::protobuf::TextFormat::ParseFromString(text, &config);

  // A frame is done once every observed stream has delivered it.
  const int streams = recolor ? 2 : 1;
  std::mutex mutex;
  std::condition_variable delivered;
  std::int64_t deliveries = 0;
  auto observe = [&](const Packet&) {
    std::lock_guard<std::mutex> lock(mutex);
    ++deliveries;
    delivered.notify_one();
    return absl::OkStatus();
  };
  CalculatorGraph graph;
  absl::Status status = graph.Initialize(config);
  if (status.ok())
    status = graph.ObserveOutputStream("output_tensors", observe);
  if (status.ok() && recolor) {
    status = graph.ObserveOutputStream("recoloured", observe);
  }
  if (status.ok()) {
    status = graph.StartRun({{"blob", MakePacket<std::string>(ModelBytes())}});
  }
  if (!status.ok()) {
    state.SkipWithError(std::string(status.message()).c_str());
    return;
  }

  // Input tensors used in turn, as an upstream pool would hand them out.
  const std::vector<float> values = InputValues();
  std::vector<Tensor> inputs;
  for (int i = 0; i < kInFlight + 1; ++i) {
    Tensor t =
        *Tensor::Create(Tensor::ElementType::kFloat32, {1, kSize, kSize, 4});
    std::memcpy(t.GetCpuWriteView().data(), values.data(), t.bytes());
    inputs.push_back(t);
  }
  const Packet frame = MakePacket<GpuBuffer>(RandomFrame(1280, 720));

  std::int64_t sent = 0;
  auto done = [&] { return deliveries / streams; };
  auto send = [&] {
    const Timestamp t(sent);
    graph
        .AddPacketToInputStream(
            "tensors", MakePacket<std::vector<Tensor>>(
                           std::vector<Tensor>{inputs[sent % inputs.size()]})
                           .At(t))
        .IgnoreError();
    if (recolor)
      graph.AddPacketToInputStream("frame", frame.At(t)).IgnoreError();
    ++sent;
  };
  auto wait_until = [&](auto ready) {
    std::unique_lock<std::mutex> lock(mutex);
    delivered.wait(lock, [&] { return ready() || graph.HasError(); });
  };
  // One frame through first, so that every stage has opened.
  send();
  wait_until([&] { return done() == sent; });
  const double cpu_start = ProcessCpuSeconds();
  for (auto _ : state) {
    wait_until([&] { return sent - done() < kInFlight; });
    send();
  }
  wait_until([&] { return done() == sent; });
  Finish(state, cpu_start);
  graph.CloseAllInputStreams().IgnoreError();
  status = graph.WaitUntilDone();
  if (!status.ok()) state.SkipWithError(std::string(status.message()).c_str());
}

void BM_InGraph(benchmark::State& state) { RunInGraph(state, false); }
void BM_InGraphWithRecolor(benchmark::State& state) { RunInGraph(state, true); }

void Threads(benchmark::internal::Benchmark* b) {
  for (int threads : {1, 2, 4}) b->Arg(threads);
  b->ArgNames({"threads"})->UseRealTime();
}

BENCHMARK(BM_Direct)->Apply(Threads);
BENCHMARK(BM_DirectWithCopies)->Apply(Threads);
BENCHMARK(BM_DirectBound)->Apply(Threads);
BENCHMARK(BM_InGraph)->Apply(Threads);
BENCHMARK(BM_InGraphWithRecolor)->Apply(Threads);

}  // namespace
}  // namespace kit
