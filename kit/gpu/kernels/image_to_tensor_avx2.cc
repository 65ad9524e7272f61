// The image-to-tensor kernel's AVX2 row function. Compiled with -mavx2; runs
// only when the CPU reports AVX2 (see kernel_path.h).
#include <immintrin.h>

#include "kit/gpu/kernels/image_to_tensor_row.h"

namespace kit {
namespace kernels_internal {
namespace {

// The pair of frame pixels (first, first + 1) at `p` as eight floats.
inline __m256 LoadPair(const uint8_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

}  // namespace

void TensorRowAvx2(const TensorRows& rows, const TensorColumns& columns,
                   float min, float* out, int width) {
  const __m256 wt = _mm256_set1_ps(rows.top_weight);
  const __m256 wb = _mm256_set1_ps(rows.bottom_weight);
  const __m256 m = _mm256_setr_ps(min, min, min, 0, min, min, min, 0);
  const uint8_t* top = rows.top;
  const uint8_t* bottom = rows.bottom;
  const int32_t* offsets = columns.offsets;
  const float* weights = columns.packed_avx2;
  int x = 0;
  for (; x + 2 <= width; x += 2) {
    const int32_t oa = offsets[x], ob = offsets[x + 1];
    // Pixels a and b, each as its pair blended down the rows: L | R.
    const __m256 a = _mm256_add_ps(_mm256_mul_ps(LoadPair(top + oa), wt),
                                   _mm256_mul_ps(LoadPair(bottom + oa), wb));
    const __m256 b = _mm256_add_ps(_mm256_mul_ps(LoadPair(top + ob), wt),
                                   _mm256_mul_ps(LoadPair(bottom + ob), wb));
    const __m256 la_rb = _mm256_blend_ps(a, b, 0xF0);
    const __m256 ra_lb = _mm256_permute2f128_ps(a, b, 0x21);
    const float* w = weights + 8 * x;
    const __m256 v = _mm256_add_ps(
        _mm256_mul_ps(la_rb, _mm256_loadu_ps(w)),
        _mm256_add_ps(_mm256_mul_ps(ra_lb, _mm256_loadu_ps(w + 8)), m));
    // B, G, R, 0 to R, G, B, 0 in each pixel.
    _mm256_storeu_ps(out + 4 * x,
                     _mm256_permute_ps(v, _MM_SHUFFLE(3, 0, 1, 2)));
  }
  TensorRowScalar(rows, columns, min, out, x, width);
}

}  // namespace kernels_internal
}  // namespace kit
