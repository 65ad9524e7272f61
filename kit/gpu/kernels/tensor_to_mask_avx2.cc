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

inline __m256i Load(const void* p) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

inline void Store(void* p, __m256i v) {
  _mm256_storeu_si256(static_cast<__m256i*>(p), v);
}

}  // namespace

void QuantizeRowAvx2(const float* values, int width, uint8_t* q) {
  const __m256i first_bytes = _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0);
  for (int i = 0; i < width; i += 8) {
    const int left = width - i;
    // The last step loads only the row's own values (masked lanes read 0)
    // and writes its other bytes into the row's slack.
    const __m256 v =
        left >= 8
            ? _mm256_loadu_ps(values + i)
            : _mm256_maskload_ps(
                  values + i, _mm256_cmpgt_epi32(
                                  _mm256_set1_epi32(left),
                                  _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
    const __m256i b = MaskBytesOf(v);
    // Lane l's bytes land in its dword 0 (lanes are 128 bits apart).
    const __m256i packed =
        _mm256_packus_epi16(_mm256_packus_epi32(b, b), _mm256_setzero_si256());
    _mm_storel_epi64(
        reinterpret_cast<__m128i*>(q + i),
        _mm_xor_si128(_mm256_castsi256_si128(
                          _mm256_permutevar8x32_epi32(packed, first_bytes)),
                      _mm_set1_epi8(static_cast<char>(0x80))));
  }
}

void BuildQuadsAvx2(const uint8_t* q0, const uint8_t* q1, int width,
                    uint32_t* quads) {
  // Byte unpacks pair each q with its right neighbour (16 bits per column),
  // word unpacks then pair row 0's with row 1's: 16 columns a step.
  auto load = [](const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  };
  auto store = [](uint32_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  };
  for (int i = 0; i < width; i += 16) {
    const __m128i a = load(q0 + i);
    const __m128i b = load(q0 + i + 1);
    const __m128i c = load(q1 + i);
    const __m128i d = load(q1 + i + 1);
    const __m128i row0_low = _mm_unpacklo_epi8(a, b);
    const __m128i row0_high = _mm_unpackhi_epi8(a, b);
    const __m128i row1_low = _mm_unpacklo_epi8(c, d);
    const __m128i row1_high = _mm_unpackhi_epi8(c, d);
    store(quads + i, _mm_unpacklo_epi16(row0_low, row1_low));
    store(quads + i + 4, _mm_unpackhi_epi16(row0_low, row1_low));
    store(quads + i + 8, _mm_unpacklo_epi16(row0_high, row1_high));
    store(quads + i + 12, _mm_unpackhi_epi16(row0_high, row1_high));
  }
}

void BlendColumnsAvx2(const uint32_t* quads, const MaskColumns& columns,
                      uint32_t* blend, int width) {
  const __m256i offset = _mm256_set1_epi16(16448);
  // Control bytes (lane, f, 128 - f, 0) to weights (128 - f, f, 128 - f, f).
  const __m256i spread_weights =
      _mm256_setr_epi8(2, 1, 2, 1, 6, 5, 6, 5, 10, 9, 10, 9, 14, 13, 14, 13, 2,
                       1, 2, 1, 6, 5, 6, 5, 10, 9, 10, 9, 14, 13, 14, 13);
  const int* source = reinterpret_cast<const int*>(quads);
  const int32_t* i0 = columns.i0;
  const int32_t* controls = columns.controls;
  const int32_t* block_base = columns.block_base;
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const int base = block_base[x / 8];
    const __m256i control = Load(controls + x);
    const __m256i quad =
        base >= 0 ? _mm256_permutevar8x32_epi32(Load(source + base), control)
                  : _mm256_i32gather_epi32(source, Load(i0 + x), 4);
    const __m256i h = _mm256_maddubs_epi16(
        _mm256_shuffle_epi8(control, spread_weights), quad);
    Store(blend + x, _mm256_add_epi16(h, offset));
  }
  BlendColumnsScalar(quads, columns, blend, x, width);
}

void BlendToPixelsAvx2(const uint32_t* low_source, const uint32_t* high_source,
                       int low_weight, uint8_t* out, int width) {
  // The halves weighted 4 low_weight, 4 (128 - low_weight) hold v in byte 2
  // and 0 in byte 3 (below 2^24); the shuffle copies byte 2 to byte 3 and
  // clears bytes 0 and 1.
  const __m256i weights = _mm256_set1_epi32(
      (4 * low_weight) | (4 * (kScaleOne - low_weight)) << 16);
  const __m256i spread = _mm256_setr_epi8(
      -1, -1, 2, 2, -1, -1, 6, 6, -1, -1, 10, 10, -1, -1, 14, 14, -1, -1, 2, 2,
      -1, -1, 6, 6, -1, -1, 10, 10, -1, -1, 14, 14);
  int x = 0;
  if (low_source == high_source) {
    for (; x + 8 <= width; x += 8) {
      Store(out + 4 * x,
            _mm256_shuffle_epi8(
                _mm256_madd_epi16(Load(low_source + x), weights), spread));
    }
  } else {
    for (; x + 8 <= width; x += 8) {
      // Even words (low halves) from low_source, odd from high_source.
      const __m256i halves =
          _mm256_blend_epi16(Load(low_source + x), Load(high_source + x), 0xAA);
      Store(out + 4 * x,
            _mm256_shuffle_epi8(_mm256_madd_epi16(halves, weights), spread));
    }
  }
  BlendToPixelsScalar(low_source, high_source, low_weight, out, x, width);
}

}  // namespace kernels_internal
}  // namespace kit
