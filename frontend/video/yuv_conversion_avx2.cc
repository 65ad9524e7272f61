// The AVX2 forms of the row kernels, 32 pixels a step: reading YUV in
// 16-bit lanes, writing it in 16-bit lanes multiplied into 32-bit sums
// (madd); the integers are the plain forms'.
// Compiled for AVX2 function by function; called only where the processor
// has it.
#include <immintrin.h>

#include "frontend/video/yuv_conversion_rows.h"

#define VELMORA_AVX2 __attribute__((target("avx2")))

namespace velmora::video::yuv_rows {
namespace {

// 16 pixels from their luma bytes and their chroma (each sample twice, in
// 16-bit lanes, 128 taken off).
VELMORA_AVX2 inline void Store16(__m128i luma, __m256i cb, __m256i cr,
                                 std::uint8_t* out, const ToBgra& c) {
  const __m256i y16 = _mm256_cvtepu8_epi16(luma);
  const __m256i scaled = _mm256_add_epi16(
      _mm256_mulhi_epu16(
          _mm256_or_si256(y16, _mm256_slli_epi16(y16, 8)),
          _mm256_set1_epi16(static_cast<std::int16_t>(c.y_gain))),
      _mm256_set1_epi16(c.y_bias));
  const __m256i b = _mm256_srai_epi16(
      _mm256_adds_epi16(scaled,
                        _mm256_mullo_epi16(cb, _mm256_set1_epi16(c.b_u))),
      6);
  const __m256i g = _mm256_srai_epi16(
      _mm256_adds_epi16(
          scaled,
          _mm256_add_epi16(_mm256_mullo_epi16(cb, _mm256_set1_epi16(c.g_u)),
                           _mm256_mullo_epi16(cr, _mm256_set1_epi16(c.g_v)))),
      6);
  const __m256i r = _mm256_srai_epi16(
      _mm256_adds_epi16(scaled,
                        _mm256_mullo_epi16(cr, _mm256_set1_epi16(c.r_v))),
      6);
  // Bytes per lane: B0-7 G0-7 | B8-15 G8-15, and R with alpha alike.
  const __m256i bg = _mm256_packus_epi16(b, g);
  const __m256i ra = _mm256_packus_epi16(r, _mm256_set1_epi16(255));
  const __m256i br = _mm256_unpacklo_epi8(bg, ra);
  const __m256i ga = _mm256_unpackhi_epi8(bg, ra);
  const __m256i lo = _mm256_unpacklo_epi8(br, ga);  // pixels 0-3 | 8-11
  const __m256i hi = _mm256_unpackhi_epi8(br, ga);  // pixels 4-7 | 12-15
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm256_permute2x128_si256(lo, hi, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32),
                      _mm256_permute2x128_si256(lo, hi, 0x31));
}

// Dot products of 8 BGRA pixels (16-bit sums of any number of pixels, two
// registers of 4) with (b, g, r, 0) coefficient quads, in the order the
// in-lane add leaves them: pixels 0, 1, 4, 5 | 2, 3, 6, 7.
VELMORA_AVX2 inline __m256i DotMixed(__m256i first4, __m256i last4,
                                     __m256i coefficients) {
  return _mm256_hadd_epi32(_mm256_madd_epi16(first4, coefficients),
                           _mm256_madd_epi16(last4, coefficients));
}

// The same, in pixel order.
VELMORA_AVX2 inline __m256i Dot8(__m256i first4, __m256i last4,
                                 __m256i coefficients) {
  return _mm256_permutevar8x32_epi32(DotMixed(first4, last4, coefficients),
                                     _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
}

VELMORA_AVX2 inline __m256i Widen(const std::uint8_t* pixels) {
  return _mm256_cvtepu8_epi16(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels)));
}

// 32 luma bytes in order from four registers of 8 pre-shift sums.
VELMORA_AVX2 inline __m256i PackBytes(__m256i a, __m256i b, __m256i c,
                                      __m256i d) {
  const __m256i bytes =
      _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
  return _mm256_permutevar8x32_epi32(bytes,
                                     _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

VELMORA_AVX2 inline void LumaRow(const std::uint8_t* row, std::uint8_t* out,
                                 __m256i coefficients, __m256i bias) {
  __m256i sums[4];
  for (int k = 0; k < 4; ++k) {
    const std::uint8_t* p = row + 32 * k;
    sums[k] = _mm256_srai_epi32(
        _mm256_add_epi32(Dot8(Widen(p), Widen(p + 16), coefficients), bias),
        15);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      PackBytes(sums[0], sums[1], sums[2], sums[3]));
}

// 8 chroma sums (before the shift) of 16 columns of two rows, summed
// vertically already.
VELMORA_AVX2 inline __m256i Chroma8(const __m256i vertical[4],
                                    __m256i coefficients) {
  // Neighbours summed: lanes hold chroma samples 0, 2, 4, 6 | 1, 3, 5, 7.
  const __m256i pairs =
      _mm256_hadd_epi32(DotMixed(vertical[0], vertical[1], coefficients),
                        DotMixed(vertical[2], vertical[3], coefficients));
  return _mm256_permutevar8x32_epi32(pairs,
                                     _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// 16 chroma bytes in order from two registers of 8 shifted values.
VELMORA_AVX2 inline void StoreChroma(__m256i a, __m256i b, std::uint8_t* out) {
  const __m256i words =
      _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
  const __m256i bytes =
      _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm256_castsi256_si128(bytes));
}

}  // namespace

VELMORA_AVX2 void YuvRowToBgraAvx2(const std::uint8_t* y, const std::uint8_t* u,
                                   const std::uint8_t* v, std::uint8_t* bgra,
                                   int width, const ToBgra& c) {
  const __m256i chroma_offset = _mm256_set1_epi16(128);
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    // Each chroma sample twice, in pixel order (the 64-bit shuffle undoes
    // the in-lane unpack).
    const __m256i cb = _mm256_permute4x64_epi64(
        _mm256_sub_epi16(Widen(u + x / 2), chroma_offset), 0xD8);
    const __m256i cr = _mm256_permute4x64_epi64(
        _mm256_sub_epi16(Widen(v + x / 2), chroma_offset), 0xD8);
    Store16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x)),
            _mm256_unpacklo_epi16(cb, cb), _mm256_unpacklo_epi16(cr, cr),
            bgra + 4 * x, c);
    Store16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x + 16)),
            _mm256_unpackhi_epi16(cb, cb), _mm256_unpackhi_epi16(cr, cr),
            bgra + 4 * x + 64, c);
  }
  YuvRowToBgra(y, u, v, bgra, x, width, c);
}

VELMORA_AVX2 void BgraRowsToYuvAvx2(const std::uint8_t* row0,
                                    const std::uint8_t* row1, std::uint8_t* y0,
                                    std::uint8_t* y1, std::uint8_t* u,
                                    std::uint8_t* v, int width,
                                    const FromBgra& c) {
  const __m256i y_coefficients = _mm256_set1_epi64x(
      static_cast<std::int64_t>(static_cast<std::uint16_t>(c.y_b)) |
      static_cast<std::int64_t>(static_cast<std::uint16_t>(c.y_g)) << 16 |
      static_cast<std::int64_t>(static_cast<std::uint16_t>(c.y_r)) << 32);
  const __m256i u_coefficients = _mm256_set1_epi64x(
      static_cast<std::int64_t>(static_cast<std::uint16_t>(c.u_b)) |
      static_cast<std::int64_t>(static_cast<std::uint16_t>(c.u_g)) << 16 |
      static_cast<std::int64_t>(static_cast<std::uint16_t>(c.u_r)) << 32);
  const __m256i v_coefficients = _mm256_set1_epi64x(
      static_cast<std::int64_t>(static_cast<std::uint16_t>(c.v_b)) |
      static_cast<std::int64_t>(static_cast<std::uint16_t>(c.v_g)) << 16 |
      static_cast<std::int64_t>(static_cast<std::uint16_t>(c.v_r)) << 32);
  const __m256i luma_bias = _mm256_set1_epi32((c.y_offset << 15) + (1 << 14));
  const __m256i chroma_bias = _mm256_set1_epi32((128 << 15) + (1 << 14));
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const std::uint8_t* p0 = row0 + 4 * x;
    const std::uint8_t* p1 = row1 + 4 * x;
    LumaRow(p0, y0 + x, y_coefficients, luma_bias);
    if (y1 != nullptr) LumaRow(p1, y1 + x, y_coefficients, luma_bias);
    __m256i shifted_u[2];
    __m256i shifted_v[2];
    for (int half = 0; half < 2; ++half) {
      __m256i vertical[4];
      for (int k = 0; k < 4; ++k) {
        const int offset = 64 * half + 16 * k;
        vertical[k] = _mm256_add_epi16(Widen(p0 + offset), Widen(p1 + offset));
      }
      shifted_u[half] = _mm256_srai_epi32(
          _mm256_add_epi32(Chroma8(vertical, u_coefficients), chroma_bias), 15);
      shifted_v[half] = _mm256_srai_epi32(
          _mm256_add_epi32(Chroma8(vertical, v_coefficients), chroma_bias), 15);
    }
    StoreChroma(shifted_u[0], shifted_u[1], u + x / 2);
    StoreChroma(shifted_v[0], shifted_v[1], v + x / 2);
  }
  BgraRowsToYuv(row0, row1, y0, y1, u, v, x, width, c);
}

}  // namespace velmora::video::yuv_rows
