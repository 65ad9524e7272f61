// Row functions of the box blur kernel, shared by its portable and AVX2
// translation units. Every helper here has internal linkage (static): the
// vector unit is compiled with -mavx2, and an inline function shared by name
// between units could otherwise be linked in its AVX2 form for CPUs without
// AVX2.
//
// Averages are taken as floor(s * (1 / n) + 0.5) in single precision. For
// the sums that occur (s <= 255 n, n odd and at most 2049) this equals the
// exact round(s / n): s / n lies at least 1 / (2n) >= 2.4e-4 away from any
// half-integer, while the two float roundings move it by less than 3.1e-5.
// Both units compute exactly those two float operations, so they agree bit
// for bit with each other and with the integer definition.
#ifndef KIT_GPU_KERNELS_BOX_BLUR_ROW_H_
#define KIT_GPU_KERNELS_BOX_BLUR_ROW_H_

#include <stddef.h>
#include <stdint.h>

namespace kit {
namespace kernels_internal {

static inline int ClampIndex(int i, int size) {
  return i < 0 ? 0 : (i >= size ? size - 1 : i);
}

static inline uint8_t BoxAverage(int32_t sum, float inverse) {
  return static_cast<uint8_t>(static_cast<float>(sum) * inverse + 0.5f);
}

// Horizontal box average of one row of `width` BGRA pixels into `out` (not
// the same memory).
static inline void BoxBlurRowScalar(const uint8_t* in, uint8_t* out, int width,
                                    int radius, float inverse) {
  int32_t sum[4] = {0, 0, 0, 0};
  for (int k = -radius; k <= radius; ++k) {
    const uint8_t* p = in + 4 * ClampIndex(k, width);
    for (int c = 0; c < 4; ++c) sum[c] += p[c];
  }
  for (int x = 0; x < width; ++x) {
    const uint8_t* add = in + 4 * ClampIndex(x + radius + 1, width);
    const uint8_t* sub = in + 4 * ClampIndex(x - radius, width);
    for (int c = 0; c < 4; ++c) {
      out[4 * x + c] = BoxAverage(sum[c], inverse);
      sum[c] += add[c] - sub[c];
    }
  }
}

// Vertical box average of rows [begin, end) of a `height`-row image: row y of
// `out` averages rows y - radius .. y + radius of `in`. `sums` holds
// 4 * width entries of scratch.
static inline void BoxBlurColumnsScalar(
    const uint8_t* in, ptrdiff_t in_bytes_per_row, uint8_t* out,
    ptrdiff_t out_bytes_per_row, int width, int height, int begin, int end,
    int radius, float inverse, int32_t* sums) {
  const int bytes = 4 * width;
  for (int i = 0; i < bytes; ++i) sums[i] = 0;
  for (int k = -radius; k <= radius; ++k) {
    const uint8_t* row = in + ClampIndex(begin + k, height) * in_bytes_per_row;
    for (int i = 0; i < bytes; ++i) sums[i] += row[i];
  }
  for (int y = begin; y < end; ++y) {
    uint8_t* o = out + y * out_bytes_per_row;
    const uint8_t* add =
        in + ClampIndex(y + radius + 1, height) * in_bytes_per_row;
    const uint8_t* sub = in + ClampIndex(y - radius, height) * in_bytes_per_row;
    for (int i = 0; i < bytes; ++i) {
      o[i] = BoxAverage(sums[i], inverse);
      sums[i] += add[i] - sub[i];
    }
  }
}

// The same two functions with AVX2; the CPU must support it.
void BoxBlurRowAvx2(const uint8_t* in, uint8_t* out, int width, int radius,
                    float inverse);
// Two rows at once, one in each half of the vector registers.
void BoxBlurRowPairAvx2(const uint8_t* in0, const uint8_t* in1, uint8_t* out0,
                        uint8_t* out1, int width, int radius, float inverse);
void BoxBlurColumnsAvx2(const uint8_t* in, ptrdiff_t in_bytes_per_row,
                        uint8_t* out, ptrdiff_t out_bytes_per_row, int width,
                        int height, int begin, int end, int radius,
                        float inverse, int32_t* sums);

}  // namespace kernels_internal
}  // namespace kit

#endif  // KIT_GPU_KERNELS_BOX_BLUR_ROW_H_
