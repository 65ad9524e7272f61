// The box blur kernel's AVX2 row functions. Compiled with -mavx2; runs only
// when the CPU reports AVX2 (see kernel_path.h).
#include <immintrin.h>

#include "kit/gpu/kernels/box_blur_row.h"

namespace kit {
namespace kernels_internal {
namespace {

// Reads exactly four bytes, so the last pixel of a row can be loaded without running past it;
// memcpy also removes any alignment requirement.
inline __m128i LoadPixel(const uint8_t* p) {
  int32_t bits;
  __builtin_memcpy(&bits, p, 4);
  return _mm_cvtepu8_epi32(_mm_cvtsi32_si128(bits));
}

// Eight bytes as eight 32-bit lanes.
inline __m256i Load8(const uint8_t* p) {
  return _mm256_cvtepu8_epi32(
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// Two pixels (one from each pointer) as eight 32-bit lanes, the first in
// the lower half.
inline __m256i Load2Pixels(const uint8_t* p0, const uint8_t* p1) {
  int32_t bits0;
  int32_t bits1;
  __builtin_memcpy(&bits0, p0, 4);
  __builtin_memcpy(&bits1, p1, 4);
  return _mm256_cvtepu8_epi32(
      _mm_unpacklo_epi32(_mm_cvtsi32_si128(bits0), _mm_cvtsi32_si128(bits1)));
}

// Truncation equals floor because the sums are never negative. Multiply and add stay two
// separately rounded operations, as in BoxAverage; fusing them could change the intermediate
// value.
inline __m256i Average8(__m256i sum, __m256 inverse, __m256 half) {
  return _mm256_cvttps_epi32(
      _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(sum), inverse), half));
}

}  // namespace

// Keeps one running sum per channel, so the cost per pixel does not grow with the radius. `out`
// must not be `in`: pixel x - radius is read again after its output has been written.
void BoxBlurRowAvx2(const uint8_t* in, uint8_t* out, int width, int radius,
                    float inverse) {
  const __m128 inv = _mm_set1_ps(inverse);
  const __m128 half = _mm_set1_ps(0.5f);
  __m128i sum = _mm_setzero_si128();
  // Builds the window of pixel 0. With radius 2 and width 5 the clamped indices are 0, 0, 0, 1, 2,
  // so the edge pixel counts three times.
  for (int k = -radius; k <= radius; ++k) {
    sum = _mm_add_epi32(sum, LoadPixel(in + 4 * ClampIndex(k, width)));
  }
  for (int x = 0; x < width; ++x) {
    const __m128i average = _mm_cvttps_epi32(
        _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(sum), inv), half));
    // Averages are at most 255, so the saturating packs only narrow them; the low four bytes then
    // hold the pixel.
    const __m128i bytes = _mm_packus_epi16(_mm_packus_epi32(average, average),
                                           _mm_setzero_si128());
    const int32_t pixel = _mm_cvtsi128_si32(bytes);
    __builtin_memcpy(out + 4 * x, &pixel, 4);
    // Moves the window one pixel right. With radius 2 at x = 1 it goes from -1..3 to 0..4: index 4
    // enters and -1, clamped to 0, leaves.
    const __m128i add = LoadPixel(in + 4 * ClampIndex(x + radius + 1, width));
    const __m128i sub = LoadPixel(in + 4 * ClampIndex(x - radius, width));
    sum = _mm_add_epi32(sum, _mm_sub_epi32(add, sub));
  }
}

void BoxBlurRowPairAvx2(const uint8_t* in0, const uint8_t* in1, uint8_t* out0,
                        uint8_t* out1, int width, int radius, float inverse) {
  const __m256 inv = _mm256_set1_ps(inverse);
  const __m256 half = _mm256_set1_ps(0.5f);
  // Pixel x of both rows: row 0 in the lower four lanes, row 1 in the upper.
  const auto load = [&](int x) {
    return Load2Pixels(in0 + 4 * ClampIndex(x, width),
                       in1 + 4 * ClampIndex(x, width));
  };
  __m256i sum = _mm256_setzero_si256();
  for (int k = -radius; k <= radius; ++k) sum = _mm256_add_epi32(sum, load(k));
  for (int x = 0; x < width; ++x) {
    const __m256i average = Average8(sum, inv, half);
    // The 256-bit packs work within each 128-bit half, so the rows never mix: row 0 ends up in
    // 32-bit lane 0 and row 1 in lane 4.
    const __m256i words = _mm256_packus_epi32(average, average);
    const __m256i bytes = _mm256_packus_epi16(words, words);
    const int32_t pixel0 = _mm256_cvtsi256_si32(bytes);
    const int32_t pixel1 = _mm256_extract_epi32(bytes, 4);
    __builtin_memcpy(out0 + 4 * x, &pixel0, 4);
    __builtin_memcpy(out1 + 4 * x, &pixel1, 4);
    sum = _mm256_add_epi32(
        sum, _mm256_sub_epi32(load(x + radius + 1), load(x - radius)));
  }
}

// Keeps one running sum per byte column and slides all of them down a row at a time. `in` and
// `out` must be separate, since row y - radius is read again after output has been written there.
void BoxBlurColumnsAvx2(const uint8_t* in, ptrdiff_t in_bytes_per_row,
                        uint8_t* out, ptrdiff_t out_bytes_per_row, int width,
                        int height, int begin, int end, int radius,
                        float inverse, int32_t* sums) {
  const int bytes = 4 * width;
  // Whole 32-byte blocks go through the vector loops. A width of 10 gives 40 bytes: 32 by vector,
  // 8 by the scalar tail.
  const int vector_bytes = bytes - bytes % 32;
  const __m256 inv = _mm256_set1_ps(inverse);
  const __m256 half = _mm256_set1_ps(0.5f);
  // After the two packs, the 4-byte groups of the four sum vectors sit in
  // the order 0lo 1lo 2lo 3lo 0hi 1hi 2hi 3hi.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);

  for (int i = 0; i < bytes; ++i) sums[i] = 0;
  // Fills the window of row `begin` from scratch, so a band needs nothing from the band above. For
  // begin = 4 and radius 2 it adds rows 2..6.
  for (int k = -radius; k <= radius; ++k) {
    const uint8_t* row = in + ClampIndex(begin + k, height) * in_bytes_per_row;
    int i = 0;
    for (; i < vector_bytes; i += 8) {
      __m256i* s = reinterpret_cast<__m256i*>(sums + i);
      _mm256_storeu_si256(
          s, _mm256_add_epi32(_mm256_loadu_si256(s), Load8(row + i)));
    }
    for (; i < bytes; ++i) sums[i] += row[i];
  }

  for (int y = begin; y < end; ++y) {
    uint8_t* o = out + y * out_bytes_per_row;
    const uint8_t* add =
        in + ClampIndex(y + radius + 1, height) * in_bytes_per_row;
    const uint8_t* sub = in + ClampIndex(y - radius, height) * in_bytes_per_row;
    int i = 0;
    for (; i < vector_bytes; i += 32) {
      __m256i s[4];
      __m256i a[4];
      for (int j = 0; j < 4; ++j) {
        __m256i* p = reinterpret_cast<__m256i*>(sums + i + 8 * j);
        s[j] = _mm256_loadu_si256(p);
        // Averages the sums as loaded, before the store below moves them on to the window of row y
        // + 1.
        a[j] = Average8(s[j], inv, half);
        _mm256_storeu_si256(
            p,
            _mm256_add_epi32(s[j], _mm256_sub_epi32(Load8(add + i + 8 * j),
                                                    Load8(sub + i + 8 * j))));
      }
      const __m256i packed = _mm256_packus_epi16(
          _mm256_packus_epi32(a[0], a[1]), _mm256_packus_epi32(a[2], a[3]));
      // Restores byte order across the halves: output group 1, for example, takes packed group 4,
      // the upper half of sum vector 0.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i),
                          _mm256_permutevar8x32_epi32(packed, order));
    }
    // Uses the same two float operations as the vector part, so a column's result does not depend
    // on which loop handles it.
    for (; i < bytes; ++i) {
      o[i] = BoxAverage(sums[i], inverse);
      sums[i] += add[i] - sub[i];
    }
  }
}

}  // namespace kernels_internal
}  // namespace kit
