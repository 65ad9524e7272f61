// The row kernels behind yuv_conversion.h and their fixed-point
// coefficients. The plain forms define the result; the AVX2 forms compute
// the same integers, many pixels at a time, and hand the columns past their
// last whole block to the plain forms.
//
// Reading YUV, in 16 bits with 6 fraction bits: luma = (Y * 257 * gain)
// >> 16 (Y times its scale), channel = clamp((luma + bias + c_u * (U - 128)
// + c_v * (V - 128)) >> 6), where the bias takes the luma offset and the
// rounding. Writing YUV: Y = clamp((Y_b * B + Y_g * G
// + Y_r * R + (y_offset << 15) + 2^14) >> 15), and U, V alike over the sum
// of the 2x2 pixels with coefficients a quarter as large (so also >> 15),
// offset 128.
#ifndef VELMORA_FRONTEND_VIDEO_YUV_CONVERSION_ROWS_H_
#define VELMORA_FRONTEND_VIDEO_YUV_CONVERSION_ROWS_H_

#include <cstdint>

#include "frontend/video/yuv_conversion.h"

namespace velmora::video::yuv_rows {

struct ToBgra {
  std::uint16_t y_gain;
  std::int16_t y_bias;
  std::int16_t r_v, g_u, g_v, b_u;  // Q6
};

struct FromBgra {
  std::int16_t y_b, y_g, y_r;  // Q15
  std::int16_t y_offset;
  std::int16_t u_b, u_g, u_r;  // Q13, applied to sums of 4 pixels
  std::int16_t v_b, v_g, v_r;
};

ToBgra ToBgraCoefficients(YuvKind kind);
FromBgra FromBgraCoefficients(YuvKind kind);

// One row of pixels from `x_begin` (even) to `width`; u and v are the
// row's chroma rows.
void YuvRowToBgra(const std::uint8_t* y, const std::uint8_t* u,
                  const std::uint8_t* v, std::uint8_t* bgra, int x_begin,
                  int width, const ToBgra& c);
void YuvRowToBgraAvx2(const std::uint8_t* y, const std::uint8_t* u,
                      const std::uint8_t* v, std::uint8_t* bgra, int width,
                      const ToBgra& c);

// Two rows of pixels (`row1` may equal `row0` for an odd last row, and
// then `y1` is null) from `x_begin` (even) to `width` into their luma rows
// and one chroma row.
void BgraRowsToYuv(const std::uint8_t* row0, const std::uint8_t* row1,
                   std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u,
                   std::uint8_t* v, int x_begin, int width, const FromBgra& c);
void BgraRowsToYuvAvx2(const std::uint8_t* row0, const std::uint8_t* row1,
                       std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u,
                       std::uint8_t* v, int width, const FromBgra& c);

}  // namespace velmora::video::yuv_rows

#endif  // VELMORA_FRONTEND_VIDEO_YUV_CONVERSION_ROWS_H_
