// AVX2 helpers of the kernels that weigh pixels by a mask (recolour, mask
// blend). Include only from translation units compiled with -mavx2. Every
// helper has internal linkage (static), so that no AVX2 form of one can be
// linked into code that runs on CPUs without AVX2.
#ifndef KIT_GPU_KERNELS_MASK_AVX2_H_
#define KIT_GPU_KERNELS_MASK_AVX2_H_

#include <immintrin.h>
#include <stdint.h>

#include "kit/gpu/kernels/recolor_row.h"

namespace kit {
namespace kernels_internal {

// round(x / 255) in each 16-bit lane, for x <= 255 * 255: equal to
// ((x + 128) * 257) >> 16 over that whole range.
static inline __m256i Div255x16(__m256i x) {
  return _mm256_mulhi_epu16(_mm256_add_epi16(x, _mm256_set1_epi16(128)),
                            _mm256_set1_epi16(257));
}

// Eight mask values of a row laid out as kLayout (a RecolorMaskLayout), one
// per 32-bit lane, pixel x + i in lane i.
template <int kLayout>
static inline __m256i LoadMask8(const uint8_t* mask_row, int x) {
  if constexpr (kLayout == kMaskGray8) {
    return _mm256_cvtepu8_epi32(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(mask_row + x)));
  } else {
    const __m256i pixels =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask_row + 4 * x));
    const int shift = 8 * (kLayout - kMaskPixelByte0);
    return _mm256_and_si256(_mm256_srli_epi32(pixels, shift),
                            _mm256_set1_epi32(0xFF));
  }
}

}  // namespace kernels_internal
}  // namespace kit

#endif  // KIT_GPU_KERNELS_MASK_AVX2_H_
