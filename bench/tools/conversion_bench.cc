// Colour conversion of one frame between planar 4:2:0 and BGRA, both ways,
// by the command's kernels (the AVX2 form and the plain one), by swscale as
// the command called it before (bilinear, BT.601 limited range) and by
// OpenCV's cvtColor, at 768x576 (the clip of command_bench) and 1280x720.
//
//   BM_ToBgra/W/H/K, BM_FromBgra/W/H/K   K: 0 ours, 1 ours plain,
//                                        2 swscale, 3 OpenCV
#include <cstdint>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "frontend/video/yuv_conversion.h"
#include "opencv2/imgproc.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

using velmora::video::YuvKernels;

// One I420 frame in one block (as OpenCV wants it) and one BGRA frame.
struct Frames {
  // For 768x576 the luma plane takes 442368 bytes and the two quarter-size chroma planes 110592
  // each, so yuv holds 663552 bytes; bgra at four bytes a pixel holds 1769472.
  Frames(int width, int height)
      : width(width),
        height(height),
        yuv(static_cast<std::size_t>(width) * height * 3 / 2),
        bgra(static_cast<std::size_t>(width) * height * 4) {
    // The fixed seed gives the converters of one size the same noise, so their times differ by the
    // conversion and not by the picture.
    std::mt19937 random(3);
    for (std::uint8_t& byte : yuv) byte = static_cast<std::uint8_t>(random());
    for (std::uint8_t& byte : bgra) byte = static_cast<std::uint8_t>(random());
  }
  std::uint8_t* y() { return yuv.data(); }
  // The planes lie back to back with no row padding, so u starts at width * height and v a quarter
  // of that further on; this layout needs an even width and height. At 768x576 the offsets are
  // 442368 and 552960.
  std::uint8_t* u() { return yuv.data() + width * height; }
  std::uint8_t* v() { return u() + width * height / 4; }
  int width, height;
  std::vector<std::uint8_t> yuv, bgra;
};

// The caller owns the returned context and must free it with sws_freeContext. Source and
// destination have the same size, so the bilinear flag matters only for the chroma planes.
SwsContext* Swscale(int width, int height, AVPixelFormat from,
                    AVPixelFormat to) {
  SwsContext* context = sws_getContext(width, height, from, width, height, to,
                                       SWS_BILINEAR, nullptr, nullptr, nullptr);
  const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
  // The two comparisons are the range flags: 1 (full range) for whichever side is BGRA and 0
  // (limited range) for the YUV side. Brightness stays 0, and 1 << 16 is 1.0 in 16.16 fixed point
  // for contrast and saturation.
  sws_setColorspaceDetails(context, coefficients, from == AV_PIX_FMT_BGRA,
                           coefficients, to == AV_PIX_FMT_BGRA, 0, 1 << 16,
                           1 << 16);
  return context;
}

void Run(benchmark::State& state, bool to_bgra) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const int kind = static_cast<int>(state.range(2));
  // Kind 0 is labelled as the AVX2 form, so without AVX2 the case is reported as an error instead
  // of being timed under that label.
  if (kind == 0 && !velmora::video::YuvKernelsUseAvx2()) {
    state.SkipWithError("the processor has no AVX2");
    return;
  }
  Frames frames(width, height);
  const int half = width / 2;
  const velmora::video::YuvKind yuv_kind;
  SwsContext* sws =
      kind == 2 ? Swscale(width, height,
                          to_bgra ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_BGRA,
                          to_bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_YUV420P)
                : nullptr;
  std::uint8_t* planes[4] = {frames.y(), frames.u(), frames.v(), nullptr};
  int strides[4] = {width, half, half, 0};
  std::uint8_t* packed[4] = {frames.bgra.data(), nullptr, nullptr, nullptr};
  int packed_stride[4] = {4 * width, 0, 0, 0};
  // Both Mats wrap the vectors' memory without copying. I420 is one single-channel image of 3/2
  // the height, 864 rows for 576. As size and type already match, cvtColor writes into these
  // buffers and allocates none.
  cv::Mat i420(height * 3 / 2, width, CV_8UC1, frames.yuv.data());
  cv::Mat bgra(height, width, CV_8UC4, frames.bgra.data());
  // Contexts, buffers and headers are made before the loop, so only the conversion is timed. One
  // direction reads the same source in each pass, because only the other buffer is written.
  for (auto _ : state) {
    if (kind <= 1) {
      const YuvKernels kernels =
          kind == 0 ? YuvKernels::kBest : YuvKernels::kReference;
      if (to_bgra) {
        velmora::video::Yuv420ToBgra(
            {planes[0], width, planes[1], half, planes[2], half}, packed[0],
            4 * width, width, height, yuv_kind, kernels);
      } else {
        velmora::video::BgraToYuv420(
            packed[0], 4 * width,
            {planes[0], width, planes[1], half, planes[2], half}, width, height,
            yuv_kind, kernels);
      }
    } else if (kind == 2) {
      if (to_bgra) {
        sws_scale(sws, planes, strides, 0, height, packed, packed_stride);
      } else {
        sws_scale(sws, packed, packed_stride, 0, height, planes, strides);
      }
    } else if (to_bgra) {
      cv::cvtColor(i420, bgra, cv::COLOR_YUV2BGRA_I420);
    } else {
      cv::cvtColor(bgra, i420, cv::COLOR_BGRA2YUV_I420);
    }
    // These calls and the clobber make the compiler treat the output as read, so it cannot drop
    // the conversion.
    benchmark::DoNotOptimize(frames.bgra.data());
    benchmark::DoNotOptimize(frames.yuv.data());
    benchmark::ClobberMemory();
  }
  if (sws != nullptr) sws_freeContext(sws);
}

void BM_ToBgra(benchmark::State& state) { Run(state, true); }
void BM_FromBgra(benchmark::State& state) { Run(state, false); }

// Two sizes by four kinds give eight cases for each direction.
void Sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"w", "h", "kind"});
  for (const auto& [w, h] : {std::pair{768, 576}, std::pair{1280, 720}}) {
    for (int kind = 0; kind < 4; ++kind) benchmark->Args({w, h, kind});
  }
  benchmark->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_ToBgra)->Apply(Sizes);
BENCHMARK(BM_FromBgra)->Apply(Sizes);

}  // namespace
