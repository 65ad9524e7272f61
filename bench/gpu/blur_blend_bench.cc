// The background kernels of the blur and replace views at 768x576 (the
// size of the project's real clip) and 1280x720: the box blur (three passes
// of radius 16, the stage's setting for these sizes) against three passes of
// OpenCV's cv::blur and the kernel's reference, and the mask blend against
// a straightforward per-pixel loop and a memcpy of the frame.
//
// Argument: frame size index (0: 768x576, 1: 1280x720).
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "kit/gpu/kernels/box_blur.h"
#include "kit/gpu/kernels/mask_blend.h"
#include "opencv2/core.hpp"
#include "opencv2/imgproc.hpp"

namespace kit {
namespace {

struct FrameSize {
  int width;
  int height;
};
constexpr FrameSize kSizes[] = {{768, 576}, {1280, 720}};
constexpr BoxBlurOptions kBlur{16, 3};

struct Frames {
  explicit Frames(int size_index) : size(kSizes[size_index]) {
    std::mt19937 random(5);
    for (auto* image : {&frame, &background, &mask, &scratch, &out}) {
      image->resize(bytes());
      for (std::uint8_t& b : *image) b = static_cast<std::uint8_t>(random());
    }
  }
  std::size_t bytes() const {
    return static_cast<std::size_t>(size.width) * size.height * 4;
  }
  ConstBgraView view(const std::vector<std::uint8_t>& image) const {
    return {image.data(), size.width, size.height, size.width * 4};
  }
  BgraView view(std::vector<std::uint8_t>& image) {
    return {image.data(), size.width, size.height, size.width * 4};
  }
  void Label(benchmark::State& state) const {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes()));
    state.SetLabel(std::to_string(size.width) + "x" +
                   std::to_string(size.height));
  }

  FrameSize size;
  std::vector<std::uint8_t> frame, background, mask, scratch, out;
};

void BM_BoxBlur(benchmark::State& state) {
  Frames f(static_cast<int>(state.range(0)));
  const KernelPath path = static_cast<KernelPath>(state.range(1));
  if (!KernelPathAvailable(path)) {
    state.SkipWithError("kernel path not available on this CPU");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(BoxBlurBgra(f.view(std::as_const(f.frame)), kBlur,
                                         f.view(f.scratch), f.view(f.out), path)
                                 .ok());
  }
  f.Label(state);
}
BENCHMARK(BM_BoxBlur)
    ->ArgsProduct({{0, 1},
                   {static_cast<int>(KernelPath::kScalar),
                    static_cast<int>(KernelPath::kAvx2)}})
    ->ArgNames({"size", "path"});

void BM_BoxBlurReference(benchmark::State& state) {
  Frames f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        BoxBlurBgraReference(f.view(std::as_const(f.frame)), kBlur,
                             f.view(f.out))
            .ok());
  }
  f.Label(state);
}
BENCHMARK(BM_BoxBlurReference)->Arg(0)->Unit(benchmark::kMillisecond);

// Three passes of OpenCV's box filter with the same window and edge rule,
// on one thread like the kernel.
void BM_OpenCvBlurThreePasses(benchmark::State& state) {
  Frames f(static_cast<int>(state.range(0)));
  const int previous_threads = cv::getNumThreads();
  cv::setNumThreads(1);
  cv::Mat in(f.size.height, f.size.width, CV_8UC4, f.frame.data());
  cv::Mat out(f.size.height, f.size.width, CV_8UC4, f.out.data());
  const cv::Size window(2 * kBlur.radius + 1, 2 * kBlur.radius + 1);
  for (auto _ : state) {
    cv::blur(in, out, window, cv::Point(-1, -1), cv::BORDER_REPLICATE);
    cv::blur(out, out, window, cv::Point(-1, -1), cv::BORDER_REPLICATE);
    cv::blur(out, out, window, cv::Point(-1, -1), cv::BORDER_REPLICATE);
    benchmark::ClobberMemory();
  }
  cv::setNumThreads(previous_threads);
  f.Label(state);
}
BENCHMARK(BM_OpenCvBlurThreePasses)->Arg(0)->Arg(1);

void BM_MaskBlend(benchmark::State& state) {
  Frames f(static_cast<int>(state.range(0)));
  const ConstMaskView mask =
      MaskOfBgra(f.view(std::as_const(f.mask)), MaskChannel::kRed);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        BlendBgraByMask(f.view(std::as_const(f.frame)),
                        f.view(std::as_const(f.background)), mask, {},
                        f.view(f.out))
            .ok());
  }
  f.Label(state);
}
BENCHMARK(BM_MaskBlend)->Arg(0)->Arg(1);

// The blend written the obvious way, as a compiler vectorises it.
void BM_MaskBlendPlainLoop(benchmark::State& state) {
  Frames f(static_cast<int>(state.range(0)));
  const std::size_t pixels = f.bytes() / 4;
  for (auto _ : state) {
    const std::uint8_t* fr = f.frame.data();
    const std::uint8_t* bg = f.background.data();
    const std::uint8_t* m = f.mask.data();
    std::uint8_t* o = f.out.data();
    for (std::size_t i = 0; i < pixels; ++i) {
      const int w = m[4 * i + 2];
      for (int c = 0; c < 3; ++c) {
        o[4 * i + c] = static_cast<std::uint8_t>(
            (fr[4 * i + c] * w + bg[4 * i + c] * (255 - w) + 127) / 255);
      }
      o[4 * i + 3] = fr[4 * i + 3];
    }
    benchmark::ClobberMemory();
  }
  f.Label(state);
}
BENCHMARK(BM_MaskBlendPlainLoop)->Arg(0)->Arg(1);

void BM_FrameMemcpy(benchmark::State& state) {
  Frames f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::memcpy(f.out.data(), f.frame.data(), f.bytes());
    benchmark::ClobberMemory();
  }
  f.Label(state);
}
BENCHMARK(BM_FrameMemcpy)->Arg(0)->Arg(1);

}  // namespace
}  // namespace kit
