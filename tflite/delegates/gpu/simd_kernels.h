// The vector forms of the delegate's own CPU kernels, written once against a
// vector type `V` and instantiated by one source file per instruction set,
// compiled for that set (simd_avx2.cc, simd_avx512.cc). `V` provides:
//   T, Mask, kLanes; Load, LoadMasked, Store, StoreMasked, FirstLanes(n),
//   Set1, Fma(a, b, c) = a * b + c, Add, Sub, Min, Max,
//   Gather(base, indices) = {base[indices[0]], ...},
//   Transpose(rows[kLanes]) (rows[i] lane j <- rows[j] lane i),
//   LastLanes(n), Blend(mask, a, b) = the mask's lanes from b, others a,
//   Permute(v, indices, offset) = {v[indices[0] - offset], ...}.
// Every template here is parameterised by `V`, so the two instantiations
// never share a symbol. Include only from those two files.
//
// Arithmetic: each output is one fused multiply-add chain in input order
// (starting from the bias), then the residual add, then the clamp.
#ifndef VELMORA_TFLITE_DELEGATES_GPU_SIMD_KERNELS_H_
#define VELMORA_TFLITE_DELEGATES_GPU_SIMD_KERNELS_H_

#include <cstddef>
#include <type_traits>

#include "tflite/delegates/gpu/cpu_kernel_args.h"

namespace tflite::gpu::simd {

template <class V>
inline typename V::T Clamp(typename V::T v, typename V::T lo,
                           typename V::T hi) {
  return V::Min(V::Max(v, lo), hi);
}

// MR pixels times NV vectors of output channels of one panel:
// y[i][j] = clamp(bias[j] + sum over taps t, inputs k of
//                 x[i * x_stride + offset[t] + k] * w[(tap[t] * cin + k) *
//                 panel + j] (+ residual[i][j])).
// A 1x1 convolution has one tap at offset 0; a k x k one lists the taps
// inside the input. `valid` is the number of this panel's channels that
// exist (> (NV - 1) * kLanes); rows of y and residual are `y_stride` apart.
template <class V, int MR, int NV>
inline void GemmTile(const float* x, size_t x_stride, const ptrdiff_t* offset,
                     const int* tap, int taps, const float* w, int cin,
                     int panel, const float* bias, const float* residual,
                     float* y, size_t y_stride, int valid, float min,
                     float max) {
  using T = typename V::T;
  constexpr int L = V::kLanes;
  T acc[MR][NV];
#pragma GCC unroll 4
  for (int j = 0; j < NV; ++j) {
    const T b = V::Load(bias + j * L);
#pragma GCC unroll 16
    for (int i = 0; i < MR; ++i) acc[i][j] = b;
  }
  for (int t = 0; t < taps; ++t) {
    const float* xt = x + offset[t];
    const float* wt = w + static_cast<size_t>(tap[t]) * cin * panel;
    for (int k = 0; k < cin; ++k) {
      T wv[NV];
#pragma GCC unroll 4
      for (int j = 0; j < NV; ++j) wv[j] = V::Load(wt + k * panel + j * L);
#pragma GCC unroll 16
      for (int i = 0; i < MR; ++i) {
        const T xv = V::Set1(xt[i * x_stride + k]);
#pragma GCC unroll 4
        for (int j = 0; j < NV; ++j) acc[i][j] = V::Fma(xv, wv[j], acc[i][j]);
      }
    }
  }
  const T lo = V::Set1(min), hi = V::Set1(max);
  const bool full = valid == NV * L;
  const typename V::Mask last = V::FirstLanes(valid - (NV - 1) * L);
#pragma GCC unroll 16
  for (int i = 0; i < MR; ++i) {
    float* yi = y + i * y_stride;
    const float* ri = residual != nullptr ? residual + i * y_stride : nullptr;
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) {
      T v = acc[i][j];
      if (j < NV - 1 || full) {
        if (ri != nullptr) v = V::Add(v, V::Load(ri + j * L));
        V::Store(yi + j * L, Clamp<V>(v, lo, hi));
      } else {
        if (ri != nullptr) v = V::Add(v, V::LoadMasked(ri + j * L, last));
        V::StoreMasked(yi + j * L, last, Clamp<V>(v, lo, hi));
      }
    }
  }
}

// The arguments of GemmTile but the tile size, which the dispatch below
// picks: `rows` (1..MR) pixels on as few vectors as cover `valid`.
struct TileCall {
  const float* x;
  size_t x_stride;
  const ptrdiff_t* offset;
  const int* tap;
  int taps;
  const float* w;
  int cin, panel;
  const float* bias;
  const float* residual;
  float* y;
  size_t y_stride;
  int valid;
  float min, max;
};

template <class V, int MR, int NV>
inline void TileRows(int rows, const TileCall& c) {
  if constexpr (MR > 1) {
    if (rows < MR) {
      TileRows<V, MR - 1, NV>(rows, c);
      return;
    }
  }
  GemmTile<V, MR, NV>(c.x, c.x_stride, c.offset, c.tap, c.taps, c.w, c.cin,
                      c.panel, c.bias, c.residual, c.y, c.y_stride, c.valid,
                      c.min, c.max);
}

template <class V, int MR, int NV>
inline void Tile(int rows, const TileCall& c) {
  constexpr int L = V::kLanes;
  if constexpr (NV > 1) {
    if (c.valid <= (NV - 1) * L) {
      Tile<V, MR, NV - 1>(rows, c);
      return;
    }
  }
  TileRows<V, MR, NV>(rows, c);
}

// A 1x1 convolution to one output channel (a model's last layer): a
// pixel tile would fill one lane of each vector, so the lanes hold pixels
// instead. kLanes pixels' inputs are loaded a vector of channels at a time
// and transposed, so that each vector holds one channel of every pixel.
// The same chain as GemmTile's, from the bias in input order; the pixels
// past the last whole vector take the same chain one at a time.
template <class V>
void PointwiseOneChannel(const PointwiseArgs& a, int p0, int p1) {
  using T = typename V::T;
  constexpr int L = V::kLanes;
  const T lo = V::Set1(a.min), hi = V::Set1(a.max), bias = V::Set1(a.bias[0]);
  const size_t cin = static_cast<size_t>(a.cin);
  int p = p0;
  for (; p + L <= p1; p += L) {
    const float* x = a.x + p * cin;
    T acc = bias;
    for (int c = 0; c < a.cin; c += L) {
      const int n = a.cin - c < L ? a.cin - c : L;
      const typename V::Mask mask = V::FirstLanes(n);
      T column[L];
#pragma GCC unroll 16
      for (int l = 0; l < L; ++l) {
        const float* xl = x + l * cin + c;
        column[l] = n == L ? V::Load(xl) : V::LoadMasked(xl, mask);
      }
      V::Transpose(column);
      // Unrolled, so the columns stay in registers.
#pragma GCC unroll 16
      for (int k = 0; k < L; ++k) {
        if (k < n) {
          acc = V::Fma(column[k],
                       V::Set1(a.weights[static_cast<size_t>(c + k) * a.panel]),
                       acc);
        }
      }
    }
    if (a.residual != nullptr) acc = V::Add(acc, V::Load(a.residual + p));
    V::Store(a.y + p, Clamp<V>(acc, lo, hi));
  }
  for (; p < p1; ++p) {
    const float* x = a.x + p * cin;
    float acc = a.bias[0];
    for (size_t k = 0; k < cin; ++k) {
      acc = __builtin_fmaf(x[k], a.weights[k * a.panel], acc);
    }
    if (a.residual != nullptr) acc += a.residual[p];
    a.y[p] = acc < a.min ? a.min : (acc > a.max ? a.max : acc);
  }
}

// G pairs of pixels of an output of kLanes * M + kLanes / 2 channels
// (PointwiseArgs' pair form): a pair's outputs are 2M + 1 whole vectors,
// the middle one holding the first pixel's last half vector and the second
// pixel's first, so no lane is computed for nothing. Each output is the
// same chain as GemmTile's, from the bias in input order.
template <class V, int M, int G>
inline void PairTile(const PointwiseArgs& a, const float* x,
                     const float* residual, float* y) {
  using T = typename V::T;
  constexpr int L = V::kLanes, NV = 2 * M + 1;
  const size_t cin = static_cast<size_t>(a.cin);
  const typename V::Mask second = V::LastLanes(L / 2);
  T acc[G][NV];
#pragma GCC unroll 8
  for (int v = 0; v < NV; ++v) {
    const T b = V::Load(a.pair_bias + v * L);
#pragma GCC unroll 12
    for (int g = 0; g < G; ++g) acc[g][v] = b;
  }
  for (size_t k = 0; k < cin; ++k) {
    const float* wk = a.pair_weights + k * NV * L;
    T w[NV];
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) w[v] = V::Load(wk + v * L);
#pragma GCC unroll 12
    for (int g = 0; g < G; ++g) {
      const T first = V::Set1(x[2 * g * cin + k]);
      const T next = V::Set1(x[(2 * g + 1) * cin + k]);
#pragma GCC unroll 4
      for (int v = 0; v < M; ++v) acc[g][v] = V::Fma(first, w[v], acc[g][v]);
      acc[g][M] = V::Fma(V::Blend(second, first, next), w[M], acc[g][M]);
#pragma GCC unroll 4
      for (int v = M + 1; v < NV; ++v) {
        acc[g][v] = V::Fma(next, w[v], acc[g][v]);
      }
    }
  }
  const T lo = V::Set1(a.min), hi = V::Set1(a.max);
#pragma GCC unroll 12
  for (int g = 0; g < G; ++g) {
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      const size_t at = static_cast<size_t>(g * NV + v) * L;
      T value = acc[g][v];
      if (residual != nullptr) value = V::Add(value, V::Load(residual + at));
      V::Store(y + at, Clamp<V>(value, lo, hi));
    }
  }
}

// Pixels from p0 in pairs, as many as fit before p1, in the pair form;
// returns the first pixel left (p1, or p1 - 1 for an odd count).
template <class V, int M, int G>
int PointwisePairs(const PointwiseArgs& a, int p0, int p1) {
  const size_t cin = static_cast<size_t>(a.cin);
  const size_t cout = static_cast<size_t>(a.cout);
  auto tile = [&](auto pairs, int p) {
    PairTile<V, M, decltype(pairs)::value>(
        a, a.x + p * cin,
        a.residual != nullptr ? a.residual + p * cout : nullptr,
        a.y + p * cout);
  };
  int p = p0;
  for (; p + 2 * G <= p1; p += 2 * G) tile(std::integral_constant<int, G>{}, p);
  for (; p + 2 <= p1; p += 2) tile(std::integral_constant<int, 1>{}, p);
  return p;
}

// The pair form for the output sizes it takes (M pairs of vectors around
// the middle one, G pairs of pixels filling the registers); p0 when it
// does not take this one.
template <class V>
int PointwisePairsAny(const PointwiseArgs& a, int p0, int p1) {
  if constexpr (V::kLanes == 16) {
    switch (a.cout) {
      case 8:
        return PointwisePairs<V, 0, 8>(a, p0, p1);
      case 24:
        return PointwisePairs<V, 1, 6>(a, p0, p1);
      case 40:
        return PointwisePairs<V, 2, 4>(a, p0, p1);
      case 56:
        return PointwisePairs<V, 3, 3>(a, p0, p1);
    }
  }
  return p0;
}

// Pixel blocks of MR outer, panels inner: a block's inputs stay in the
// first-level cache while the packed weights stream past.
template <class V, int MR, int NV>
void Pointwise(const PointwiseArgs& a, int p0, int p1, int n0, int n1) {
  if (a.cout == 1) {
    if (n0 < n1) PointwiseOneChannel<V>(a, p0, p1);
    return;
  }
  // The pair form computes every channel of a pixel; the pixel an odd
  // count leaves goes through the panels below.
  if (a.pair_weights != nullptr && n0 == 0 && n1 * a.panel >= a.cout) {
    p0 = PointwisePairsAny<V>(a, p0, p1);
  }
  static const ptrdiff_t kOffset[1] = {0};
  static const int kTap[1] = {0};
  for (int p = p0; p < p1; p += MR) {
    const int rows = p1 - p < MR ? p1 - p : MR;
    for (int n = n0; n < n1; ++n) {
      const int first = n * a.panel;
      const size_t out = static_cast<size_t>(p) * a.cout + first;
      const TileCall c = {a.x + static_cast<size_t>(p) * a.cin,
                          static_cast<size_t>(a.cin),
                          kOffset,
                          kTap,
                          1,
                          a.weights + static_cast<size_t>(n) * a.cin * a.panel,
                          a.cin,
                          a.panel,
                          a.bias + first,
                          a.residual != nullptr ? a.residual + out : nullptr,
                          a.y + out,
                          static_cast<size_t>(a.cout),
                          a.cout - first < a.panel ? a.cout - first : a.panel,
                          a.min,
                          a.max};
      Tile<V, MR, NV>(rows, c);
    }
  }
}

// Output rows [r0, r1) and panels [n0, n1) of a k x k convolution: runs of
// MR pixels whose windows lie inside the input share one tap list; pixels
// near the left and right borders go one at a time with their own.
template <class V, int MR, int NV>
void Conv(const ConvArgs& a, int r0, int r1, int n0, int n1) {
  const int k = a.kernel, s = a.stride, cin = a.cin;
  int ox_lo = (a.pad_left + s - 1) / s;
  int ox_hi =
      a.in_w - k + a.pad_left >= 0 ? (a.in_w - k + a.pad_left) / s + 1 : 0;
  if (ox_hi > a.out_w) ox_hi = a.out_w;
  if (ox_lo > ox_hi) ox_lo = ox_hi;
  const size_t taps_size = static_cast<size_t>(k) * k * cin * a.panel;
  ptrdiff_t offset[kMaxConvTaps];
  int tap[kMaxConvTaps];
  for (int r = r0; r < r1; ++r) {
    const int b = r / a.out_h, oy = r % a.out_h;
    const int iy0 = oy * s - a.pad_top;
    const int ky0 = iy0 < 0 ? -iy0 : 0;
    const int ky1 = a.in_h - iy0 < k ? a.in_h - iy0 : k;
    const float* image = a.x + static_cast<size_t>(b) * a.in_h * a.in_w * cin;
    float* y_row = a.y + static_cast<size_t>(r) * a.out_w * a.cout;
    // Taps of a pixel whose window starts at column ix0, relative to the
    // input at (iy0, ix0).
    auto list_taps = [&](int ix0) {
      const int kx0 = ix0 < 0 ? -ix0 : 0;
      const int kx1 = a.in_w - ix0 < k ? a.in_w - ix0 : k;
      int taps = 0;
      for (int ky = ky0; ky < ky1; ++ky) {
        for (int kx = kx0; kx < kx1; ++kx) {
          offset[taps] =
              (static_cast<ptrdiff_t>(iy0 + ky) * a.in_w + ix0 + kx) * cin;
          tap[taps++] = ky * k + kx;
        }
      }
      return taps;
    };
    auto run = [&](int ox, int rows, int taps) {
      for (int n = n0; n < n1; ++n) {
        const int first = n * a.panel;
        const TileCall c = {image,
                            static_cast<size_t>(s) * cin,
                            offset,
                            tap,
                            taps,
                            a.weights + n * taps_size,
                            cin,
                            a.panel,
                            a.bias + first,
                            nullptr,
                            y_row + static_cast<size_t>(ox) * a.cout + first,
                            static_cast<size_t>(a.cout),
                            a.cout - first < a.panel ? a.cout - first : a.panel,
                            a.min,
                            a.max};
        Tile<V, MR, NV>(rows, c);
      }
    };
    for (int ox = 0; ox < a.out_w; ++ox) {
      if (ox == ox_lo && ox_lo < ox_hi) {
        const int taps = list_taps(ox_lo * s - a.pad_left);
        for (; ox < ox_hi; ox += MR) {
          const int rows = ox_hi - ox < MR ? ox_hi - ox : MR;
          // The tap offsets are relative to the run's first pixel.
          const ptrdiff_t shift = static_cast<ptrdiff_t>(ox - ox_lo) * s * cin;
          for (int t = 0; t < taps; ++t) offset[t] += shift;
          run(ox, rows, taps);
          for (int t = 0; t < taps; ++t) offset[t] -= shift;
        }
        ox = ox_hi - 1;
        continue;
      }
      run(ox, 1, list_taps(ox * s - a.pad_left));
    }
  }
}

// TILE output pixels of one row, one vector of channels, whose windows
// start at input column ix0; input rows [ky0, ky1) of the window exist
// (iy0 is the window's first). Unless CHECKED, every column the windows
// cover exists; CHECKED tiles (near the left and right borders) read the
// columns outside the input as zeros. `w` holds the K * K weight vectors
// of these channels, which the caller keeps across the row.
template <class V, int K, int S, int TILE, bool CHECKED>
inline void DepthwiseTile(const DepthwiseArgs& a, const typename V::T* w,
                          typename V::T bias, const float* image, int iy0,
                          int ky0, int ky1, int ix0, float* y, bool full,
                          typename V::Mask mask, typename V::T lo,
                          typename V::T hi) {
  using T = typename V::T;
  const int c_count = a.channels;
  const size_t row_stride = static_cast<size_t>(a.in_w) * c_count;
  T acc[TILE];
#pragma GCC unroll 8
  for (int t = 0; t < TILE; ++t) acc[t] = bias;
#pragma GCC unroll 5
  for (int ky = 0; ky < K; ++ky) {
    if (ky < ky0 || ky >= ky1) continue;
    const float* row = image + (iy0 + ky) * row_stride;
    // Each input column of the row is loaded once and serves every output
    // of the tile whose window covers it.
    constexpr int kColumns = (TILE - 1) * S + K;
    T column[kColumns];
#pragma GCC unroll 24
    for (int i = 0; i < kColumns; ++i) {
      const int ix = ix0 + i;
      if (CHECKED && (ix < 0 || ix >= a.in_w)) {
        column[i] = V::Set1(0.0f);
        continue;
      }
      const float* p = row + static_cast<ptrdiff_t>(ix) * c_count;
      column[i] = full ? V::Load(p) : V::LoadMasked(p, mask);
    }
#pragma GCC unroll 5
    for (int kx = 0; kx < K; ++kx) {
#pragma GCC unroll 8
      for (int t = 0; t < TILE; ++t) {
        acc[t] = V::Fma(column[t * S + kx], w[ky * K + kx], acc[t]);
      }
    }
  }
#pragma GCC unroll 8
  for (int t = 0; t < TILE; ++t) {
    float* out = y + static_cast<size_t>(t) * c_count;
    if (full) {
      V::Store(out, Clamp<V>(acc[t], lo, hi));
    } else {
      V::StoreMasked(out, mask, Clamp<V>(acc[t], lo, hi));
    }
  }
}

// Rows of a K x K depthwise convolution, one vector of channels at a time
// across the whole row, so that its weight vectors are loaded once per row
// and vector (into registers for 3x3) instead of once per tile: rows of 8
// or 16 pixels are otherwise bound by reloading them. Tiles of 8 pixels (4
// at stride 2, whose columns would not fit the registers beside the
// weights), then 4, 2 and 1 near the row's end.
template <class V, int K, int S>
void DepthwiseRows(const DepthwiseArgs& a, int r0, int r1) {
  using T = typename V::T;
  constexpr int L = V::kLanes, TILE = S == 1 ? 8 : 4;
  const int c_count = a.channels, cp = a.channels_padded;
  int ox_lo = (a.pad_left + S - 1) / S;
  int ox_hi =
      a.in_w - K + a.pad_left >= 0 ? (a.in_w - K + a.pad_left) / S + 1 : 0;
  if (ox_hi > a.out_w) ox_hi = a.out_w;
  if (ox_lo > ox_hi) ox_lo = ox_hi;
  const T lo = V::Set1(a.min), hi = V::Set1(a.max);
  for (int r = r0; r < r1; ++r) {
    const int n = r / a.out_h, oy = r % a.out_h;
    const int iy0 = oy * S - a.pad_top;
    const int ky0 = iy0 < 0 ? -iy0 : 0;
    const int ky1 = a.in_h - iy0 < K ? a.in_h - iy0 : K;
    const float* image =
        a.x + static_cast<size_t>(n) * a.in_h * a.in_w * c_count;
    float* y_row = a.y + static_cast<size_t>(r) * a.out_w * c_count;
    for (int c = 0; c < c_count; c += L) {
      const bool full = c + L <= c_count;
      const typename V::Mask mask = V::FirstLanes(c_count - c);
      T w[K * K];
#pragma GCC unroll 25
      for (int t = 0; t < K * K; ++t) w[t] = V::Load(a.weights + t * cp + c);
      const T bias = V::Load(a.bias + c);
      const float* in = image + c;
      float* y = y_row + c;
      auto at = [&](int ox) { return y + static_cast<size_t>(ox) * c_count; };
      auto ix = [&](int ox) { return ox * S - a.pad_left; };
      int ox = 0;
      for (; ox < ox_lo; ++ox) {
        DepthwiseTile<V, K, S, 1, true>(a, w, bias, in, iy0, ky0, ky1, ix(ox),
                                        at(ox), full, mask, lo, hi);
      }
      for (; ox + TILE <= ox_hi; ox += TILE) {
        DepthwiseTile<V, K, S, TILE, false>(a, w, bias, in, iy0, ky0, ky1,
                                            ix(ox), at(ox), full, mask, lo, hi);
      }
      if constexpr (TILE > 4) {
        if (ox + 4 <= ox_hi) {
          DepthwiseTile<V, K, S, 4, false>(a, w, bias, in, iy0, ky0, ky1,
                                           ix(ox), at(ox), full, mask, lo, hi);
          ox += 4;
        }
      }
      if (ox + 2 <= ox_hi) {
        DepthwiseTile<V, K, S, 2, false>(a, w, bias, in, iy0, ky0, ky1, ix(ox),
                                         at(ox), full, mask, lo, hi);
        ox += 2;
      }
      for (; ox < a.out_w; ++ox) {
        DepthwiseTile<V, K, S, 1, true>(a, w, bias, in, iy0, ky0, ky1, ix(ox),
                                        at(ox), full, mask, lo, hi);
      }
    }
  }
}

template <class V>
void Depthwise(const DepthwiseArgs& a, int r0, int r1) {
  if (a.kernel == 3 && a.stride == 1) return DepthwiseRows<V, 3, 1>(a, r0, r1);
  if (a.kernel == 3 && a.stride == 2) return DepthwiseRows<V, 3, 2>(a, r0, r1);
  if (a.kernel == 5 && a.stride == 1) return DepthwiseRows<V, 5, 1>(a, r0, r1);
  if (a.kernel == 5 && a.stride == 2) return DepthwiseRows<V, 5, 2>(a, r0, r1);
}

// Channels vector by vector; images of fewer channels than half a vector
// one value at a time along the row instead.
template <class V>
void Resize(const ResizeArgs& a, int r0, int r1) {
  using T = typename V::T;
  constexpr int L = V::kLanes;
  const int c = a.channels;
  for (int r = r0; r < r1; ++r) {
    const int b = r / a.out_h, oy = r % a.out_h;
    const ResizeTap ty = a.rows[oy];
    const float* lo =
        a.x + (static_cast<size_t>(b) * a.in_h + ty.lo) * a.in_w * c;
    const float* hi =
        a.x + (static_cast<size_t>(b) * a.in_h + ty.hi) * a.in_w * c;
    const size_t out = static_cast<size_t>(r) * a.out_w * c;
    float* y = a.y + out;
    const float* res = a.residual != nullptr ? a.residual + out : nullptr;
    if (c == 1) {
      const T wy = V::Set1(ty.weight);
      int ox = 0;
      for (; ox + L <= a.out_w; ox += L) {
        const T wx = V::Load(a.col_weight + ox);
        T tl, tr, bl, br;
        const int first = a.col_lo[ox];
        if (a.cols_ascending && a.col_hi[ox + L - 1] - first < L) {
          // Every tap lies in one vector's span of each input row (an
          // upscale): load it once and pick the taps from it, which costs
          // far less than gathering them.
          const int n = a.in_w - first;
          const T lo_span = n >= L
                                ? V::Load(lo + first)
                                : V::LoadMasked(lo + first, V::FirstLanes(n));
          const T hi_span = n >= L
                                ? V::Load(hi + first)
                                : V::LoadMasked(hi + first, V::FirstLanes(n));
          tl = V::Permute(lo_span, a.col_lo + ox, first);
          tr = V::Permute(lo_span, a.col_hi + ox, first);
          bl = V::Permute(hi_span, a.col_lo + ox, first);
          br = V::Permute(hi_span, a.col_hi + ox, first);
        } else {
          tl = V::Gather(lo, a.col_lo + ox);
          tr = V::Gather(lo, a.col_hi + ox);
          bl = V::Gather(hi, a.col_lo + ox);
          br = V::Gather(hi, a.col_hi + ox);
        }
        const T top = V::Fma(V::Sub(tr, tl), wx, tl);
        const T bottom = V::Fma(V::Sub(br, bl), wx, bl);
        T v = V::Fma(V::Sub(bottom, top), wy, top);
        if (res != nullptr) v = V::Add(v, V::Load(res + ox));
        V::Store(y + ox, v);
      }
      for (; ox < a.out_w; ++ox) {
        const ResizeTap tx = a.cols[ox];
        const float top = lo[tx.lo] + (lo[tx.hi] - lo[tx.lo]) * tx.weight;
        const float bottom = hi[tx.lo] + (hi[tx.hi] - hi[tx.lo]) * tx.weight;
        float v = top + (bottom - top) * ty.weight;
        if (res != nullptr) v += res[ox];
        y[ox] = v;
      }
      continue;
    }
    if (2 * c < L) {
      for (int ox = 0; ox < a.out_w; ++ox) {
        const ResizeTap tx = a.cols[ox];
        for (int k = 0; k < c; ++k) {
          const float tl = lo[tx.lo * c + k], tr = lo[tx.hi * c + k];
          const float bl = hi[tx.lo * c + k], br = hi[tx.hi * c + k];
          const float top = tl + (tr - tl) * tx.weight;
          const float bottom = bl + (br - bl) * tx.weight;
          float v = top + (bottom - top) * ty.weight;
          if (res != nullptr) v += res[ox * c + k];
          y[ox * c + k] = v;
        }
      }
      continue;
    }
    const T wy = V::Set1(ty.weight);
    for (int ox = 0; ox < a.out_w; ++ox) {
      const ResizeTap tx = a.cols[ox];
      const T wx = V::Set1(tx.weight);
      const float* tl = lo + static_cast<size_t>(tx.lo) * c;
      const float* tr = lo + static_cast<size_t>(tx.hi) * c;
      const float* bl = hi + static_cast<size_t>(tx.lo) * c;
      const float* br = hi + static_cast<size_t>(tx.hi) * c;
      float* yo = y + static_cast<size_t>(ox) * c;
      const float* ro =
          res != nullptr ? res + static_cast<size_t>(ox) * c : nullptr;
      for (int k = 0; k < c; k += L) {
        const bool full = k + L <= c;
        const typename V::Mask m = V::FirstLanes(c - k);
        auto load = [&](const float* p) {
          return full ? V::Load(p + k) : V::LoadMasked(p + k, m);
        };
        const T t0 = load(tl), b0 = load(bl);
        const T top = V::Fma(V::Sub(load(tr), t0), wx, t0);
        const T bottom = V::Fma(V::Sub(load(br), b0), wx, b0);
        T v = V::Fma(V::Sub(bottom, top), wy, top);
        if (ro != nullptr) v = V::Add(v, load(ro));
        if (full) {
          V::Store(yo + k, v);
        } else {
          V::StoreMasked(yo + k, m, v);
        }
      }
    }
  }
}

}  // namespace tflite::gpu::simd

#endif  // VELMORA_TFLITE_DELEGATES_GPU_SIMD_KERNELS_H_
