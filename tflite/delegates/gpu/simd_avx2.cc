// The AVX2+FMA form of the kernels in simd_kernels.h; compiled with -mavx2
// -mfma and called only where the CPU has them (kernel_isa.h). Nothing but
// these kernels lives here, so no shared inline code is built for the wider
// instruction set.
#include <immintrin.h>

#include "tflite/delegates/gpu/simd_kernels.h"

namespace tflite::gpu {
namespace {

// Supplies the 8-float vector operations that the shared kernel templates are written against, and
// instantiates those templates for AVX2. Each entry point below forwards its arguments and
// half-open ranges to a template, which calls back into these static functions for every load,
// multiply-add and store. Partial vectors go through a mask from FirstLanes, so lanes past the end
// of a row are neither read nor written.
struct Avx2 {
  using T = __m256;
  using Mask = __m256i;
  static constexpr int kLanes = 8;
  static T Load(const float* p) { return _mm256_loadu_ps(p); }
  static T LoadMasked(const float* p, Mask m) {
    return _mm256_maskload_ps(p, m);
  }
  static void Store(float* p, T v) { _mm256_storeu_ps(p, v); }
  static void StoreMasked(float* p, Mask m, T v) {
    _mm256_maskstore_ps(p, m, v);
  }
  // Lane i is on when n > i: 3 gives lanes 0 to 2, and 8 or more gives all.
  static Mask FirstLanes(int n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n),
                              _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  static Mask LastLanes(int n) {
    return _mm256_cmpgt_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                              _mm256_set1_epi32(7 - n));
  }
  // Only each lane's sign bit selects, which the all-ones compare masks set.
  static T Blend(Mask m, T a, T b) {
    return _mm256_blendv_ps(a, b, _mm256_castsi256_ps(m));
  }
  static T Set1(float v) { return _mm256_set1_ps(v); }
  static T Fma(T a, T b, T c) { return _mm256_fmadd_ps(a, b, c); }
  static T Add(T a, T b) { return _mm256_add_ps(a, b); }
  static T Sub(T a, T b) { return _mm256_sub_ps(a, b); }
  static T Gather(const float* base, const int* indices) {
    return _mm256_i32gather_ps(
        base, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(indices)), 4);
  }
  // Only the low 3 bits of an index count, so indices[i] - offset must lie in 0..7; Resize checks
  // the span first.
  static T Permute(T v, const int* indices, int offset) {
    return _mm256_permutevar8x32_ps(
        v, _mm256_sub_epi32(
               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(indices)),
               _mm256_set1_epi32(offset)));
  }
  static T Min(T a, T b) { return _mm256_min_ps(a, b); }
  static T Max(T a, T b) { return _mm256_max_ps(a, b); }
  static void Transpose(T r[8]) {
    T t[8], s[8];
#pragma GCC unroll 16
    for (int i = 0; i < 8; i += 2) {
      t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
      t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
#pragma GCC unroll 16
    for (int i = 0; i < 8; i += 4) {
      s[i] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
      s[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
      s[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
      s[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
#pragma GCC unroll 16
    // s[i] holds columns i and i + 4 in its low and high halves; 0x20 joins the lows, 0x31 the
    // highs.
    for (int i = 0; i < 4; ++i) {
      r[i] = _mm256_permute2f128_ps(s[i], s[i + 4], 0x20);
      r[i + 4] = _mm256_permute2f128_ps(s[i], s[i + 4], 0x31);
    }
  }
};

}  // namespace

// 6 pixels by 2 vectors: 12 accumulators, 2 weight vectors and a broadcast
// fit the 16 registers.
void PointwiseAvx2(const PointwiseArgs& a, int p0, int p1, int n0, int n1) {
  static_assert(kPointwisePanelAvx2 == 2 * Avx2::kLanes);
  simd::Pointwise<Avx2, 6, 2>(a, p0, p1, n0, n1);
}

// Tiles span two vectors here too, so a.panel must be 16.
void ConvAvx2(const ConvArgs& a, int r0, int r1, int n0, int n1) {
  simd::Conv<Avx2, 6, 2>(a, r0, r1, n0, n1);
}

// With 8 lanes, 2 or 3 channels take the scalar path.
void ResizeAvx2(const ResizeArgs& a, int r0, int r1) {
  simd::Resize<Avx2>(a, r0, r1);
}

// Weights and bias are loaded as whole vectors even for a partial last one, so both need padding
// to a multiple of 8.
void DepthwiseAvx2(const DepthwiseArgs& a, int r0, int r1) {
  simd::Depthwise<Avx2>(a, r0, r1);
}

}  // namespace tflite::gpu
