// The bilinear scaler's AVX2 passes. Compiled with -mavx2; runs only when the
// CPU reports AVX2 (see kernel_path.h).
#include <immintrin.h>

#include "kit/gpu/kernels/bilinear_scale_row.h"

namespace kit {
namespace kernels_internal {

void VerticalPassAvx2(const uint8_t* row0, const uint8_t* row1, int weight1,
                      int16_t* sums, int count) {
  const __m256i w0 = _mm256_set1_epi16(static_cast<short>(kScaleOne - weight1));
  const __m256i w1 = _mm256_set1_epi16(static_cast<short>(weight1));
  int i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256i a = _mm256_cvtepu8_epi16(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + i)));
    const __m256i b = _mm256_cvtepu8_epi16(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + i)));
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(sums + i),
        _mm256_add_epi16(_mm256_mullo_epi16(a, w0), _mm256_mullo_epi16(b, w1)));
  }
  VerticalPassScalar(row0, row1, weight1, sums, i, count);
}

namespace {

// The 4 channels of output pixels a and b, one int32 per channel, a in the
// low half: the sums of pixels i0 and i0 + 1 are interleaved per channel and
// weighted in one multiply-add.
inline __m256i TwoPixels(const int16_t* sums, const int32_t* offsets,
                         const int32_t* packed_weights, int a) {
  const __m256i interleave =
      _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0,
                       1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  const __m128i low =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + offsets[a]));
  const __m128i high =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + offsets[a + 1]));
  const __m256i pair = _mm256_shuffle_epi8(
      _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1),
      interleave);
  const __m256i weights = _mm256_loadu_si256(
      reinterpret_cast<const __m256i*>(packed_weights + 4 * a));
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(pair, weights),
                                            _mm256_set1_epi32(8192)),
                           14);
}

}  // namespace

void HorizontalPassAvx2(const int16_t* sums, const int32_t* offsets,
                        const int32_t* weights, const int32_t* packed_weights,
                        uint8_t* out, int width) {
  // packus leaves pixels in the order 0 2 4 6 | 1 3 5 7; this restores it.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256i p01 = TwoPixels(sums, offsets, packed_weights, x);
    const __m256i p23 = TwoPixels(sums, offsets, packed_weights, x + 2);
    const __m256i p45 = TwoPixels(sums, offsets, packed_weights, x + 4);
    const __m256i p67 = TwoPixels(sums, offsets, packed_weights, x + 6);
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(p01, p23),
                                              _mm256_packs_epi32(p45, p67));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x),
                        _mm256_permutevar8x32_epi32(bytes, order));
  }
  HorizontalPassScalar(sums, offsets, weights, out, x, width);
}

}  // namespace kernels_internal
}  // namespace kit
