// The tensor-to-mask kernel's AVX2 passes. Compiled with -mavx2; runs only
// when the CPU reports AVX2 (see kernel_path.h).
#include <immintrin.h>

#include "kit/gpu/kernels/tensor_to_mask_row.h"

namespace kit {
namespace kernels_internal {
namespace {

// q(v) of 8 values, one per int32 lane. max_ps returns its second operand
// when the first is NaN, so NaN becomes 0; cvtps rounds to nearest even.
inline __m256i MaskBytesOf(__m256 v) {
  const __m256 limited = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()),
                                       _mm256_set1_ps(1.0f));
  return _mm256_cvtps_epi32(_mm256_mul_ps(limited, _mm256_set1_ps(255.0f)));
}

}  // namespace

void QuantizePairsAvx2(const float* values, int width, int16_t* pairs) {
  int i = 0;
  // Each step also reads value i + 8, so it stops one short of the row end.
  for (; i + 9 <= width; i += 8) {
    const __m256i low = MaskBytesOf(_mm256_loadu_ps(values + i));
    const __m256i high = MaskBytesOf(_mm256_loadu_ps(values + i + 1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pairs + 2 * i),
                        _mm256_or_si256(low, _mm256_slli_epi32(high, 16)));
  }
  QuantizePairsScalar(values, i, width, pairs);
}

void VerticalPairsAvx2(const int16_t* row0, const int16_t* row1, int weight1,
                       int16_t* sums, int count) {
  const __m256i w0 = _mm256_set1_epi16(static_cast<short>(kScaleOne - weight1));
  const __m256i w1 = _mm256_set1_epi16(static_cast<short>(weight1));
  int i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256i a =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + i));
    const __m256i b =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + i));
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(sums + i),
        _mm256_add_epi16(_mm256_mullo_epi16(a, w0), _mm256_mullo_epi16(b, w1)));
  }
  VerticalPairsScalar(row0, row1, weight1, sums, i, count);
}

void HorizontalAvx2(const int16_t* sums, const MaskColumns& columns,
                    uint8_t* out, int width) {
  const __m256i round = _mm256_set1_epi32(8192);
  const int* pairs = reinterpret_cast<const int*>(sums);
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const int base = columns.block_base[x / 8];
    const __m256i lanes =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns.lanes + x));
    const __m256i pair =
        base >= 0 ? _mm256_permutevar8x32_epi32(
                        _mm256_loadu_si256(
                            reinterpret_cast<const __m256i*>(pairs + base)),
                        lanes)
                  : _mm256_i32gather_epi32(pairs, lanes, 4);
    const __m256i weights = _mm256_loadu_si256(
        reinterpret_cast<const __m256i*>(columns.packed + x));
    const __m256i v = _mm256_srli_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(pair, weights), round), 14);
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(out + 4 * x),
        _mm256_or_si256(_mm256_slli_epi32(v, 16), _mm256_slli_epi32(v, 24)));
  }
  HorizontalScalar(sums, columns, out, x, width);
}

}  // namespace kernels_internal
}  // namespace kit
