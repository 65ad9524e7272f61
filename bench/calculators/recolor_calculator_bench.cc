// RecolorCalculator in a running graph against the bare recolour kernel it
// calls and against a memcpy of the frame (the bandwidth limit), over
// 640x480, 1280x720 and 1920x1080 BGRA frames with a frame-sized BGRA mask
// read through its red channel (the stage's defaults, luminance on).
//
// The graph case streams frames the way the segmenter does: at most two
// frames in flight, each output buffer taken from the GPU context's pool and
// released once observed. Its time per frame is the stage's kernel plus the
// runtime's cost of moving two packets in and one out.
//
// Argument: frame size index (0: 640x480, 1: 1280x720, 2: 1920x1080).
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "benchmark/benchmark.h"
#include "google/protobuf/text_format.h"
#include "kit/framework/calculator_graph.h"
#include "kit/gpu/gpu_buffer.h"
#include "kit/gpu/gpu_context.h"
#include "kit/gpu/gpu_service.h"
#include "kit/gpu/kernels/image_view.h"
#include "kit/gpu/kernels/recolor.h"
#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer.h"

namespace kit {
namespace {

struct FrameSize {
  int width;
  int height;
};
constexpr FrameSize kSizes[] = {{640, 480}, {1280, 720}, {1920, 1080}};
// Frames in flight, as the segmenter allows.
constexpr int kInFlight = 2;

GpuBuffer RandomBuffer(FrameSize size, std::uint32_t seed) {
  CVPixelBufferRef buffer = nullptr;
  CVPixelBufferCreate(size.width, size.height, kCVPixelFormatType_32BGRA,
                      nullptr, &buffer);
  std::mt19937 random(seed);
  auto* data = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  for (std::size_t i = 0; i < CVPixelBufferGetDataSize(buffer); ++i) {
    data[i] = static_cast<std::uint8_t>(random());
  }
  return GpuBuffer(PixelBufferRef::Adopting(buffer));
}

void Finish(benchmark::State& state, FrameSize size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          size.width * size.height * 4);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(size.width) + "x" +
                 std::to_string(size.height));
}

void BM_FrameMemcpy(benchmark::State& state) {
  const FrameSize size = kSizes[state.range(0)];
  GpuBuffer frame = RandomBuffer(size, 1);
  GpuBuffer out = RandomBuffer(size, 2);
  auto* dst = static_cast<std::uint8_t*>(
      CVPixelBufferGetBaseAddress(out.GetCVPixelBufferRef()));
  const auto* src = static_cast<const std::uint8_t*>(
      CVPixelBufferGetBaseAddress(frame.GetCVPixelBufferRef()));
  const std::size_t bytes =
      CVPixelBufferGetDataSize(frame.GetCVPixelBufferRef());
  for (auto _ : state) {
    std::memcpy(dst, src, bytes);
    benchmark::ClobberMemory();
  }
  Finish(state, size);
}

// What the stage runs per frame: the kernel in the GPU context, into a
// buffer from the context's pool.
void BM_RecolorKernel(benchmark::State& state) {
  const FrameSize size = kSizes[state.range(0)];
  std::shared_ptr<GpuContext> context = *GpuContext::Create();
  GpuBuffer frame = RandomBuffer(size, 1);
  GpuBuffer mask = RandomBuffer(size, 2);
  const RecolorOptions options{200, 40, 90, false, true};
  for (auto _ : state) {
    absl::StatusOr<GpuBuffer> out =
        context->CreateBuffer(size.width, size.height, ImageFormat::kBGRA32);
    GpuBufferReadView frame_view = frame.GetReadView();
    GpuBufferReadView mask_view = mask.GetReadView();
    GpuBufferWriteView out_view = out->GetWriteView();
    if (!RecolorBgra(*context, ViewOf(frame_view),
                     MaskOfBgra(ViewOf(mask_view), MaskChannel::kRed), options,
                     ViewOf(out_view))
             .ok()) {
      state.SkipWithError("recolour failed");
    }
    benchmark::ClobberMemory();
  }
  Finish(state, size);
}

constexpr char kGraph[] = R"pb(
  input_stream: "frame"
  input_stream: "mask"
  node {
    calculator: "RecolorCalculator"
    input_stream: "IMAGE_GPU:frame"
    input_stream: "MASK_GPU:mask"
    output_stream: "IMAGE_GPU:recoloured"
    options {
      [kit.RecolorCalculatorOptions.ext] { color { r: 200 g: 40 b: 90 } }
    }
  }
)pb";

void BM_RecolorCalculatorGraph(benchmark::State& state) {
  const FrameSize size = kSizes[state.range(0)];
  GpuBuffer frame = RandomBuffer(size, 1);
  GpuBuffer mask = RandomBuffer(size, 2);
  CalculatorGraphConfig config;
  google::protobuf::TextFormat::ParseFromString(kGraph, &config);
  CalculatorGraph graph;
  std::mutex mutex;
  std::condition_variable delivered;
  std::int64_t outputs = 0;
  if (!graph.Initialize(config).ok() ||
      !graph
           .ObserveOutputStream("recoloured",
                                [&](const Packet&) {
                                  std::lock_guard<std::mutex> lock(mutex);
                                  ++outputs;
                                  delivered.notify_one();
                                  return absl::OkStatus();
                                })
           .ok() ||
      !graph.StartRun({}).ok()) {
    state.SkipWithError("graph did not start");
    return;
  }
  const Packet frame_packet = MakePacket<GpuBuffer>(frame);
  const Packet mask_packet = MakePacket<GpuBuffer>(mask);
  std::int64_t sent = 0;
  for (auto _ : state) {
    {
      // At most kInFlight frames in flight.
      std::unique_lock<std::mutex> lock(mutex);
      delivered.wait(lock, [&] { return sent - outputs < kInFlight; });
    }
    const Timestamp t(sent);
    graph.AddPacketToInputStream("frame", frame_packet.At(t)).IgnoreError();
    graph.AddPacketToInputStream("mask", mask_packet.At(t)).IgnoreError();
    ++sent;
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    delivered.wait(lock, [&] { return outputs == sent; });
  }
  graph.CloseAllInputStreams().IgnoreError();
  if (!graph.WaitUntilDone().ok()) state.SkipWithError("graph failed");
  Finish(state, size);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int i = 0; i < 3; ++i) b->Arg(i);
  b->ArgNames({"size"})->UseRealTime();
}

BENCHMARK(BM_FrameMemcpy)->Apply(Sizes);
BENCHMARK(BM_RecolorKernel)->Apply(Sizes);
BENCHMARK(BM_RecolorCalculatorGraph)->Apply(Sizes);

}  // namespace
}  // namespace kit
