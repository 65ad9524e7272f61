// The recolour kernel's AVX-512 row function: the AVX2 algorithm on 16
// pixels at a time. Compiled with -mavx512f -mavx512bw; runs only when the
// CPU reports both (see kernel_path.h).
#include <immintrin.h>

#include "kit/gpu/kernels/recolor_row.h"

namespace kit {
namespace kernels_internal {
namespace {

// round(x / 255) in each 16-bit lane, for x <= 255 * 255.
inline __m512i Div255x32(__m512i x) {
  return _mm512_mulhi_epu16(_mm512_add_epi16(x, _mm512_set1_epi16(128)),
                            _mm512_set1_epi16(257));
}

// Sixteen mask values, one per 32-bit lane, pixel i in lane i.
template <int kLayout>
inline __m512i LoadMask16(const uint8_t* mask_row, int x) {
  if constexpr (kLayout == kMaskGray8) {
    return _mm512_cvtepu8_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask_row + x)));
  } else {
    const __m512i pixels = _mm512_loadu_si512(mask_row + 4 * x);
    const int shift = 8 * (kLayout - kMaskPixelByte0);
    return _mm512_and_si512(_mm512_srli_epi32(pixels, shift),
                            _mm512_set1_epi32(0xFF));
  }
}

template <int kLayout, bool kInvert, bool kLuminance>
void Row(const uint8_t* frame, const uint8_t* mask_row, uint8_t* out, int width,
         const RecolorConstants& k) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i all255 = _mm512_set1_epi16(255);
  // Lanes B, G, R, A of each pixel.
  const __m512i color = _mm512_set1_epi64(
      static_cast<long long>(k.blue) | static_cast<long long>(k.green) << 16 |
      static_cast<long long>(k.red) << 32);
  const __m512i luma = _mm512_set1_epi64(29LL | 150LL << 16 | 77LL << 32);
  // As in the AVX2 form, per 128-bit quarter: the weights of pixels (0, 1)
  // or (2, 3) spread over their B, G, R lanes, 0 on alpha.
  const __m512i spread_first = _mm512_broadcast_i32x4(
      _mm_setr_epi8(0, -1, 0, -1, 0, -1, -1, -1, 4, -1, 4, -1, 4, -1, -1, -1));
  const __m512i spread_second = _mm512_broadcast_i32x4(_mm_setr_epi8(
      8, -1, 8, -1, 8, -1, -1, -1, 12, -1, 12, -1, 12, -1, -1, -1));

  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m512i f = _mm512_loadu_si512(frame + 4 * x);
    // 16-bit channels: pixels 4q, 4q + 1 and 4q + 2, 4q + 3 of quarter q.
    const __m512i f_first = _mm512_unpacklo_epi8(f, zero);
    const __m512i f_second = _mm512_unpackhi_epi8(f, zero);

    __m512i w = LoadMask16<kLayout>(mask_row, x);
    if constexpr (kInvert) w = _mm512_sub_epi32(_mm512_set1_epi32(255), w);
    if constexpr (kLuminance) {
      // 29 B + 150 G and 77 R per pixel; adding the even and odd 32-bit
      // lanes of the two halves gives the sums of pixels 0..15 in order.
      const __m512 first =
          _mm512_castsi512_ps(_mm512_madd_epi16(f_first, luma));
      const __m512 second =
          _mm512_castsi512_ps(_mm512_madd_epi16(f_second, luma));
      const __m512i sum = _mm512_add_epi32(
          _mm512_castps_si512(_mm512_shuffle_ps(first, second, 0x88)),
          _mm512_castps_si512(_mm512_shuffle_ps(first, second, 0xDD)));
      const __m512i l =
          _mm512_srli_epi32(_mm512_add_epi32(sum, _mm512_set1_epi32(128)), 8);
      w = Div255x32(_mm512_mullo_epi16(w, l));
    }
    const __m512i w_first = _mm512_shuffle_epi8(w, spread_first);
    const __m512i w_second = _mm512_shuffle_epi8(w, spread_second);
    const __m512i o_first = Div255x32(_mm512_add_epi16(
        _mm512_mullo_epi16(f_first, _mm512_sub_epi16(all255, w_first)),
        _mm512_mullo_epi16(color, w_first)));
    const __m512i o_second = Div255x32(_mm512_add_epi16(
        _mm512_mullo_epi16(f_second, _mm512_sub_epi16(all255, w_second)),
        _mm512_mullo_epi16(color, w_second)));
    _mm512_storeu_si512(out + 4 * x, _mm512_packus_epi16(o_first, o_second));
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

void RecolorRowAvx512(const uint8_t* frame, const uint8_t* mask_row,
                      RecolorMaskLayout layout, uint8_t* out, int width,
                      const RecolorConstants& k) {
  DispatchRecolorRow<Rows>(frame, mask_row, layout, out, width, k);
}

}  // namespace kernels_internal
}  // namespace kit
