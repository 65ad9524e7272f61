// The mask blend kernel's AVX2 row function. Compiled with -mavx2; runs only
// when the CPU reports AVX2 (see kernel_path.h).
#include <immintrin.h>

#include "kit/gpu/kernels/mask_avx2.h"
#include "kit/gpu/kernels/mask_blend_row.h"

namespace kit {
namespace kernels_internal {
namespace {

// Blends a frame over a background, weighting the frame by a mask, one row of 4-byte pixels at a
// time. BlendRowAvx2 and RowFor turn the run-time layout and invert flag into template arguments
// of Row, so the pixel loop never branches on them. Row handles blocks of eight pixels and leaves
// the remainder to BlendRowScalar, so both must round alike or the last columns would differ from
// the rest.
template <int kLayout, bool kInvert>
void Row(const uint8_t* frame, const uint8_t* background,
         const uint8_t* mask_row, uint8_t* out, int width) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i all255 = _mm256_set1_epi16(255);
  // 255 on the alpha lanes, so that alpha comes from the frame alone.
  const __m256i alpha_lanes =
      _mm256_setr_epi16(0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255);
  // Spread the weight of pixels (0, 1) or (2, 3) of each half over their
  // B, G, R lanes.
  const __m256i spread_first = _mm256_setr_epi8(
      0, -1, 0, -1, 0, -1, -1, -1, 4, -1, 4, -1, 4, -1, -1, -1, 0, -1, 0, -1, 0,
      -1, -1, -1, 4, -1, 4, -1, 4, -1, -1, -1);
  // An index of -1 makes the shuffle write a zero byte, which widens each 8-bit weight to a 16-bit
  // lane. The pattern is repeated because the shuffle cannot cross 128-bit halves.
  const __m256i spread_second = _mm256_setr_epi8(
      8, -1, 8, -1, 8, -1, -1, -1, 12, -1, 12, -1, 12, -1, -1, -1, 8, -1, 8, -1,
      8, -1, -1, -1, 12, -1, 12, -1, 12, -1, -1, -1);

  int x = 0;
  // A block reads and writes 32 bytes, so it runs only while eight whole pixels remain; rows
  // narrower than eight go entirely to the scalar tail.
  for (; x + 8 <= width; x += 8) {
    const __m256i f =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frame + 4 * x));
    const __m256i b = _mm256_loadu_si256(
        reinterpret_cast<const __m256i*>(background + 4 * x));
    __m256i w = LoadMask8<kLayout>(mask_row, x);
    if constexpr (kInvert) w = _mm256_sub_epi32(_mm256_set1_epi32(255), w);
    const __m256i w_first =
        _mm256_or_si256(_mm256_shuffle_epi8(w, spread_first), alpha_lanes);
    const __m256i w_second =
        _mm256_or_si256(_mm256_shuffle_epi8(w, spread_second), alpha_lanes);
    // The two weights of a lane add up to 255, so the sum is at most 255 * 255 = 65025 and fits an
    // unsigned 16-bit lane. Frame 200, background 100 and weight 51 give 10200 + 20400 = 30600,
    // which divides to 120.
    const __m256i o_first = Div255x16(_mm256_add_epi16(
        _mm256_mullo_epi16(_mm256_unpacklo_epi8(f, zero), w_first),
        _mm256_mullo_epi16(_mm256_unpacklo_epi8(b, zero),
                           _mm256_sub_epi16(all255, w_first))));
    const __m256i o_second = Div255x16(_mm256_add_epi16(
        _mm256_mullo_epi16(_mm256_unpackhi_epi8(f, zero), w_second),
        _mm256_mullo_epi16(_mm256_unpackhi_epi8(b, zero),
                           _mm256_sub_epi16(all255, w_second))));
    // The unpacks left pixels 0, 1, 4, 5 in o_first and 2, 3, 6, 7 in o_second; the pack also
    // works per 128-bit half, so it restores the order without a permute.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x),
                        _mm256_packus_epi16(o_first, o_second));
  }
  // With width 19, x is 16 here and pixels 16 to 18 remain. The scalar form inverts the mask
  // itself, so it gets the raw row.
  BlendRowScalar(frame, background, mask_row,
                 static_cast<RecolorMaskLayout>(kLayout), kInvert, out, x,
                 width);
}

template <int kLayout>
void RowFor(const uint8_t* frame, const uint8_t* background,
            const uint8_t* mask_row, bool invert, uint8_t* out, int width) {
  if (invert) {
    Row<kLayout, true>(frame, background, mask_row, out, width);
  } else {
    Row<kLayout, false>(frame, background, mask_row, out, width);
  }
}

}  // namespace

void BlendRowAvx2(const uint8_t* frame, const uint8_t* background,
                  const uint8_t* mask_row, RecolorMaskLayout layout,
                  bool invert, uint8_t* out, int width) {
  switch (layout) {
    case kMaskPixelByte0:
      RowFor<kMaskPixelByte0>(frame, background, mask_row, invert, out, width);
      break;
    case kMaskPixelByte1:
      RowFor<kMaskPixelByte1>(frame, background, mask_row, invert, out, width);
      break;
    case kMaskPixelByte2:
      RowFor<kMaskPixelByte2>(frame, background, mask_row, invert, out, width);
      break;
    case kMaskPixelByte3:
      RowFor<kMaskPixelByte3>(frame, background, mask_row, invert, out, width);
      break;
    default:
      RowFor<kMaskGray8>(frame, background, mask_row, invert, out, width);
      break;
  }
}

}  // namespace kernels_internal
}  // namespace kit
