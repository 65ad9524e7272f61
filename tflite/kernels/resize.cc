// RESIZE_BILINEAR and RESIZE_NEAREST_NEIGHBOR of x [N, H, W, C] to the size
// (OH, OW) held by input 1 (constant int32 [2]).
//
// Scale per axis: in / out, or (in - 1) / (out - 1) with align_corners when
// out > 1. Bilinear: src = (dst + 0.5) * scale - 0.5 with half_pixel_centers,
// else dst * scale; lo = max(floor(src), 0), hi = min(ceil(src), in - 1),
// weight src - lo. Nearest: src = floor((dst + offset) * scale), or rounded
// with align_corners, offset 0.5 with half_pixel_centers, clamped to
// [0, in - 1]. align_corners and half_pixel_centers together are refused.
#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/status_macros.h"
#include "tflite/kernels/bilinear_taps.h"
#include "tflite/kernels/kernel_util.h"
#include "tflite/kernels/kernels.h"

namespace tflite::kernels {
namespace {

// Registered as the prepare step of both operators and run again at the start of each invoke, so
// the kernels read sizes and data only after these checks have passed. The last check ties the
// output tensor to the batch and channels of x and to the requested size. That is why the invoke
// functions can take OH and OW from the output's shape instead of reading input 1 again.
absl::Status Prepare(const OpContext& ctx) {
  VELMORA_RETURN_IF_ERROR(ExpectInputCount(ctx, 2, 2));
  VELMORA_RETURN_IF_ERROR(ExpectOutputCount(ctx, 1));
  VELMORA_RETURN_IF_ERROR(ExpectFloatInput(ctx, 0));
  VELMORA_RETURN_IF_ERROR(ExpectRank(ctx, 0, 4));
  VELMORA_RETURN_IF_ERROR(ExpectConstIntInput(ctx, 1));
  const ResizeParams& p = ParamsOf<ResizeParams>(ctx);
  if (p.align_corners && p.half_pixel_centers) {
    return absl::InvalidArgumentError(
        "align_corners and half_pixel_centers cannot both be set");
  }
  const TfLiteTensor* size = ctx.input(1);
  if (NumElements(size) != 2) {
    return absl::InvalidArgumentError("the size must hold 2 values");
  }
  const int oh = size->data.i32[0];
  const int ow = size->data.i32[1];
  if (!(oh > 0 && ow > 0)) {
    return absl::InvalidArgumentError(
        absl::StrCat("the size ", oh, "x", ow, " must be positive"));
  }
  const TfLiteTensor* x = ctx.input(0);
  return ExpectOutputShape(ctx, 0, {Dim(x, 0), oh, ow, Dim(x, 3)});
}

// With align_corners the last output position lands on the last input position: in = 4, out = 7
// gives 3 / 6 = 0.5, and position 6 maps to 3. One output position would make that divisor zero,
// so out == 1 takes the plain ratio instead.
float Scale(int in, int out, bool align_corners) {
  if (align_corners && out > 1) {
    return static_cast<float>(in - 1) / static_cast<float>(out - 1);
  }
  return static_cast<float>(in) / static_cast<float>(out);
}

// Works out the taps of each axis once, before the pixel loops, since every row shares the same
// column taps and every batch the same row taps.
absl::Status InvokeBilinear(const OpContext& ctx) {
  VELMORA_RETURN_IF_ERROR(Prepare(ctx));
  const ResizeParams& p = ParamsOf<ResizeParams>(ctx);
  const TfLiteTensor* x = ctx.input(0);
  const int n = Dim(x, 0), h = Dim(x, 1), w = Dim(x, 2), c = Dim(x, 3);
  const int oh = Dim(ctx.output(0), 1), ow = Dim(ctx.output(0), 2);
  const std::vector<BilinearTap> ys =
      BilinearTaps(h, oh, p.align_corners, p.half_pixel_centers);
  const std::vector<BilinearTap> xs =
      BilinearTaps(w, ow, p.align_corners, p.half_pixel_centers);
  const float* in = x->data.f;
  float* out = ctx.output(0)->data.f;
  for (int b = 0; b < n; ++b) {
    for (int oy = 0; oy < oh; ++oy) {
      const BilinearTap& ty = ys[oy];
      // lo and hi are row numbers within one image, so the batch's first row is added to them.
      // Widening b to 64 bits first makes the whole product 64-bit; in int it could overflow on a
      // large tensor.
      const float* row_lo = in + (int64_t{b} * h + ty.lo) * w * c;
      const float* row_hi = in + (int64_t{b} * h + ty.hi) * w * c;
      for (int ox = 0; ox < ow; ++ox) {
        const BilinearTap& tx = xs[ox];
        float* o = out + ((int64_t{b} * oh + oy) * ow + ox) * c;
        for (int k = 0; k < c; ++k) {
          const float tl = row_lo[int64_t{tx.lo} * c + k];
          const float tr = row_lo[int64_t{tx.hi} * c + k];
          const float bl = row_hi[int64_t{tx.lo} * c + k];
          const float br = row_hi[int64_t{tx.hi} * c + k];
          // Blends along the width in both rows, then along the height. With tl = 0, tr = 4, bl =
          // 8, br = 12, an x weight of 0.25 and a y weight of 0.5, top is 1, bottom is 9 and the
          // result is 5.
          const float top = tl + (tr - tl) * tx.weight;
          const float bottom = bl + (br - bl) * tx.weight;
          o[k] = top + (bottom - top) * ty.weight;
        }
      }
    }
  }
  return absl::OkStatus();
}

// The nearest-neighbour counterpart of BilinearTaps: one input index for each output position
// along one axis.
std::vector<int> NearestIndices(int in, int out, const ResizeParams& p) {
  const float scale = Scale(in, out, p.align_corners);
  const float offset = p.half_pixel_centers ? 0.5f : 0.0f;
  std::vector<int> indices(out);
  for (int d = 0; d < out; ++d) {
    // For in = 4 and out = 2 the scale is 2, so position 1 reads index 2, or index 3 with the
    // half-pixel offset. With align_corners, in = 4 and out = 3 give a scale of 1.5, and position
    // 1 rounds from 1.5 up to 2.
    const float src = (static_cast<float>(d) + offset) * scale;
    const int i =
        static_cast<int>(p.align_corners ? std::round(src) : std::floor(src));
    // Exact arithmetic would already stay in range; the clamp covers float rounding that could
    // carry src up to in.
    indices[d] = std::min(std::max(i, 0), in - 1);
  }
  return indices;
}

absl::Status InvokeNearest(const OpContext& ctx) {
  VELMORA_RETURN_IF_ERROR(Prepare(ctx));
  const ResizeParams& p = ParamsOf<ResizeParams>(ctx);
  const TfLiteTensor* x = ctx.input(0);
  const int n = Dim(x, 0), h = Dim(x, 1), w = Dim(x, 2), c = Dim(x, 3);
  const int oh = Dim(ctx.output(0), 1), ow = Dim(ctx.output(0), 2);
  const std::vector<int> ys = NearestIndices(h, oh, p);
  const std::vector<int> xs = NearestIndices(w, ow, p);
  const float* in = x->data.f;
  float* out = ctx.output(0)->data.f;
  for (int b = 0; b < n; ++b) {
    for (int oy = 0; oy < oh; ++oy) {
      for (int ox = 0; ox < ow; ++ox) {
        // A pixel's channels lie next to each other, so one copy of c floats moves the whole
        // pixel.
        const float* src = in + ((int64_t{b} * h + ys[oy]) * w + xs[ox]) * c;
        float* o = out + ((int64_t{b} * oh + oy) * ow + ox) * c;
        std::copy(src, src + c, o);
      }
    }
  }
  return absl::OkStatus();
}

}  // namespace

// Has external linkage, unlike the helpers above. Each tap names the two input positions to blend
// and the share of the second one.
std::vector<BilinearTap> BilinearTaps(int in, int out, bool align_corners,
                                      bool half_pixel_centers) {
  const float scale = Scale(in, out, align_corners);
  std::vector<BilinearTap> taps(out);
  for (int d = 0; d < out; ++d) {
    // For in = 2 and out = 4 with half-pixel centres the scale is 0.5 and src runs -0.25, 0.25,
    // 0.75, 1.25, so it can leave the input at both ends.
    const float src = half_pixel_centers
                          ? (static_cast<float>(d) + 0.5f) * scale - 0.5f
                          : static_cast<float>(d) * scale;
    const int lo = std::max(static_cast<int>(std::floor(src)), 0);
    const int hi = std::min(static_cast<int>(std::ceil(src)), in - 1);
    // The weight can fall outside the usual range at an edge: src = -0.25 gives lo = hi = 0 and
    // weight -0.25. This does no harm, because both taps then read the same value and their
    // difference, which the weight multiplies, is zero.
    taps[d] = {std::min(lo, in - 1), hi, src - static_cast<float>(lo)};
  }
  return taps;
}

}  // namespace tflite::kernels

namespace tflite::ops::builtin {

// The static local is built once, on the first call, and lasts until the program ends, so callers
// can keep the pointer without owning it.
const TfLiteRegistration* Register_RESIZE_BILINEAR() {
  static const TfLiteRegistration r{kernels::Prepare, kernels::InvokeBilinear};
  return &r;
}

const TfLiteRegistration* Register_RESIZE_NEAREST_NEIGHBOR() {
  static const TfLiteRegistration r{kernels::Prepare, kernels::InvokeNearest};
  return &r;
}

}  // namespace tflite::ops::builtin
