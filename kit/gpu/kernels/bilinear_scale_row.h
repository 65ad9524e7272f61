// Row passes of the bilinear scaler, shared by its portable and AVX2
// translation units. As in recolor_row.h, helpers here have internal linkage
// because the AVX2 unit is compiled with -mavx2.
//
// The fast scaler works in two passes per output row: a vertical pass blends
// the two source rows into a row of 16-bit sums (v = p0 (128 - g) + p1 g, at
// most 255 * 128), and a horizontal pass blends two neighbouring sums of that
// row for each output pixel. The sum row holds one pixel more than the source
// row (a copy of the last), so the horizontal pass may always read pixel
// i0 + 1; its weight is 0 where the definition clamps.
#ifndef KIT_GPU_KERNELS_BILINEAR_SCALE_ROW_H_
#define KIT_GPU_KERNELS_BILINEAR_SCALE_ROW_H_

#include <stdint.h>

namespace kit {
namespace kernels_internal {

// Fixed-point steps of the sample position: 7 bits, so all sums fit the
// 16-bit lanes of the vertical pass.
enum { kScaleFractionBits = 7, kScaleOne = 1 << kScaleFractionBits };

// Channels [first, count) of the vertical pass.
static inline void VerticalPassScalar(const uint8_t* row0, const uint8_t* row1,
                                      int weight1, int16_t* sums, int first,
                                      int count) {
  const int weight0 = kScaleOne - weight1;
  for (int i = first; i < count; ++i) {
    sums[i] = static_cast<int16_t>(row0[i] * weight0 + row1[i] * weight1);
  }
}

// Output pixels [first, width) of the horizontal pass. `offsets[x]` is the
// index of i0's first channel in `sums`; `weights[x]` is f.
static inline void HorizontalPassScalar(const int16_t* sums,
                                        const int32_t* offsets,
                                        const int32_t* weights, uint8_t* out,
                                        int first, int width) {
  for (int x = first; x < width; ++x) {
    const int16_t* p = sums + offsets[x];
    const int f = weights[x];
    for (int c = 0; c < 4; ++c) {
      out[4 * x + c] = static_cast<uint8_t>(
          (p[c] * (kScaleOne - f) + p[c + 4] * f + 8192) >> 14);
    }
  }
}

// AVX2 forms of the passes over a whole row; the CPU must support AVX2.
// `packed_weights` holds, per output pixel, four int32 copies of
// (128 - f) | f << 16.
void VerticalPassAvx2(const uint8_t* row0, const uint8_t* row1, int weight1,
                      int16_t* sums, int count);
void HorizontalPassAvx2(const int16_t* sums, const int32_t* offsets,
                        const int32_t* weights, const int32_t* packed_weights,
                        uint8_t* out, int width);

}  // namespace kernels_internal
}  // namespace kit

#endif  // KIT_GPU_KERNELS_BILINEAR_SCALE_ROW_H_
