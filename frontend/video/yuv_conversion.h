// Colour conversion between 8-bit planar YUV 4:2:0 (three planes, chroma
// halved both ways, rounded up for odd sizes) and 32-bit BGRA (alpha 255),
// at the same size, straight from one buffer into the other.
//
// Both directions use one fixed-point formula (BT.601 or BT.709, limited or
// full range), so every form of a kernel gives the same bytes: chroma is
// taken as nearest (each chroma sample covers its 2x2 pixels) when reading
// YUV, and as the mean of the 2x2 pixels (an odd edge repeats its last row
// or column) when writing it. The fastest form the processor runs is chosen
// once; the plain forms stay callable for tests and benchmarks.
//
// Functions are stateless and may be called from any thread; buffers are
// the caller's and must not overlap.
#ifndef VELMORA_FRONTEND_VIDEO_YUV_CONVERSION_H_
#define VELMORA_FRONTEND_VIDEO_YUV_CONVERSION_H_

#include <cstdint>

namespace velmora::video {

enum class YuvMatrix { kBt601, kBt709 };

struct YuvKind {
  YuvMatrix matrix = YuvMatrix::kBt601;
  bool full_range = false;  // 0..255 instead of 16..235 (chroma 16..240)
};

struct Yuv420Planes {
  std::uint8_t* y;
  int y_stride;
  std::uint8_t* u;
  int u_stride;
  std::uint8_t* v;
  int v_stride;
};

struct ConstYuv420Planes {
  const std::uint8_t* y;
  int y_stride;
  const std::uint8_t* u;
  int u_stride;
  const std::uint8_t* v;
  int v_stride;
};

// Which kernels run: the AVX2 forms where the processor has them.
enum class YuvKernels { kBest, kReference };

void Yuv420ToBgra(const ConstYuv420Planes& source, std::uint8_t* bgra,
                  int bgra_stride, int width, int height, YuvKind kind,
                  YuvKernels kernels = YuvKernels::kBest);

void BgraToYuv420(const std::uint8_t* bgra, int bgra_stride,
                  const Yuv420Planes& destination, int width, int height,
                  YuvKind kind, YuvKernels kernels = YuvKernels::kBest);

// True when the AVX2 forms run for YuvKernels::kBest.
bool YuvKernelsUseAvx2();

}  // namespace velmora::video

#endif  // VELMORA_FRONTEND_VIDEO_YUV_CONVERSION_H_
