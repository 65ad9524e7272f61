// The recolour kernel against the bandwidth limit (a memcpy of the frame), a
// straightforward 8-bit blend loop and two OpenCV forms of the same blend,
// over 640x480, 1280x720 and 1920x1080 BGRA frames with a BGRA mask read
// through its red channel and luminance adjustment on (the stage's
// defaults).
//
// Arguments: frame size index (0: 640x480, 1: 1280x720, 2: 1920x1080) and,
// where present, "cold": 0 reuses one frame, mask and output (they stay in
// the last-level cache), 1 cycles through enough of them to come from DRAM
// every time, like frames arriving from a camera.
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "kit/gpu/gpu_context.h"
#include "kit/gpu/kernels/recolor.h"
#include "opencv2/core.hpp"
#include "opencv2/imgproc.hpp"

namespace kit {
namespace {

struct FrameSize {
  int width;
  int height;
};
constexpr FrameSize kSizes[] = {{640, 480}, {1280, 720}, {1920, 1080}};

// Sets of frame, mask and output; `cold` asks for enough sets to exceed the
// last-level cache (96 MB of them).
struct Workload {
  Workload(int size_index, bool cold) : size(kSizes[size_index]) {
    const std::size_t bytes =
        static_cast<std::size_t>(size.width) * size.height * 4;
    const int sets =
        cold ? static_cast<int>(96 * 1024 * 1024 / (3 * bytes)) + 1 : 1;
    std::mt19937 random(7);
    for (int i = 0; i < sets; ++i) {
      frames.emplace_back(bytes);
      masks.emplace_back(bytes);
      outputs.emplace_back(bytes);
      for (std::uint8_t& b : frames.back())
        b = static_cast<std::uint8_t>(random());
      for (std::uint8_t& b : masks.back())
        b = static_cast<std::uint8_t>(random());
    }
  }
  std::size_t frame_bytes() const {
    return static_cast<std::size_t>(size.width) * size.height * 4;
  }
  ConstBgraView frame(int i) const {
    return {frames[i].data(), size.width, size.height, size.width * 4};
  }
  ConstMaskView mask(int i) const {
    return MaskOfBgra(
        {masks[i].data(), size.width, size.height, size.width * 4},
        MaskChannel::kRed);
  }
  BgraView output(int i) {
    return {outputs[i].data(), size.width, size.height, size.width * 4};
  }
  int sets() const { return static_cast<int>(frames.size()); }

  FrameSize size;
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::vector<std::uint8_t>> masks;
  std::vector<std::vector<std::uint8_t>> outputs;
};

const RecolorOptions kOptions{200, 40, 90, false, true};

void Finish(benchmark::State& state, const Workload& work) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(work.frame_bytes()));
  state.SetLabel(std::to_string(work.size.width) + "x" +
                 std::to_string(work.size.height));
}

void BM_FrameMemcpy(benchmark::State& state) {
  Workload work(state.range(0), state.range(1) != 0);
  int i = 0;
  for (auto _ : state) {
    std::memcpy(work.outputs[i].data(), work.frames[i].data(),
                work.frame_bytes());
    benchmark::ClobberMemory();
    i = (i + 1) % work.sets();
  }
  Finish(state, work);
}

void BM_Recolor(benchmark::State& state) {
  Workload work(state.range(0), state.range(1) != 0);
  int i = 0;
  for (auto _ : state) {
    if (!RecolorBgra(work.frame(i), work.mask(i), kOptions, work.output(i))
             .ok()) {
      state.SkipWithError("recolour failed");
    }
    benchmark::ClobberMemory();
    i = (i + 1) % work.sets();
  }
  Finish(state, work);
}

void BM_RecolorGray8Mask(benchmark::State& state) {
  Workload work(state.range(0), false);
  std::vector<std::uint8_t> gray(work.size.width * work.size.height, 128);
  const ConstMaskView mask = MaskOfGray8(gray.data(), work.size.width,
                                         work.size.height, work.size.width);
  for (auto _ : state) {
    if (!RecolorBgra(work.frame(0), mask, kOptions, work.output(0)).ok()) {
      state.SkipWithError("recolour failed");
    }
    benchmark::ClobberMemory();
  }
  Finish(state, work);
}

void BM_RecolorPortablePath(benchmark::State& state) {
  Workload work(state.range(0), false);
  for (auto _ : state) {
    if (!RecolorBgra(work.frame(0), work.mask(0), kOptions, work.output(0),
                     KernelPath::kScalar)
             .ok()) {
      state.SkipWithError("recolour failed");
    }
    benchmark::ClobberMemory();
  }
  Finish(state, work);
}

// Banded across a context's threads (the calling one included); small frames
// are banded too here, to show what banding them would give.
void BM_RecolorInContext(benchmark::State& state) {
  Workload work(state.range(0), state.range(1) != 0);
  GpuContext::Options options;
  options.max_threads = static_cast<int>(state.range(2));
  options.pixels_per_thread = 1;
  std::shared_ptr<GpuContext> context = *GpuContext::Create(options);
  int i = 0;
  for (auto _ : state) {
    if (!RecolorBgra(*context, work.frame(i), work.mask(i), kOptions,
                     work.output(i))
             .ok()) {
      state.SkipWithError("recolour failed");
    }
    benchmark::ClobberMemory();
    i = (i + 1) % work.sets();
  }
  Finish(state, work);
  state.counters["threads"] = static_cast<double>(options.max_threads);
}

// The context as a graph creates it: 1, 2 and 4 threads for the three sizes
// (on a machine with at least 4 hardware threads).
void BM_RecolorInDefaultContext(benchmark::State& state) {
  Workload work(state.range(0), state.range(1) != 0);
  std::shared_ptr<GpuContext> context = *GpuContext::Create();
  int i = 0;
  for (auto _ : state) {
    if (!RecolorBgra(*context, work.frame(i), work.mask(i), kOptions,
                     work.output(i))
             .ok()) {
      state.SkipWithError("recolour failed");
    }
    benchmark::ClobberMemory();
    i = (i + 1) % work.sets();
  }
  Finish(state, work);
  state.counters["threads"] =
      context->ThreadCount(work.size.width, work.size.height);
}

// What one would write first: per pixel, per channel, dividing by 255.
void BM_PlainBlendLoop(benchmark::State& state) {
  Workload work(state.range(0), false);
  const int colour[3] = {kOptions.blue, kOptions.green, kOptions.red};
  for (auto _ : state) {
    const std::uint8_t* f = work.frames[0].data();
    const std::uint8_t* m = work.masks[0].data();
    std::uint8_t* o = work.outputs[0].data();
    const int pixels = work.size.width * work.size.height;
    for (int p = 0; p < pixels; ++p, f += 4, m += 4, o += 4) {
      const int l = (77 * f[2] + 150 * f[1] + 29 * f[0]) / 256;
      const int w = m[2] * l / 255;
      for (int c = 0; c < 3; ++c)
        o[c] = (f[c] * (255 - w) + colour[c] * w) / 255;
      o[3] = f[3];
    }
    benchmark::ClobberMemory();
  }
  Finish(state, work);
}

// cv::blendLinear with its float weight planes prepared beforehand.
void BM_OpenCvBlendLinear(benchmark::State& state) {
  Workload work(state.range(0), false);
  cv::setNumThreads(static_cast<int>(state.range(1)));
  const int w = work.size.width;
  const int h = work.size.height;
  cv::Mat frame(h, w, CV_8UC4, work.frames[0].data());
  cv::Mat mask(h, w, CV_8UC4, work.masks[0].data());
  cv::Mat out(h, w, CV_8UC4, work.outputs[0].data());
  cv::Mat colour(h, w, CV_8UC4,
                 cv::Scalar(kOptions.blue, kOptions.green, kOptions.red, 255));
  cv::Mat red, gray, weight8, weight, keep;
  cv::extractChannel(mask, red, 2);
  cv::cvtColor(frame, gray, cv::COLOR_BGRA2GRAY);
  cv::multiply(red, gray, weight8, 1.0 / 255);
  weight8.convertTo(weight, CV_32F, 1.0 / 255);
  keep = 1.0f - weight;
  for (auto _ : state) {
    cv::blendLinear(frame, colour, keep, weight, out);
    benchmark::ClobberMemory();
  }
  Finish(state, work);
  cv::setNumThreads(-1);
}

// The whole blend as OpenCV arithmetic: luminance, weight, spread to the
// colour channels, and the two weighted terms.
void BM_OpenCvExpression(benchmark::State& state) {
  Workload work(state.range(0), false);
  cv::setNumThreads(static_cast<int>(state.range(1)));
  const int w = work.size.width;
  const int h = work.size.height;
  cv::Mat frame(h, w, CV_8UC4, work.frames[0].data());
  cv::Mat mask(h, w, CV_8UC4, work.masks[0].data());
  cv::Mat out(h, w, CV_8UC4, work.outputs[0].data());
  const cv::Mat colour(
      h, w, CV_8UC4,
      cv::Scalar(kOptions.blue, kOptions.green, kOptions.red, 0));
  const cv::Mat zero = cv::Mat::zeros(h, w, CV_8U);
  cv::Mat red, gray, weight, weight4, keep4, kept, painted;
  for (auto _ : state) {
    cv::extractChannel(mask, red, 2);
    cv::cvtColor(frame, gray, cv::COLOR_BGRA2GRAY);
    cv::multiply(red, gray, weight, 1.0 / 255);
    const cv::Mat planes[4] = {weight, weight, weight, zero};
    cv::merge(planes, 4, weight4);
    cv::subtract(cv::Scalar::all(255), weight4, keep4);
    cv::multiply(frame, keep4, kept, 1.0 / 255);
    cv::multiply(colour, weight4, painted, 1.0 / 255);
    cv::add(kept, painted, out);
    benchmark::ClobberMemory();
  }
  Finish(state, work);
  cv::setNumThreads(-1);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int size = 0; size < 3; ++size) b->Args({size});
}
void SizesHotCold(benchmark::internal::Benchmark* b) {
  for (int cold = 0; cold < 2; ++cold) {
    for (int size = 0; size < 3; ++size) b->Args({size, cold});
  }
}
void SizesThreads(benchmark::internal::Benchmark* b) {
  for (int threads : {1, -1}) {  // -1: OpenCV's default thread count.
    for (int size = 0; size < 3; ++size) b->Args({size, threads});
  }
}
void SizesThreadCounts(benchmark::internal::Benchmark* b) {
  for (int cold = 0; cold < 2; ++cold) {
    for (int threads : {2, 4, 8}) {
      for (int size = 0; size < 3; ++size) b->Args({size, cold, threads});
    }
  }
}

BENCHMARK(BM_FrameMemcpy)->Apply(SizesHotCold)->ArgNames({"size", "cold"});
BENCHMARK(BM_Recolor)->Apply(SizesHotCold)->ArgNames({"size", "cold"});
BENCHMARK(BM_RecolorGray8Mask)->Apply(Sizes)->ArgNames({"size"});
BENCHMARK(BM_RecolorPortablePath)->Apply(Sizes)->ArgNames({"size"});
BENCHMARK(BM_RecolorInContext)
    ->Apply(SizesThreadCounts)
    ->ArgNames({"size", "cold", "threads"})
    ->UseRealTime();
BENCHMARK(BM_RecolorInDefaultContext)
    ->Apply(SizesHotCold)
    ->ArgNames({"size", "cold"})
    ->UseRealTime();
BENCHMARK(BM_PlainBlendLoop)->Apply(Sizes)->ArgNames({"size"});
BENCHMARK(BM_OpenCvBlendLinear)
    ->Apply(SizesThreads)
    ->ArgNames({"size", "threads"})
    ->UseRealTime();
BENCHMARK(BM_OpenCvExpression)
    ->Apply(SizesThreads)
    ->ArgNames({"size", "threads"})
    ->UseRealTime();

}  // namespace
}  // namespace kit
