// Row functions of the image-to-tensor kernel, shared by its portable, AVX2
// and AVX-512 translation units. As in recolor_row.h, helpers here have
// internal linkage because the vector units are compiled with -mavx2 or
// -mavx512f.
//
// One call writes one tensor row. Output pixel x blends frame pixels `first`
// and `first + 1` of two frame rows: first each pixel of the pair is blended
// down the two rows with the row weights (top, bottom), then the pair is
// blended across with the column weights `left[x]` and `right[x]`, which
// already hold the border rule and the colour scale (max - min) / 255 (see
// image_to_tensor.cc); min is added last. Channel 3 is 0.
#ifndef KIT_GPU_KERNELS_IMAGE_TO_TENSOR_ROW_H_
#define KIT_GPU_KERNELS_IMAGE_TO_TENSOR_ROW_H_

#include <stdint.h>

namespace kit {
namespace kernels_internal {

// The column plan of one call: per output pixel x, the byte offset of the
// first frame pixel of its pair and the pair's two weights. With `pairs`
// false (a frame one pixel wide) only the first pixel is read, `right` is 0,
// and only the scalar row function may run.
struct TensorColumns {
  const int32_t* offsets;
  const float* left;
  const float* right;
  // Per two output pixels a = 2k, b = 2k + 1, the AVX2 weights: eight floats
  // left_a x3, 0, right_b x3, 0 then eight floats right_a x3, 0, left_b x3, 0.
  const float* packed_avx2;
  // Per four output pixels, the AVX-512 weights: sixteen floats left x3, 0
  // for each of the four, then sixteen floats right x3, 0.
  const float* packed_avx512;
  bool pairs;
};

// The two frame rows of one tensor row and their weights; `bottom` may be
// `top`.
struct TensorRows {
  const uint8_t* top;
  const uint8_t* bottom;
  float top_weight;
  float bottom_weight;
};

// Output pixels [first, width) of one tensor row.
static inline void TensorRowScalar(const TensorRows& rows,
                                   const TensorColumns& columns, float min,
                                   float* out, int first, int width) {
  for (int x = first; x < width; ++x) {
    const uint8_t* t = rows.top + columns.offsets[x];
    const uint8_t* b = rows.bottom + columns.offsets[x];
    float* o = out + 4 * x;
    for (int k = 0; k < 3; ++k) {
      const int c = 2 - k;  // B, G, R in the frame; R, G, B in the tensor.
      const float l = static_cast<float>(t[c]) * rows.top_weight +
                      static_cast<float>(b[c]) * rows.bottom_weight;
      const float r =
          columns.pairs ? static_cast<float>(t[c + 4]) * rows.top_weight +
                              static_cast<float>(b[c + 4]) * rows.bottom_weight
                        : 0.0f;
      o[k] = l * columns.left[x] + (r * columns.right[x] + min);
    }
    o[3] = 0.0f;
  }
}

// The vector forms over a whole row of `width` pixels; the CPU must support
// the instruction set and `columns.pairs` must hold.
void TensorRowAvx2(const TensorRows& rows, const TensorColumns& columns,
                   float min, float* out, int width);
void TensorRowAvx512(const TensorRows& rows, const TensorColumns& columns,
                     float min, float* out, int width);

}  // namespace kernels_internal
}  // namespace kit

#endif  // KIT_GPU_KERNELS_IMAGE_TO_TENSOR_ROW_H_
