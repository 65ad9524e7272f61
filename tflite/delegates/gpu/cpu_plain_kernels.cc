// The plain forms of the kernels declared in cpu_kernel_args.h: the same
// arithmetic as the vector forms (one multiply-add chain per output, from
// the bias, in input order; then the residual; then the clamp), one value
// at a time. They are what the vector forms are tested against, and what
// runs on a CPU without AVX2 when asked for.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "tflite/delegates/gpu/cpu_kernel_args.h"

namespace tflite::gpu {
namespace {

// A NaN passes through unchanged, because both comparisons with it are false and std::max and
// std::min then return their first argument. Swapping the arguments would change that.
float Clamp(float v, float lo, float hi) {
  return std::min(std::max(v, lo), hi);
}

}  // namespace

// Computes pixels [p0, p1) for the output-channel panels [n0, n1), so disjoint ranges write
// disjoint outputs. Pixels are numbered straight through the tensor, with no separate batch index.
void PointwisePlain(const PointwiseArgs& a, int p0, int p1, int n0, int n1) {
  for (int p = p0; p < p1; ++p) {
    const float* x = a.x + static_cast<size_t>(p) * a.cin;
    // The last panel may be partly filled, hence the cap at cout: with 20 outputs and panels of
    // 16, panel 1 covers only outputs 16 to 19.
    for (int o = n0 * a.panel; o < std::min(n1 * a.panel, a.cout); ++o) {
      const int n = o / a.panel, j = o % a.panel;
      // Within a panel, the weights of all its lanes for one input sit together, so one output's
      // weights are a.panel apart. With panel 8 and cin 3, output 10 is lane 2 of panel 1 and
      // reads weights 26, 34 and 42.
      const float* w = a.weights + static_cast<size_t>(n) * a.cin * a.panel + j;
      float acc = a.bias[o];
      for (int i = 0; i < a.cin; ++i) {
        // std::fma rounds once per step; a separate multiply and add could differ in the last
        // bits.
        acc = std::fma(x[i], w[static_cast<size_t>(i) * a.panel], acc);
      }
      const size_t at = static_cast<size_t>(p) * a.cout + o;
      if (a.residual != nullptr) acc += a.residual[at];
      a.y[at] = Clamp(acc, a.min, a.max);
    }
  }
}

void ConvPlain(const ConvArgs& a, int r0, int r1, int n0, int n1) {
  const int k = a.kernel;
  for (int r = r0; r < r1; ++r) {
    // Rows count through the whole batch: with out_h 4, row 6 is row 2 of image 1.
    const int b = r / a.out_h, oy = r % a.out_h;
    for (int ox = 0; ox < a.out_w; ++ox) {
      for (int o = n0 * a.panel; o < std::min(n1 * a.panel, a.cout); ++o) {
        const int n = o / a.panel, j = o % a.panel;
        float acc = a.bias[o];
        for (int ky = 0; ky < k; ++ky) {
          const int iy = oy * a.stride - a.pad_top + ky;
          // Taps that fall in the padding are skipped, which gives the sum that zero padding would
          // without reading outside the image.
          if (iy < 0 || iy >= a.in_h) continue;
          for (int kx = 0; kx < k; ++kx) {
            const int ix = ox * a.stride - a.pad_left + kx;
            if (ix < 0 || ix >= a.in_w) continue;
            const float* x =
                a.x +
                ((static_cast<size_t>(b) * a.in_h + iy) * a.in_w + ix) * a.cin;
            // Weights are ordered by panel, kernel row, kernel column, input channel and then
            // lane, so the kernel position is resolved before the stride over inputs below.
            const float* w = a.weights +
                             (static_cast<size_t>(n) * k * k + ky * k + kx) *
                                 a.cin * a.panel +
                             j;
            for (int i = 0; i < a.cin; ++i) {
              acc = std::fma(x[i], w[static_cast<size_t>(i) * a.panel], acc);
            }
          }
        }
        a.y[(static_cast<size_t>(r) * a.out_w + ox) * a.cout + o] =
            Clamp(acc, a.min, a.max);
      }
    }
  }
}

void ResizePlain(const ResizeArgs& a, int r0, int r1) {
  const int c = a.channels;
  for (int r = r0; r < r1; ++r) {
    const int b = r / a.out_h, oy = r % a.out_h;
    // Each tap names two source rows or columns and the weight of the second, so no coordinates
    // are computed here.
    const ResizeTap ty = a.rows[oy];
    const float* lo =
        a.x + (static_cast<size_t>(b) * a.in_h + ty.lo) * a.in_w * c;
    const float* hi =
        a.x + (static_cast<size_t>(b) * a.in_h + ty.hi) * a.in_w * c;
    const size_t out = static_cast<size_t>(r) * a.out_w * c;
    for (int ox = 0; ox < a.out_w; ++ox) {
      const ResizeTap tx = a.cols[ox];
      for (int k = 0; k < c; ++k) {
        const float tl = lo[tx.lo * c + k], tr = lo[tx.hi * c + k];
        const float bl = hi[tx.lo * c + k], br = hi[tx.hi * c + k];
        // Blends along x on both source rows, then along y. With tl 2, tr 6 and x weight 0.25, top
        // is 3; if bottom is 7 and the y weight 0.5, the result is 5.
        const float top = tl + (tr - tl) * tx.weight;
        const float bottom = bl + (br - bl) * tx.weight;
        float v = top + (bottom - top) * ty.weight;
        const size_t at = out + static_cast<size_t>(ox) * c + k;
        if (a.residual != nullptr) v += a.residual[at];
        a.y[at] = v;
      }
    }
  }
}

void DepthwisePlain(const DepthwiseArgs& a, int r0, int r1) {
  const int k = a.kernel, c_count = a.channels;
  for (int r = r0; r < r1; ++r) {
    const int n = r / a.out_h, oy = r % a.out_h;
    for (int ox = 0; ox < a.out_w; ++ox) {
      float* y = a.y + (static_cast<size_t>(r) * a.out_w + ox) * c_count;
      for (int c = 0; c < c_count; ++c) {
        float acc = a.bias[c];
        for (int ky = 0; ky < k; ++ky) {
          const int iy = oy * a.stride - a.pad_top + ky;
          if (iy < 0 || iy >= a.in_h) continue;
          for (int kx = 0; kx < k; ++kx) {
            const int ix = ox * a.stride - a.pad_left + kx;
            if (ix < 0 || ix >= a.in_w) continue;
            // Activations are packed by the true channel count while each kernel position's
            // weights take channels_padded entries. With 20 channels padded to 24, channel 3 of
            // the second position is weight 27, not 23.
            const size_t at =
                ((static_cast<size_t>(n) * a.in_h + iy) * a.in_w + ix) *
                    c_count +
                c;
            acc = std::fma(
                a.x[at], a.weights[(ky * k + kx) * a.channels_padded + c], acc);
          }
        }
        y[c] = Clamp(acc, a.min, a.max);
      }
    }
  }
}

}  // namespace tflite::gpu
