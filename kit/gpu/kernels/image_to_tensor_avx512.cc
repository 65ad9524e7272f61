// The image-to-tensor kernel's AVX-512 row function: four output pixels per
// step, with fused multiply-adds. Compiled with -mavx512f -mavx512bw; runs
// only when the CPU reports both (see kernel_path.h).
#include <immintrin.h>

#include "kit/gpu/kernels/image_to_tensor_row.h"

namespace kit {
namespace kernels_internal {
namespace {

// The pairs of frame pixels at `p + o0` and `p + o1` as sixteen floats.
inline __m512 LoadTwoPairs(const uint8_t* p, int32_t o0, int32_t o1) {
  const __m128d first = _mm_castsi128_pd(
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + o0)));
  const __m128i both = _mm_castpd_si128(
      _mm_loadh_pd(first, reinterpret_cast<const double*>(p + o1)));
  return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(both));
}

}  // namespace

void TensorRowAvx512(const TensorRows& rows, const TensorColumns& columns,
                     float min, float* out, int width) {
  // Pixels a, b, c, d blended down the rows lie as La Ra Lb Rb in `ab` and
  // Lc Rc Ld Rd in `cd` (four floats B, G, R, A each). These pick the L and
  // the R pixels, each in the order R, G, B, A.
  const __m512i left_lanes = _mm512_setr_epi32(2, 1, 0, 3, 10, 9, 8, 11, 18, 17,
                                               16, 19, 26, 25, 24, 27);
  const __m512i right_lanes = _mm512_setr_epi32(6, 5, 4, 7, 14, 13, 12, 15, 22,
                                                21, 20, 23, 30, 29, 28, 31);
  const __m512 wt = _mm512_set1_ps(rows.top_weight);
  const __m512 wb = _mm512_set1_ps(rows.bottom_weight);
  const __m512 m = _mm512_setr_ps(min, min, min, 0, min, min, min, 0, min, min,
                                  min, 0, min, min, min, 0);
  const uint8_t* top = rows.top;
  const uint8_t* bottom = rows.bottom;
  const int32_t* offsets = columns.offsets;
  const float* weights = columns.packed_avx512;
  int x = 0;
  for (; x + 4 <= width; x += 4) {
    const int32_t* o = offsets + x;
    const __m512 ab =
        _mm512_fmadd_ps(LoadTwoPairs(top, o[0], o[1]), wt,
                        _mm512_mul_ps(LoadTwoPairs(bottom, o[0], o[1]), wb));
    const __m512 cd =
        _mm512_fmadd_ps(LoadTwoPairs(top, o[2], o[3]), wt,
                        _mm512_mul_ps(LoadTwoPairs(bottom, o[2], o[3]), wb));
    const __m512 left = _mm512_permutex2var_ps(ab, left_lanes, cd);
    const __m512 right = _mm512_permutex2var_ps(ab, right_lanes, cd);
    const float* w = weights + 8 * x;
    _mm512_storeu_ps(
        out + 4 * x,
        _mm512_fmadd_ps(left, _mm512_loadu_ps(w),
                        _mm512_fmadd_ps(right, _mm512_loadu_ps(w + 16), m)));
  }
  TensorRowScalar(rows, columns, min, out, x, width);
}

}  // namespace kernels_internal
}  // namespace kit
