// AVERAGE_POOL_2D and MAX_POOL_2D over x [N, H, W, C], window and strides
// from the options, SAME or VALID padding, then the fused activation. The
// average divides by the number of window positions inside the input
// (padding is not counted); the maximum ignores padding.
#include <algorithm>
#include <limits>

#include "platform/status_macros.h"
#include "tflite/kernels/kernel_util.h"
#include "tflite/kernels/kernels.h"

namespace tflite::kernels {
namespace {

// Input sizes plus the output size and padding of each spatial axis. Prepare fills it, and Invoke
// takes its loop bounds and offsets from it.
struct Geometry {
  int n, h, w, c;
  AxisPadding py, px;
};

absl::Status Prepare(const OpContext& ctx, Geometry* g) {
  VELMORA_RETURN_IF_ERROR(ExpectInputCount(ctx, 1, 1));
  VELMORA_RETURN_IF_ERROR(ExpectOutputCount(ctx, 1));
  VELMORA_RETURN_IF_ERROR(ExpectFloatInput(ctx, 0));
  VELMORA_RETURN_IF_ERROR(ExpectRank(ctx, 0, 4));
  const Pool2DParams& p = ParamsOf<Pool2DParams>(ctx);
  VELMORA_RETURN_IF_ERROR(CheckActivation(p.activation));
  const TfLiteTensor* x = ctx.input(0);
  g->n = Dim(x, 0);
  g->h = Dim(x, 1);
  g->w = Dim(x, 2);
  g->c = Dim(x, 3);
  VELMORA_ASSIGN_OR_RETURN(
      AxisPadding py,
      ComputePadding(p.padding, g->h, p.filter_h, p.stride_h, 1));
  VELMORA_ASSIGN_OR_RETURN(
      AxisPadding px,
      ComputePadding(p.padding, g->w, p.filter_w, p.stride_w, 1));
  g->py = py;
  g->px = px;
  // The braced list is a temporary that lives until the call returns, which is long enough because
  // ExpectOutputShape only reads the span during the call.
  return ExpectOutputShape(ctx, 0, {g->n, py.output, px.output, g->c});
}

// Adapts Prepare to the signature a registration takes. The geometry is dropped, since Invoke
// computes it again and no state passes between the two.
absl::Status PrepareEntry(const OpContext& ctx) {
  Geometry g;
  return Prepare(ctx, &g);
}

template <bool kMax>
absl::Status Invoke(const OpContext& ctx) {
  Geometry g;
  VELMORA_RETURN_IF_ERROR(Prepare(ctx, &g));
  const Pool2DParams& p = ParamsOf<Pool2DParams>(ctx);
  const float* x = ctx.input(0)->data.f;
  float* out = ctx.output(0)->data.f;
  for (int n = 0; n < g.n; ++n) {
    for (int oy = 0; oy < g.py.output; ++oy) {
      // Clips the window to the input, with y1 exclusive. For height 5, filter 3, stride 2 and
      // SAME padding, before is 1: the first window starts at -1 and covers rows 0 and 1, the last
      // starts at 3 and covers rows 3 and 4.
      const int y0 = std::max(oy * p.stride_h - g.py.before, 0);
      const int y1 = std::min(oy * p.stride_h - g.py.before + p.filter_h, g.h);
      for (int ox = 0; ox < g.px.output; ++ox) {
        const int x0 = std::max(ox * p.stride_w - g.px.before, 0);
        const int x1 =
            std::min(ox * p.stride_w - g.px.before + p.filter_w, g.w);
        // Start of the C output channels at (n, oy, ox). The 64-bit n widens the whole product, as
        // it does for the input index below.
        float* o =
            out + ((int64_t{n} * g.py.output + oy) * g.px.output + ox) * g.c;
        for (int c = 0; c < g.c; ++c) {
          // Starting the maximum at minus infinity rather than 0 lets a window of purely negative
          // values return its true maximum.
          float acc = kMax ? -std::numeric_limits<float>::infinity() : 0.0f;
          for (int y = y0; y < y1; ++y) {
            for (int xx = x0; xx < x1; ++xx) {
              const float v = x[((int64_t{n} * g.h + y) * g.w + xx) * g.c + c];
              acc = kMax ? std::max(acc, v) : acc + v;
            }
          }
          // Only positions inside the input count, so a 3x3 window at a corner with 2x2 positions
          // inside divides by 4, not 9.
          const int count = (y1 - y0) * (x1 - x0);
          if (!kMax) acc = count > 0 ? acc / static_cast<float>(count) : 0.0f;
          // Applied to the finished average or maximum, not to the single inputs, where clamping
          // would change the average.
          o[c] = Activate(acc, p.activation);
        }
      }
    }
  }
  return absl::OkStatus();
}

}  // namespace
}  // namespace tflite::kernels

namespace tflite::ops::builtin {

const TfLiteRegistration* Register_AVERAGE_POOL_2D() {
  static const TfLiteRegistration r{kernels::PrepareEntry,
                                    kernels::Invoke<false>};
  return &r;
}

const TfLiteRegistration* Register_MAX_POOL_2D() {
  static const TfLiteRegistration r{kernels::PrepareEntry,
                                    kernels::Invoke<true>};
  return &r;
}

}  // namespace tflite::ops::builtin
