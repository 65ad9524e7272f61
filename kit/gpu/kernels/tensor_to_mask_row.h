// Row passes of the tensor-to-mask kernel, shared by its portable, AVX2 and
// AVX-512 translation units. Helpers here have internal linkage (static), as
// in recolor_row.h, because the vector units are compiled with -mavx2 or
// -mavx512f.
//
// The kernel blends horizontally first, at the output's width, and then
// vertically, once per output pixel, all in integers:
//   - q row: the 8-bit values q(v) of one small-mask row, each stored less
//     128 as a signed byte (q ^ 0x80), then slack bytes.
//   - quad row of the row pair (e, e + 1), e even: per small-mask column i
//     the signed bytes of q_e[i], q_e[i + 1], q_e+1[i], q_e+1[i + 1] (row
//     e + 1 is row e when e is the last row).
//   - blend row B_e of the pair: per output column x with sample (i0, f),
//     the 16-bit halves H = q[i0] (128 - f) + q[i0 + 1] f + 64 of row e
//     (low) and row e + 1 (high); at most 255 * 128 + 64. From the signed
//     bytes, H = (q[i0] - 128) (128 - f) + (q[i0 + 1] - 128) f + 16448: one
//     unsigned-by-signed byte multiply-add and one add.
//   - output pixel of a row with vertical sample (j, g): with the halves
//     H_j, H_j+1 taken from B_j (j even), or from the high half of B_j-1 and
//     the low half of B_j+1 (j odd), v = (H_j (128 - g) + H_j+1 g) >> 14 in
//     red and alpha, 0 in blue and green.
// v is the BGRA scaler's value: the same four products, and the two 64s,
// weighted (128 - g) and g, add its rounding 8192. Each small-mask row is
// quantised and blended once, two rows to a permute. A column whose sample
// clamps (f = 0) never reads its right neighbour's weight, so the bytes past
// a row's end only need to be there, not to hold anything.
#ifndef KIT_GPU_KERNELS_TENSOR_TO_MASK_ROW_H_
#define KIT_GPU_KERNELS_TENSOR_TO_MASK_ROW_H_

#include <math.h>
#include <stdint.h>

#include "kit/gpu/kernels/bilinear_scale_row.h"

namespace kit {
namespace kernels_internal {

// Elements of slack after the last column of q rows (bytes), quad rows and
// blend rows (32-bit words): a vector step reads or writes that many from
// any column.
enum { kMaskRowSlack = 32 };

// q(v) of tensor_to_mask.h: limited to [0, 1] (NaN to 0), times 255, to the
// nearest integer with ties to even (the default rounding mode, which the
// vector conversions use too).
static inline uint8_t MaskByteOf(float v) {
  const float limited = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
  return static_cast<uint8_t>(lrintf(limited * 255.0f));
}

// Columns [first, width) of a q row.
static inline void QuantizeRowScalar(const float* values, int first, int width,
                                     uint8_t* q) {
  for (int i = first; i < width; ++i) q[i] = MaskByteOf(values[i]) ^ 0x80;
}

// Columns [first, width) of the quad row of q rows `q0` and `q1`.
static inline void BuildQuadsScalar(const uint8_t* q0, const uint8_t* q1,
                                    int first, int width, uint32_t* quads) {
  for (int i = first; i < width; ++i) {
    quads[i] = static_cast<uint32_t>(q0[i]) |
               static_cast<uint32_t>(q0[i + 1]) << 8 |
               static_cast<uint32_t>(q1[i]) << 16 |
               static_cast<uint32_t>(q1[i + 1]) << 24;
  }
}

// The output columns' samples. The vector forms take the columns in blocks
// of 8 (AVX2) or 16 (AVX-512). A block whose samples lie within that many
// neighbouring columns (every block when the output is at least as wide as
// the small mask) has block_base >= 0 and permutes one load of quads by the
// lanes in its controls; any other block has block_base -1 and gathers the
// quads at i0.
struct MaskColumns {
  const int32_t* i0;        // Per column: the left sample.
  const int32_t* fraction;  // Per column: f, 0..127.
  // Per column, for the vector forms: the bytes i0 - block_base (or 0), f,
  // 128 - f, 0. The low bits are the permute lane; the other two bytes
  // spread to the unsigned weights 128 - f, f, 128 - f, f of a quad.
  const int32_t* controls;
  const int32_t* block_base;
};

// Output columns [first, width) of the blend row of a quad row.
static inline void BlendColumnsScalar(const uint32_t* quads,
                                      const MaskColumns& columns,
                                      uint32_t* blend, int first, int width) {
  for (int x = first; x < width; ++x) {
    const uint32_t quad = quads[columns.i0[x]];
    const uint32_t f = static_cast<uint32_t>(columns.fraction[x]);
    // Undoing the offset: each byte is q ^ 0x80.
    const uint32_t low = ((quad & 0xFF) ^ 0x80) * (kScaleOne - f) +
                         ((quad >> 8 & 0xFF) ^ 0x80) * f + 64;
    const uint32_t high = ((quad >> 16 & 0xFF) ^ 0x80) * (kScaleOne - f) +
                          ((quad >> 24) ^ 0x80) * f + 64;
    blend[x] = low | high << 16;
  }
}

// Output pixels [first, width) of a row: v = (L (low_weight) + U (128 -
// low_weight)) >> 14, with L the low halves of `low_source` and U the high
// halves of `high_source` (the same row for an even pair).
static inline void BlendToPixelsScalar(const uint32_t* low_source,
                                       const uint32_t* high_source,
                                       int low_weight, uint8_t* out, int first,
                                       int width) {
  const uint32_t low = static_cast<uint32_t>(low_weight);
  for (int x = first; x < width; ++x) {
    const uint8_t v =
        static_cast<uint8_t>(((low_source[x] & 0xFFFF) * low +
                              (high_source[x] >> 16) * (kScaleOne - low)) >>
                             14);
    uint8_t* pixel = out + 4 * x;
    pixel[0] = 0;
    pixel[1] = 0;
    pixel[2] = v;
    pixel[3] = v;
  }
}

// The vector forms over a whole row; the CPU must support AVX2, or AVX-512 F
// and BW. `columns` must be planned for the form's block width.
void QuantizeRowAvx2(const float* values, int width, uint8_t* q);
void BuildQuadsAvx2(const uint8_t* q0, const uint8_t* q1, int width,
                    uint32_t* quads);
void BlendColumnsAvx2(const uint32_t* quads, const MaskColumns& columns,
                      uint32_t* blend, int width);
void BlendToPixelsAvx2(const uint32_t* low_source, const uint32_t* high_source,
                       int low_weight, uint8_t* out, int width);
void QuantizeRowAvx512(const float* values, int width, uint8_t* q);
void BlendColumnsAvx512(const uint32_t* quads, const MaskColumns& columns,
                        uint32_t* blend, int width);
void BlendToPixelsAvx512(const uint32_t* low_source,
                         const uint32_t* high_source, int low_weight,
                         uint8_t* out, int width);

}  // namespace kernels_internal
}  // namespace kit

#endif  // KIT_GPU_KERNELS_TENSOR_TO_MASK_ROW_H_
