// TRANSPOSE_CONV: inputs 0 output_shape (constant int32 [4]), 1 weights
// [Cout, KH, KW, Cin], 2 x [N, H, W, Cin], 3 bias [Cout] (optional). Each
// input pixel (y, x) adds x * weights into the output window whose top-left
// is (y * s - pad_top, x * s - pad_left); the padding is that of a forward
// convolution from the output back to the input. Output positions no window
// reaches keep the bias. The fused activation comes last.
#include "platform/status_macros.h"
#include "tflite/kernels/kernel_util.h"
#include "tflite/kernels/kernels.h"

namespace tflite::kernels {
namespace {

// Sizes and paddings that Prepare derives from the tensors, handed to Invoke so that its loops use
// exactly the values that were checked.
struct Geometry {
  int n, h, w, cin, kh, kw, cout, oh, ow;
  AxisPadding py, px;
};

// Fills g while it checks, so after an error g may be only partly set and must not be used.
absl::Status Prepare(const OpContext& ctx, Geometry* g) {
  VELMORA_RETURN_IF_ERROR(ExpectInputCount(ctx, 3, 4));
  VELMORA_RETURN_IF_ERROR(ExpectOutputCount(ctx, 1));
  VELMORA_RETURN_IF_ERROR(ExpectConstIntInput(ctx, 0));
  VELMORA_RETURN_IF_ERROR(ExpectFloatInput(ctx, 1));
  VELMORA_RETURN_IF_ERROR(ExpectFloatInput(ctx, 2));
  VELMORA_RETURN_IF_ERROR(ExpectRank(ctx, 1, 4));
  VELMORA_RETURN_IF_ERROR(ExpectRank(ctx, 2, 4));
  const TransposeConvParams& p = ParamsOf<TransposeConvParams>(ctx);
  VELMORA_RETURN_IF_ERROR(CheckActivation(p.activation));
  const TfLiteTensor* shape = ctx.input(0);
  if (NumElements(shape) != 4) {
    return absl::InvalidArgumentError(absl::StrCat(
        "output_shape must hold 4 values, holds ", NumElements(shape)));
  }
  const TfLiteTensor* wt = ctx.input(1);
  const TfLiteTensor* x = ctx.input(2);
  g->n = Dim(x, 0);
  g->h = Dim(x, 1);
  g->w = Dim(x, 2);
  g->cin = Dim(x, 3);
  g->cout = Dim(wt, 0);
  g->kh = Dim(wt, 1);
  g->kw = Dim(wt, 2);
  // The inner loop of Invoke walks a pixel and a weight row together over cin values, so both must
  // have that length.
  if (Dim(wt, 3) != g->cin) {
    return absl::InvalidArgumentError(
        absl::StrCat("the weights ", ShapeString(Shape(wt)),
                     " do not match the input channels ", g->cin));
  }
  const int32_t* os = shape->data.i32;
  // Only the height and width are free for the model to choose; batch and channels must follow
  // from x and the weights.
  if (!(os[0] == g->n && os[3] == g->cout)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "output_shape ", ShapeString({os[0], os[1], os[2], os[3]}),
        " does not keep the batch ", g->n, " and give ", g->cout, " channels"));
  }
  g->oh = os[1];
  g->ow = os[2];
  if (!(g->oh > 0 && g->ow > 0)) {
    return absl::InvalidArgumentError("output_shape must be positive");
  }
  // The output size goes into the padding computation instead of coming out of it, because with a
  // stride above 1 several output sizes fit one input size. With SAME padding and stride 2, for
  // example, forward convolutions of sizes 5 and 6 both give 3.
  VELMORA_ASSIGN_OR_RETURN(
      AxisPadding py,
      ComputeTransposePadding(p.padding, g->h, g->oh, g->kh, p.stride_h));
  VELMORA_ASSIGN_OR_RETURN(
      AxisPadding px,
      ComputeTransposePadding(p.padding, g->w, g->ow, g->kw, p.stride_w));
  g->py = py;
  g->px = px;
  // A null input 3 means that there is no bias; Invoke makes the same test and uses zeros.
  if (const TfLiteTensor* bias = ctx.input(3)) {
    VELMORA_RETURN_IF_ERROR(ExpectFloatInput(ctx, 3));
    if (NumElements(bias) != g->cout) {
      return absl::InvalidArgumentError(
          absl::StrCat("the bias has ", NumElements(bias), " values for ",
                       g->cout, " output channels"));
    }
  }
  return ExpectOutputShape(ctx, 0, {g->n, g->oh, g->ow, g->cout});
}

// Adapts Prepare to the registration's signature, which has no place for the geometry. The result
// is dropped here, and Invoke computes it again.
absl::Status PrepareEntry(const OpContext& ctx) {
  Geometry g;
  return Prepare(ctx, &g);
}

absl::Status Invoke(const OpContext& ctx) {
  Geometry g;
  VELMORA_RETURN_IF_ERROR(Prepare(ctx, &g));
  const TransposeConvParams& p = ParamsOf<TransposeConvParams>(ctx);
  const float* weights = ctx.input(1)->data.f;
  const float* x = ctx.input(2)->data.f;
  const float* bias = ctx.input(3) ? ctx.input(3)->data.f : nullptr;
  float* out = ctx.output(0)->data.f;
  const int64_t pixels = int64_t{g.n} * g.oh * g.ow;
  // The output must be set before the main loops, because they only add to it. Windows overlap
  // when the stride is smaller than the kernel, so adding the bias there would count it once per
  // contribution.
  for (int64_t i = 0; i < pixels; ++i) {
    for (int oc = 0; oc < g.cout; ++oc) {
      out[i * g.cout + oc] = bias ? bias[oc] : 0.0f;
    }
  }
  for (int n = 0; n < g.n; ++n) {
    for (int iy = 0; iy < g.h; ++iy) {
      for (int ix = 0; ix < g.w; ++ix) {
        const float* xi = x + ((int64_t{n} * g.h + iy) * g.w + ix) * g.cin;
        for (int ky = 0; ky < g.kh; ++ky) {
          // With stride 2 and py.before = 1, input row 0 writes kernel row 0 to output row -1,
          // which is skipped, and kernel row 1 to output row 0. Input row 1 starts at output row
          // 1.
          const int oy = iy * p.stride_h - g.py.before + ky;
          if (oy < 0 || oy >= g.oh) continue;
          for (int kx = 0; kx < g.kw; ++kx) {
            const int ox = ix * p.stride_w - g.px.before + kx;
            if (ox < 0 || ox >= g.ow) continue;
            float* o = out + ((int64_t{n} * g.oh + oy) * g.ow + ox) * g.cout;
            for (int oc = 0; oc < g.cout; ++oc) {
              // Weights are stored by output channel first, so each oc picks its own kernel and
              // reads cin consecutive values at (ky, kx).
              const float* wi =
                  weights + ((int64_t{oc} * g.kh + ky) * g.kw + kx) * g.cin;
              float sum = 0.0f;
              for (int c = 0; c < g.cin; ++c) sum += xi[c] * wi[c];
              o[oc] += sum;
            }
          }
        }
      }
    }
  }
  // Has to wait until every contribution is in: clamping a partial sum would change the final
  // value.
  ActivateAll(out, pixels * g.cout, p.activation);
  return absl::OkStatus();
}

}  // namespace
}  // namespace tflite::kernels

namespace tflite::ops::builtin {

const TfLiteRegistration* Register_TRANSPOSE_CONV() {
  static const TfLiteRegistration r{kernels::PrepareEntry, kernels::Invoke};
  return &r;
}

}  // namespace tflite::ops::builtin
