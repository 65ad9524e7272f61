/*
 * Converts pictures between planar YUV 4:2:0 and BGRA row by row with integer arithmetic. Each
 * picture-level function turns the YuvKind into fixed-point coefficients once, picks the AVX2 or
 * plain kernel, then walks the rows and passes pointers into the caller's planes. The plain
 * kernels take a starting column because the AVX2 kernels call them for the columns left over
 * after their 32-pixel steps. Both forms share the same coefficients, so a change to scaling or
 * rounding has to be made in both.
 */
#include "frontend/video/yuv_conversion.h"

#include <cmath>

#include "frontend/video/yuv_conversion_rows.h"

namespace velmora::video {
namespace yuv_rows {
namespace {

struct Matrix {
  // Luma weights of red and blue; green's is what remains of 1.
  double kr, kb;
};

Matrix MatrixOf(YuvMatrix matrix) {
  return matrix == YuvMatrix::kBt709 ? Matrix{0.2126, 0.0722}
                                     : Matrix{0.299, 0.114};
}

// Rounds to `bits` fractional bits; a result of 32768 or more wraps in the 16-bit cast.
std::int16_t Fixed(double value, int bits) {
  return static_cast<std::int16_t>(std::lround(value * (1 << bits)));
}

std::uint8_t Clamp(int value) {
  return static_cast<std::uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

int Luma(const std::uint8_t* pixel, const FromBgra& c) {
  return Clamp((c.y_b * pixel[0] + c.y_g * pixel[1] + c.y_r * pixel[2] +
                (c.y_offset << 15) + (1 << 14)) >>
               15);
}

}  // namespace

ToBgra ToBgraCoefficients(YuvKind kind) {
  const Matrix m = MatrixOf(kind.matrix);
  const double kg = 1 - m.kr - m.kb;
  const double luma = kind.full_range ? 1.0 : 255.0 / 219;
  const double chroma = kind.full_range ? 1.0 : 255.0 / 224;
  ToBgra c;
  // Y * 257 * gain >> 16 is Y * luma in Q6.
  c.y_gain = static_cast<std::uint16_t>(std::lround(luma * 64 * 65536 / 257));
  // The 32 is half of 1 << 6, so the kernels' final shift rounds. Limited range BT.601 or BT.709
  // has gain 19003 and bias 32 - 1192 = -1160: Y 235 gives 17512 - 1160 = 16352, and >> 6 is 255;
  // Y 16 gives 32, so 0.
  c.y_bias = static_cast<std::int16_t>(
      32 - std::lround((kind.full_range ? 0 : 16) * luma * 64));
  c.r_v = Fixed(2 * (1 - m.kr) * chroma, 6);
  c.b_u = Fixed(2 * (1 - m.kb) * chroma, 6);
  // Green comes from solving the luma equation once red and blue are known, hence the division by
  // its weight.
  c.g_u = Fixed(-2 * m.kb * (1 - m.kb) / kg * chroma, 6);
  c.g_v = Fixed(-2 * m.kr * (1 - m.kr) / kg * chroma, 6);
  return c;
}

FromBgra FromBgraCoefficients(YuvKind kind) {
  const Matrix m = MatrixOf(kind.matrix);
  const double luma = kind.full_range ? 1.0 : 219.0 / 255;
  const double chroma = kind.full_range ? 1.0 : 224.0 / 255;
  FromBgra c;
  // Each set sums to its exact total (the luma scale, or zero for chroma),
  // so white stays at the top of the range and greys have no colour.
  c.y_r = Fixed(m.kr * luma, 15);
  c.y_b = Fixed(m.kb * luma, 15);
  // In full range the total, 32768, wraps to -32768, and the outer cast wraps the difference back:
  // for BT.601, -32768 - 9798 - 3736 = -46302 becomes 19234, which is 32768 - 9798 - 3736.
  c.y_g = static_cast<std::int16_t>(Fixed(luma, 15) - c.y_r - c.y_b);
  c.y_offset = kind.full_range ? 0 : 16;
  // Chroma has 13 fractional bits because the kernel multiplies sums of four pixels: dividing by 4
  // adds two bits, making the final shift 15.
  const double u = chroma / (2 * (1 - m.kb));
  c.u_r = Fixed(-m.kr * u, 13);
  c.u_b = Fixed((1 - m.kb) * u, 13);
  c.u_g = static_cast<std::int16_t>(-c.u_r - c.u_b);
  const double v = chroma / (2 * (1 - m.kr));
  c.v_r = Fixed((1 - m.kr) * v, 13);
  c.v_b = Fixed(-m.kb * v, 13);
  c.v_g = static_cast<std::int16_t>(-c.v_r - c.v_b);
  return c;
}

void YuvRowToBgra(const std::uint8_t* y, const std::uint8_t* u,
                  const std::uint8_t* v, std::uint8_t* bgra, int x_begin,
                  int width, const ToBgra& c) {
  // Every term fits 16 bits; a sum past them is past 255 << 6 already, so
  // the fast forms' saturating adds give the same bytes.
  for (int x = x_begin; x < width; ++x) {
    const int luma =
        static_cast<int>((static_cast<std::uint32_t>(y[x]) * 257 * c.y_gain) >>
                         16) +
        c.y_bias;
    // Neighbouring columns x and x + 1 share a sample when x is even.
    const int cb = u[x / 2] - 128;
    const int cr = v[x / 2] - 128;
    std::uint8_t* pixel = bgra + 4 * x;
    pixel[0] = Clamp((luma + c.b_u * cb) >> 6);
    pixel[1] = Clamp((luma + c.g_u * cb + c.g_v * cr) >> 6);
    pixel[2] = Clamp((luma + c.r_v * cr) >> 6);
    pixel[3] = 255;
  }
}

void BgraRowsToYuv(const std::uint8_t* row0, const std::uint8_t* row1,
                   std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u,
                   std::uint8_t* v, int x_begin, int width, const FromBgra& c) {
  for (int x = x_begin; x < width; ++x) {
    y0[x] = Luma(row0 + 4 * x, c);
    if (y1 != nullptr) y1[x] = Luma(row1 + 4 * x, c);
  }
  // `x_begin` must be even, or the pairs would straddle two chroma samples. `row1` is read here
  // even when `y1` is null, so it must still point at a row.
  for (int x = x_begin; x < width; x += 2) {
    // With width 5, x = 4 pairs column 4 with itself and fills chroma sample 2.
    const int right = x + 1 < width ? x + 1 : x;
    int sum[3];
    for (int k = 0; k < 3; ++k) {
      sum[k] = row0[4 * x + k] + row0[4 * right + k] + row1[4 * x + k] +
               row1[4 * right + k];
    }
    constexpr int kChromaBias = (128 << 15) + (1 << 14);
    // The clamp matters at the top: full-range pure blue sums to 1020 * 4096, which with the bias
    // shifts down to 256.
    u[x / 2] = Clamp(
        (c.u_b * sum[0] + c.u_g * sum[1] + c.u_r * sum[2] + kChromaBias) >> 15);
    v[x / 2] = Clamp(
        (c.v_b * sum[0] + c.v_g * sum[1] + c.v_r * sum[2] + kChromaBias) >> 15);
  }
}

}  // namespace yuv_rows

bool YuvKernelsUseAvx2() {
  // The processor is queried on the first call; the static keeps the answer, and its
  // initialization is thread-safe.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

void Yuv420ToBgra(const ConstYuv420Planes& source, std::uint8_t* bgra,
                  int bgra_stride, int width, int height, YuvKind kind,
                  YuvKernels kernels) {
  const yuv_rows::ToBgra c = yuv_rows::ToBgraCoefficients(kind);
  const bool avx2 = kernels == YuvKernels::kBest && YuvKernelsUseAvx2();
  for (int row = 0; row < height; ++row) {
    // Widening before the multiplication keeps large row offsets from overflowing int.
    const std::uint8_t* y =
        source.y + static_cast<std::ptrdiff_t>(row) * source.y_stride;
    const std::uint8_t* u =
        source.u + static_cast<std::ptrdiff_t>(row / 2) * source.u_stride;
    const std::uint8_t* v =
        source.v + static_cast<std::ptrdiff_t>(row / 2) * source.v_stride;
    std::uint8_t* out = bgra + static_cast<std::ptrdiff_t>(row) * bgra_stride;
    if (avx2) {
      yuv_rows::YuvRowToBgraAvx2(y, u, v, out, width, c);
    } else {
      yuv_rows::YuvRowToBgra(y, u, v, out, 0, width, c);
    }
  }
}

void BgraToYuv420(const std::uint8_t* bgra, int bgra_stride,
                  const Yuv420Planes& destination, int width, int height,
                  YuvKind kind, YuvKernels kernels) {
  const yuv_rows::FromBgra c = yuv_rows::FromBgraCoefficients(kind);
  const bool avx2 = kernels == YuvKernels::kBest && YuvKernelsUseAvx2();
  for (int row = 0; row < height; row += 2) {
    const bool pair = row + 1 < height;
    const std::uint8_t* row0 =
        bgra + static_cast<std::ptrdiff_t>(row) * bgra_stride;
    // An odd last row stands in for its missing neighbour in the chroma mean, while the null `y1`
    // stops a luma row being written past the plane.
    const std::uint8_t* row1 = pair ? row0 + bgra_stride : row0;
    std::uint8_t* y0 =
        destination.y + static_cast<std::ptrdiff_t>(row) * destination.y_stride;
    std::uint8_t* y1 = pair ? y0 + destination.y_stride : nullptr;
    std::uint8_t* u = destination.u + static_cast<std::ptrdiff_t>(row / 2) *
                                          destination.u_stride;
    std::uint8_t* v = destination.v + static_cast<std::ptrdiff_t>(row / 2) *
                                          destination.v_stride;
    if (avx2) {
      yuv_rows::BgraRowsToYuvAvx2(row0, row1, y0, y1, u, v, width, c);
    } else {
      yuv_rows::BgraRowsToYuv(row0, row1, y0, y1, u, v, 0, width, c);
    }
  }
}

}  // namespace velmora::video
