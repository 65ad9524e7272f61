// Row functions of the tensor-to-mask kernel, shared by its portable and AVX2
// translation units. Helpers here have internal linkage (static), as in
// recolor_row.h, because the AVX2 unit is compiled with -mavx2.
//
// The kernel works on one mask channel in 16-bit pairs: a quantised plane
// row holds, for each column i, the pair (q(i), q(i + 1)) (the last column
// pairs with itself), so one 32-bit lane carries both samples that an output
// pixel blends horizontally. The vertical pass blends two such rows into a
// row of pairs of sums s = q0 (128 - g) + q1 g (at most 255 * 128, so 16
// bits hold it); the horizontal pass weights a pair by (128 - f, f) and
// rounds: v = (s0 (128 - f) + s1 f + 8192) >> 14, the value that the BGRA
// bilinear scaler gives its red and alpha channels.
#ifndef KIT_GPU_KERNELS_TENSOR_TO_MASK_ROW_H_
#define KIT_GPU_KERNELS_TENSOR_TO_MASK_ROW_H_

#include <math.h>
#include <stdint.h>

#include "kit/gpu/kernels/bilinear_scale_row.h"

namespace kit {
namespace kernels_internal {

// q(v) of tensor_to_mask.h: limited to [0, 1] (NaN to 0), times 255, to the
// nearest integer with ties to even (the default rounding mode, as the AVX2
// conversion uses).
static inline int16_t MaskByteOf(float v) {
  const float limited = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
  return static_cast<int16_t>(lrintf(limited * 255.0f));
}

// Columns [first, width) of the pair row of `values`.
static inline void QuantizePairsScalar(const float* values, int first,
                                       int width, int16_t* pairs) {
  for (int i = first; i < width; ++i) {
    pairs[2 * i] = MaskByteOf(values[i]);
    pairs[2 * i + 1] = MaskByteOf(values[i + 1 < width ? i + 1 : i]);
  }
}

// Entries [first, count) of the vertical pass (count = 2 * width).
static inline void VerticalPairsScalar(const int16_t* row0, const int16_t* row1,
                                       int weight1, int16_t* sums, int first,
                                       int count) {
  const int weight0 = kScaleOne - weight1;
  for (int i = first; i < count; ++i) {
    sums[i] = static_cast<int16_t>(row0[i] * weight0 + row1[i] * weight1);
  }
}

// The output columns' samples. For the AVX2 pass the columns go in blocks
// of 8: a block whose samples lie within 8 neighbouring pairs (every block
// when the output is at least as wide as the plane) has block_base >= 0 and
// lanes relative to it; any other block has block_base -1 and absolute
// lanes (it gathers).
struct MaskColumns {
  const int32_t* i0;        // Per column: the left sample.
  const int32_t* fraction;  // Per column: f, 0..127.
  const int32_t* packed;    // Per column: (128 - f) | f << 16.
  const int32_t* lanes;     // Per column: i0 - block_base, or i0.
  const int32_t* block_base;
};

// Output pixels [first, width) of the horizontal pass over the pair row
// `sums`.
static inline void HorizontalScalar(const int16_t* sums,
                                    const MaskColumns& columns, uint8_t* out,
                                    int first, int width) {
  for (int x = first; x < width; ++x) {
    const int16_t* pair = sums + 2 * columns.i0[x];
    const int f = columns.fraction[x];
    const uint8_t v = static_cast<uint8_t>(
        (pair[0] * (kScaleOne - f) + pair[1] * f + 8192) >> 14);
    uint8_t* pixel = out + 4 * x;
    pixel[0] = 0;
    pixel[1] = 0;
    pixel[2] = v;
    pixel[3] = v;
  }
}

// AVX2 forms over a whole row; the CPU must support AVX2. The pair rows and
// `sums` hold 8 readable pairs of slack after the last column.
void QuantizePairsAvx2(const float* values, int width, int16_t* pairs);
void VerticalPairsAvx2(const int16_t* row0, const int16_t* row1, int weight1,
                       int16_t* sums, int count);
void HorizontalAvx2(const int16_t* sums, const MaskColumns& columns,
                    uint8_t* out, int width);

}  // namespace kernels_internal
}  // namespace kit

#endif  // KIT_GPU_KERNELS_TENSOR_TO_MASK_ROW_H_
