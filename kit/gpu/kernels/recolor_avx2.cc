// The recolour kernel's AVX2 row function. Compiled with -mavx2; runs only
// when the CPU reports AVX2 (see kernel_path.h).
#include <immintrin.h>

#include "kit/gpu/kernels/mask_avx2.h"
#include "kit/gpu/kernels/recolor_row.h"

namespace kit {
namespace kernels_internal {
namespace {

template <int kLayout, bool kInvert, bool kLuminance>
void Row(const uint8_t* frame, const uint8_t* mask_row, uint8_t* out, int width,
         const RecolorConstants& k) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i all255 = _mm256_set1_epi16(255);
  // Lanes B, G, R, A of two pixels per 128-bit half.
  const __m256i color =
      _mm256_setr_epi16(k.blue, k.green, k.red, 0, k.blue, k.green, k.red, 0,
                        k.blue, k.green, k.red, 0, k.blue, k.green, k.red, 0);
  const __m256i luma = _mm256_setr_epi16(29, 150, 77, 0, 29, 150, 77, 0, 29,
                                         150, 77, 0, 29, 150, 77, 0);
  // Spread the weight of pixels (0, 1) or (2, 3) of each half over their
  // B, G, R lanes, with 0 on alpha so that alpha stays as it is.
  const __m256i spread_first = _mm256_setr_epi8(
      0, -1, 0, -1, 0, -1, -1, -1, 4, -1, 4, -1, 4, -1, -1, -1, 0, -1, 0, -1, 0,
      -1, -1, -1, 4, -1, 4, -1, 4, -1, -1, -1);
  const __m256i spread_second = _mm256_setr_epi8(
      8, -1, 8, -1, 8, -1, -1, -1, 12, -1, 12, -1, 12, -1, -1, -1, 8, -1, 8, -1,
      8, -1, -1, -1, 12, -1, 12, -1, 12, -1, -1, -1);

  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256i f =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frame + 4 * x));
    // 16-bit channels: pixels 0, 1 | 4, 5 and 2, 3 | 6, 7.
    const __m256i f_first = _mm256_unpacklo_epi8(f, zero);
    const __m256i f_second = _mm256_unpackhi_epi8(f, zero);

    __m256i w = LoadMask8<kLayout>(mask_row, x);
    if constexpr (kInvert) w = _mm256_sub_epi32(_mm256_set1_epi32(255), w);
    if constexpr (kLuminance) {
      // 29 B + 150 G and 77 R per pixel, then their sum: pixels 0..7 in order.
      const __m256i sum = _mm256_hadd_epi32(_mm256_madd_epi16(f_first, luma),
                                            _mm256_madd_epi16(f_second, luma));
      const __m256i l =
          _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(128)), 8);
      // Both factors are below 256, so the 16-bit product is exact, and the
      // upper 16 bits of each lane stay 0 through the division.
      w = Div255x16(_mm256_mullo_epi16(w, l));
    }
    const __m256i w_first = _mm256_shuffle_epi8(w, spread_first);
    const __m256i w_second = _mm256_shuffle_epi8(w, spread_second);
    const __m256i o_first = Div255x16(_mm256_add_epi16(
        _mm256_mullo_epi16(f_first, _mm256_sub_epi16(all255, w_first)),
        _mm256_mullo_epi16(color, w_first)));
    const __m256i o_second = Div255x16(_mm256_add_epi16(
        _mm256_mullo_epi16(f_second, _mm256_sub_epi16(all255, w_second)),
        _mm256_mullo_epi16(color, w_second)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x),
                        _mm256_packus_epi16(o_first, o_second));
  }
  RecolorRowScalar(frame, mask_row, static_cast<RecolorMaskLayout>(kLayout),
                   out, x, width, k);
}

// Gives the shared dispatch access to this unit's row template.
struct Rows {
  template <int kLayout, bool kInvert, bool kLuminance>
  static void Run(const uint8_t* frame, const uint8_t* mask_row, uint8_t* out,
                  int width, const RecolorConstants& k) {
    Row<kLayout, kInvert, kLuminance>(frame, mask_row, out, width, k);
  }
};

}  // namespace

void RecolorRowAvx2(const uint8_t* frame, const uint8_t* mask_row,
                    RecolorMaskLayout layout, uint8_t* out, int width,
                    const RecolorConstants& k) {
  DispatchRecolorRow<Rows>(frame, mask_row, layout, out, width, k);
}

}  // namespace kernels_internal
}  // namespace kit
