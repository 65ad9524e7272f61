// The AVX-512 form of the kernels in simd_kernels.h; compiled with
// -mavx512f -mfma and called only where the CPU has them (kernel_isa.h).
// Nothing but these kernels lives here, so no shared inline code is built
// for the wider instruction set.
#include <immintrin.h>

// GCC 12's own _mm512_min_ps/_mm512_max_ps start from an undefined vector
// and warn about it wherever they are inlined (as "maybe" or, in some
// inlining contexts, as certain).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include "tflite/delegates/gpu/simd_kernels.h"

namespace tflite::gpu {
namespace {

struct Avx512 {
  using T = __m512;
  using Mask = __mmask16;
  static constexpr int kLanes = 16;
  static T Load(const float* p) { return _mm512_loadu_ps(p); }
  static T LoadMasked(const float* p, Mask m) {
    return _mm512_maskz_loadu_ps(m, p);
  }
  static void Store(float* p, T v) { _mm512_storeu_ps(p, v); }
  static void StoreMasked(float* p, Mask m, T v) {
    _mm512_mask_storeu_ps(p, m, v);
  }
  static Mask FirstLanes(int n) {
    return n >= 16 ? Mask(0xffff) : Mask((1u << (n > 0 ? n : 0)) - 1);
  }
  static Mask LastLanes(int n) { return Mask(~FirstLanes(16 - n)); }
  static T Blend(Mask m, T a, T b) { return _mm512_mask_blend_ps(m, a, b); }
  static T Set1(float v) { return _mm512_set1_ps(v); }
  static T Fma(T a, T b, T c) { return _mm512_fmadd_ps(a, b, c); }
  static T Add(T a, T b) { return _mm512_add_ps(a, b); }
  static T Sub(T a, T b) { return _mm512_sub_ps(a, b); }
  static T Gather(const float* base, const int* indices) {
    return _mm512_i32gather_ps(_mm512_loadu_si512(indices), base, 4);
  }
  static T Permute(T v, const int* indices, int offset) {
    return _mm512_permutexvar_ps(_mm512_sub_epi32(_mm512_loadu_si512(indices),
                                                  _mm512_set1_epi32(offset)),
                                 v);
  }
  static T Min(T a, T b) { return _mm512_min_ps(a, b); }
  static T Max(T a, T b) { return _mm512_max_ps(a, b); }
  static void Transpose(T r[16]) {
    T t[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; i += 2) {
      t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
      t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
    }
#pragma GCC unroll 16
    for (int i = 0; i < 16; i += 4) {
      r[i] = _mm512_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
      r[i + 1] = _mm512_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
      r[i + 2] = _mm512_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
      r[i + 3] = _mm512_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
// Now r[4g + j] holds, in its 128-bit lane q, column 4q + j of rows
// 4g .. 4g + 3; the lanes are gathered in two more steps.
#pragma GCC unroll 16
    for (int i = 0; i < 4; ++i) {
      t[i] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0x88);
      t[i + 4] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0xdd);
      t[i + 8] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0x88);
      t[i + 12] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0xdd);
    }
#pragma GCC unroll 16
    for (int i = 0; i < 8; ++i) {
      r[i] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0x88);
      r[i + 8] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0xdd);
    }
  }
};

}  // namespace

// 12 pixels by 2 vectors: 24 accumulators, 2 weight vectors and a
// broadcast fit the 32 registers.
void PointwiseAvx512(const PointwiseArgs& a, int p0, int p1, int n0, int n1) {
  static_assert(kPointwisePanelAvx512 == 2 * Avx512::kLanes);
  simd::Pointwise<Avx512, 12, 2>(a, p0, p1, n0, n1);
}

void ConvAvx512(const ConvArgs& a, int r0, int r1, int n0, int n1) {
  simd::Conv<Avx512, 12, 2>(a, r0, r1, n0, n1);
}

void ResizeAvx512(const ResizeArgs& a, int r0, int r1) {
  simd::Resize<Avx512>(a, r0, r1);
}

void DepthwiseAvx512(const DepthwiseArgs& a, int r0, int r1) {
  simd::Depthwise<Avx512>(a, r0, r1);
}

}  // namespace tflite::gpu
