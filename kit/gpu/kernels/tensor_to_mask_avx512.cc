// The tensor-to-mask kernel's AVX-512 passes: the AVX2 algorithm on 16
// columns at a time. Compiled with -mavx512f -mavx512bw; runs only when the
// CPU reports both (see kernel_path.h).
#include <immintrin.h>

#include "kit/gpu/kernels/tensor_to_mask_row.h"

namespace kit {
namespace kernels_internal {
namespace {

// q(v) of 16 values, one per int32 lane (NaN to 0, as in the AVX2 form).
inline __m512i MaskBytesOf(__m512 v) {
  const __m512 limited = _mm512_min_ps(_mm512_max_ps(v, _mm512_setzero_ps()),
                                       _mm512_set1_ps(1.0f));
  return _mm512_cvtps_epi32(_mm512_mul_ps(limited, _mm512_set1_ps(255.0f)));
}

}  // namespace

void QuantizeRowAvx512(const float* values, int width, uint8_t* q) {
  for (int i = 0; i < width; i += 16) {
    const int left = width - i;
    const __mmask16 lanes =
        left >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << left) - 1);
    // Lanes past the row read 0; their bytes go into the row's slack.
    // Less 128: the byte kept by the truncation is q ^ 0x80.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + i),
                     _mm512_cvtepi32_epi8(_mm512_sub_epi32(
                         MaskBytesOf(_mm512_maskz_loadu_ps(lanes, values + i)),
                         _mm512_set1_epi32(128))));
  }
}

void BlendColumnsAvx512(const uint32_t* quads, const MaskColumns& columns,
                        uint32_t* blend, int width) {
  const __m512i offset = _mm512_set1_epi16(16448);
  // As in the AVX2 form: control bytes (lane, f, 128 - f, 0) to weights
  // (128 - f, f, 128 - f, f).
  const __m512i spread_weights =
      _mm512_setr4_epi32(0x01020102, 0x05060506, 0x090A090A, 0x0D0E0D0E);
  const int* source = reinterpret_cast<const int*>(quads);
  const int32_t* i0 = columns.i0;
  const int32_t* controls = columns.controls;
  const int32_t* block_base = columns.block_base;
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const int base = block_base[x / 16];
    const __m512i control = _mm512_loadu_si512(controls + x);
    const __m512i quad =
        base >= 0
            ? _mm512_permutexvar_epi32(control,
                                       _mm512_loadu_si512(source + base))
            : _mm512_i32gather_epi32(_mm512_loadu_si512(i0 + x), source, 4);
    const __m512i h = _mm512_maddubs_epi16(
        _mm512_shuffle_epi8(control, spread_weights), quad);
    _mm512_storeu_si512(blend + x, _mm512_add_epi16(h, offset));
  }
  BlendColumnsScalar(quads, columns, blend, x, width);
}

void BlendToPixelsAvx512(const uint32_t* low_source,
                         const uint32_t* high_source, int low_weight,
                         uint8_t* out, int width) {
  // As in the AVX2 form: v lands in byte 2, which the shuffle copies to
  // byte 3 while clearing bytes 0 and 1 (0x80 selects zero).
  const __m512i weights = _mm512_set1_epi32(
      (4 * low_weight) | (4 * (kScaleOne - low_weight)) << 16);
  const __m512i spread =
      _mm512_setr4_epi32(0x02028080, 0x06068080, 0x0A0A8080, 0x0E0E8080);
  int x = 0;
  if (low_source == high_source) {
    for (; x + 16 <= width; x += 16) {
      _mm512_storeu_si512(
          out + 4 * x,
          _mm512_shuffle_epi8(
              _mm512_madd_epi16(_mm512_loadu_si512(low_source + x), weights),
              spread));
    }
  } else {
    for (; x + 16 <= width; x += 16) {
      // Even words (low halves) from low_source, odd from high_source.
      const __m512i halves = _mm512_mask_blend_epi16(
          0xAAAAAAAA, _mm512_loadu_si512(low_source + x),
          _mm512_loadu_si512(high_source + x));
      _mm512_storeu_si512(
          out + 4 * x,
          _mm512_shuffle_epi8(_mm512_madd_epi16(halves, weights), spread));
    }
  }
  BlendToPixelsScalar(low_source, high_source, low_weight, out, x, width);
}

}  // namespace kernels_internal
}  // namespace kit
