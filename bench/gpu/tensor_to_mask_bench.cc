// The tensor-to-mask kernel turning a 256x256 or 256x144 float plane into a
// 640x480, 1280x720 or 1920x1080 BGRA mask, on one thread and on the
// context's default threads; beside it, on the same thread counts,
// cv::resize (INTER_LINEAR) of a 256x256 BGRA8 mask to the frame (the work
// left after the small mask exists) and a memset of the frame (the write
// bandwidth limit). The "threads" label gives the thread count each run
// used: 1, or what the default context uses for that frame size.
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "kit/gpu/gpu_context.h"
#include "kit/gpu/kernels/image_view.h"
#include "kit/gpu/kernels/tensor_to_mask.h"
#include "opencv2/core.hpp"
#include "opencv2/imgproc.hpp"

namespace kit {
namespace {

struct Size {
  int width;
  int height;
};
constexpr Size kTensors[] = {{256, 256}, {256, 144}};
constexpr Size kFrames[] = {{640, 480}, {1280, 720}, {1920, 1080}};

// Argument "threads": 1, or 0 for the default context's count.
std::shared_ptr<GpuContext> ContextFor(int threads) {
  GpuContext::Options options;
  options.max_threads = threads;
  return *GpuContext::Create(options);
}

struct Frame {
  Frame(GpuContext& context, Size size)
      : size(size),
        buffer(*context.CreateBuffer(size.width, size.height,
                                     ImageFormat::kBGRA32)),
        lock(buffer.GetWriteView()),
        view(ViewOf(lock)) {}
  std::size_t bytes() const {
    return static_cast<std::size_t>(view.bytes_per_row) * size.height;
  }
  Size size;
  GpuBuffer buffer;
  GpuBufferWriteView lock;
  BgraView view;
};

void Finish(benchmark::State& state, const Frame& frame,
            const GpuContext& context) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          frame.size.width * frame.size.height * 4);
  state.SetLabel(
      std::to_string(frame.size.width) + "x" +
      std::to_string(frame.size.height) + " threads " +
      std::to_string(context.ThreadCount(frame.size.width, frame.size.height)));
}

void BM_TensorToMask(benchmark::State& state) {
  const Size tensor = kTensors[state.range(0)];
  std::shared_ptr<GpuContext> context =
      ContextFor(static_cast<int>(state.range(2)));
  Frame frame(*context, kFrames[state.range(1)]);
  std::vector<float> values(static_cast<std::size_t>(tensor.width) *
                            tensor.height);
  std::mt19937 random(13);
  std::uniform_real_distribution<float> value(-0.2f, 1.2f);
  for (float& v : values) v = value(random);
  const ConstFloatPlaneView plane{values.data(), tensor.width, tensor.height,
                                  tensor.width};
  for (auto _ : state) {
    if (!TensorToMaskBgra(*context, plane, MaskRows::kAsPlane, frame.view)
             .ok()) {
      state.SkipWithError("tensor to mask failed");
    }
    benchmark::ClobberMemory();
  }
  Finish(state, frame, *context);
}

void BM_OpenCvResizeBgraMask(benchmark::State& state) {
  std::shared_ptr<GpuContext> context =
      ContextFor(static_cast<int>(state.range(1)));
  Frame frame(*context, kFrames[state.range(0)]);
  cv::setNumThreads(context->ThreadCount(frame.size.width, frame.size.height));
  std::vector<std::uint8_t> mask(256 * 256 * 4);
  std::mt19937 random(14);
  for (std::uint8_t& b : mask) b = static_cast<std::uint8_t>(random());
  const cv::Mat source(256, 256, CV_8UC4, mask.data());
  cv::Mat output(frame.size.height, frame.size.width, CV_8UC4, frame.view.data,
                 static_cast<std::size_t>(frame.view.bytes_per_row));
  for (auto _ : state) {
    cv::resize(source, output, output.size(), 0, 0, cv::INTER_LINEAR);
    benchmark::ClobberMemory();
  }
  Finish(state, frame, *context);
  cv::setNumThreads(-1);
}

void BM_FillFrame(benchmark::State& state) {
  std::shared_ptr<GpuContext> context =
      ContextFor(static_cast<int>(state.range(1)));
  Frame frame(*context, kFrames[state.range(0)]);
  for (auto _ : state) {
    context->RunInRowBands(
        frame.size.width, frame.size.height, [&](int begin, int end) {
          std::memset(frame.view.row(begin), 1,
                      static_cast<std::size_t>(frame.view.bytes_per_row) *
                          (end - begin));
        });
    benchmark::ClobberMemory();
  }
  Finish(state, frame, *context);
}

BENCHMARK(BM_TensorToMask)
    ->ArgsProduct({{0, 1}, {0, 1, 2}, {1, 0}})
    ->ArgNames({"tensor", "frame", "threads"})
    ->UseRealTime();
BENCHMARK(BM_OpenCvResizeBgraMask)
    ->ArgsProduct({{0, 1, 2}, {1, 0}})
    ->ArgNames({"frame", "threads"})
    ->UseRealTime();
BENCHMARK(BM_FillFrame)
    ->ArgsProduct({{0, 1, 2}, {1, 0}})
    ->ArgNames({"frame", "threads"})
    ->UseRealTime();

}  // namespace
}  // namespace kit
