// CONV_2D and DEPTHWISE_CONV_2D, plain loops over the output.
//
// CONV_2D: x [N, H, W, Cin], filter [Cout, KH, KW, Cin / g], bias [Cout]
// (optional). The groups g = Cin / filter[3] split input and output channels
// into g equal blocks; output channel o reads input block o / (Cout / g).
// DEPTHWISE_CONV_2D: filter [1, KH, KW, Cout] with Cout = Cin * M; output
// channel c * M + m reads input channel c. Both use zero padding (SAME or
// VALID), dilation, and the fused activation after the bias.
#include <vector>

#include "platform/status_macros.h"
#include "tflite/kernels/kernel_util.h"
#include "tflite/kernels/kernels.h"

namespace tflite::kernels {
namespace {

// Both operators take the same path: a prepare step validates the tensors and fills a
// ConvGeometry, and the invoke step repeats it to get the geometry, since none is saved between
// calls. PrepareCommon fills everything except cout, which sits in a different filter dimension
// for each operator, so PrepareConv and PrepareDepthwise set it afterwards. py and px hold the
// vertical and horizontal padding, and oh and ow are copies of their output sizes.
struct ConvGeometry {
  int n, h, w, cin, kh, kw, cout, oh, ow;
  AxisPadding py, px;
};

// Can serve both operators because their filters keep the kernel height and width in dimensions 1
// and 2. The rank checks must come before the Dim calls that read four dimensions. On an error g
// may be only partly filled, and the callers return without using it.
absl::Status PrepareCommon(const OpContext& ctx, Padding padding, int stride_w,
                           int stride_h, int dilation_w, int dilation_h,
                           Activation activation, ConvGeometry* g) {
  VELMORA_RETURN_IF_ERROR(ExpectInputCount(ctx, 2, 3));
  VELMORA_RETURN_IF_ERROR(ExpectOutputCount(ctx, 1));
  VELMORA_RETURN_IF_ERROR(ExpectFloatInput(ctx, 0));
  VELMORA_RETURN_IF_ERROR(ExpectFloatInput(ctx, 1));
  VELMORA_RETURN_IF_ERROR(ExpectRank(ctx, 0, 4));
  VELMORA_RETURN_IF_ERROR(ExpectRank(ctx, 1, 4));
  VELMORA_RETURN_IF_ERROR(CheckActivation(activation));
  const TfLiteTensor* x = ctx.input(0);
  const TfLiteTensor* f = ctx.input(1);
  g->n = Dim(x, 0);
  g->h = Dim(x, 1);
  g->w = Dim(x, 2);
  g->cin = Dim(x, 3);
  g->kh = Dim(f, 1);
  g->kw = Dim(f, 2);
  VELMORA_ASSIGN_OR_RETURN(
      AxisPadding py,
      ComputePadding(padding, g->h, g->kh, stride_h, dilation_h));
  VELMORA_ASSIGN_OR_RETURN(
      AxisPadding px,
      ComputePadding(padding, g->w, g->kw, stride_w, dilation_w));
  g->py = py;
  g->px = px;
  g->oh = py.output;
  g->ow = px.output;
  return absl::OkStatus();
}

// A null third input means no bias and is accepted. Only the number of values is compared, so the
// bias may have any shape with cout elements.
absl::Status CheckBias(const OpContext& ctx, int cout) {
  const TfLiteTensor* bias = ctx.input(2);
  if (bias == nullptr) return absl::OkStatus();
  VELMORA_RETURN_IF_ERROR(ExpectFloatInput(ctx, 2));
  if (NumElements(bias) != cout) {
    return absl::InvalidArgumentError(
        absl::StrCat("the bias has ", NumElements(bias), " values for ", cout,
                     " output channels"));
  }
  return absl::OkStatus();
}

absl::Status PrepareConv(const OpContext& ctx, ConvGeometry* g) {
  const Conv2DParams& p = ParamsOf<Conv2DParams>(ctx);
  VELMORA_RETURN_IF_ERROR(PrepareCommon(ctx, p.padding, p.stride_w, p.stride_h,
                                        p.dilation_w, p.dilation_h,
                                        p.activation, g));
  const TfLiteTensor* f = ctx.input(1);
  g->cout = Dim(f, 0);
  const int group_channels = Dim(f, 3);
  // Testing for a positive divisor first keeps the remainder from dividing by zero.
  if (!(group_channels > 0 && g->cin % group_channels == 0)) {
    return absl::InvalidArgumentError(
        absl::StrCat("the filter ", ShapeString(Shape(f)),
                     " does not divide the input channels ", g->cin));
  }
  // With 8 input channels and a filter depth of 4 there are 2 groups, so 6 output channels split
  // into 3 per group, while 5 would be rejected.
  const int groups = g->cin / group_channels;
  if (g->cout % groups != 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("the ", g->cout, " output channels do not split into ",
                     groups, " groups"));
  }
  VELMORA_RETURN_IF_ERROR(CheckBias(ctx, g->cout));
  return ExpectOutputShape(ctx, 0, {g->n, g->oh, g->ow, g->cout});
}

// The registration takes a function of the context alone, so this wrapper supplies a geometry and
// drops it after the checks.
absl::Status PrepareConvEntry(const OpContext& ctx) {
  ConvGeometry g;
  return PrepareConv(ctx, &g);
}

absl::Status InvokeConv(const OpContext& ctx) {
  ConvGeometry g;
  VELMORA_RETURN_IF_ERROR(PrepareConv(ctx, &g));
  const Conv2DParams& p = ParamsOf<Conv2DParams>(ctx);
  const float* x = ctx.input(0)->data.f;
  const float* filter = ctx.input(1)->data.f;
  const float* bias = ctx.input(2) ? ctx.input(2)->data.f : nullptr;
  float* out = ctx.output(0)->data.f;
  const int group_channels = Dim(ctx.input(1), 3);
  const int cout_per_group = g.cout / (g.cin / group_channels);
  for (int n = 0; n < g.n; ++n) {
    for (int oy = 0; oy < g.oh; ++oy) {
      for (int ox = 0; ox < g.ow; ++ox) {
        // Widening n to 64 bits first makes the whole offset computation 64-bit, so large tensors
        // do not overflow int. The input and filter offsets below do the same.
        float* o = out + ((int64_t{n} * g.oh + oy) * g.ow + ox) * g.cout;
        for (int oc = 0; oc < g.cout; ++oc) {
          // First input channel of the group that oc belongs to. With 3 outputs per group and 4
          // channels in each, oc 4 is in group 1 and starts at channel 4.
          const int channel0 = (oc / cout_per_group) * group_channels;
          float sum = bias ? bias[oc] : 0.0f;
          for (int ky = 0; ky < g.kh; ++ky) {
            // Maps a kernel row to an input row. With stride 2, one row of padding before and
            // dilation 1, output row 0 reads rows -1, 0 and 1 for a kernel of height 3.
            const int iy = oy * p.stride_h - g.py.before + ky * p.dilation_h;
            // Positions in the padding are skipped, which has the effect of adding zeros. The test
            // also keeps the pointer arithmetic below inside the input.
            if (iy < 0 || iy >= g.h) continue;
            for (int kx = 0; kx < g.kw; ++kx) {
              const int ix = ox * p.stride_w - g.px.before + kx * p.dilation_w;
              if (ix < 0 || ix >= g.w) continue;
              const float* xi =
                  x + ((int64_t{n} * g.h + iy) * g.w + ix) * g.cin + channel0;
              const float* fi =
                  filter +
                  ((int64_t{oc} * g.kh + ky) * g.kw + kx) * group_channels;
              for (int c = 0; c < group_channels; ++c) sum += xi[c] * fi[c];
            }
          }
          o[oc] = Activate(sum, p.activation);
        }
      }
    }
  }
  return absl::OkStatus();
}

absl::Status PrepareDepthwise(const OpContext& ctx, ConvGeometry* g) {
  const DepthwiseConv2DParams& p = ParamsOf<DepthwiseConv2DParams>(ctx);
  VELMORA_RETURN_IF_ERROR(PrepareCommon(ctx, p.padding, p.stride_w, p.stride_h,
                                        p.dilation_w, p.dilation_h,
                                        p.activation, g));
  const TfLiteTensor* f = ctx.input(1);
  if (Dim(f, 0) != 1) {
    return absl::InvalidArgumentError(
        absl::StrCat("the depthwise filter ", ShapeString(Shape(f)),
                     " must have 1 as first dimension"));
  }
  g->cout = Dim(f, 3);
  // Requires a whole number of outputs per input channel, which the oc / multiplier lookup in
  // InvokeDepthwise depends on.
  if (g->cout % g->cin != 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "the ", g->cout, " output channels are not a multiple of the ", g->cin,
        " input channels"));
  }
  const int multiplier = g->cout / g->cin;
  // The multiplier comes from the shapes, and the option is only cross-checked. 0 counts as
  // unspecified; with 4 inputs and 8 outputs, 0 and 2 pass and 1 fails.
  if (!(p.depth_multiplier == 0 || p.depth_multiplier == multiplier)) {
    return absl::InvalidArgumentError(
        absl::StrCat("depth_multiplier ", p.depth_multiplier,
                     " disagrees with the shapes, which give ", multiplier));
  }
  VELMORA_RETURN_IF_ERROR(CheckBias(ctx, g->cout));
  return ExpectOutputShape(ctx, 0, {g->n, g->oh, g->ow, g->cout});
}

absl::Status PrepareDepthwiseEntry(const OpContext& ctx) {
  ConvGeometry g;
  return PrepareDepthwise(ctx, &g);
}

absl::Status InvokeDepthwise(const OpContext& ctx) {
  ConvGeometry g;
  VELMORA_RETURN_IF_ERROR(PrepareDepthwise(ctx, &g));
  const DepthwiseConv2DParams& p = ParamsOf<DepthwiseConv2DParams>(ctx);
  const float* x = ctx.input(0)->data.f;
  const float* filter = ctx.input(1)->data.f;
  const float* bias = ctx.input(2) ? ctx.input(2)->data.f : nullptr;
  float* out = ctx.output(0)->data.f;
  const int multiplier = g.cout / g.cin;
  // Running sums for one output pixel, allocated once and reset to the bias at each pixel.
  std::vector<float> acc(g.cout);
  for (int n = 0; n < g.n; ++n) {
    for (int oy = 0; oy < g.oh; ++oy) {
      for (int ox = 0; ox < g.ow; ++ox) {
        for (int oc = 0; oc < g.cout; ++oc) acc[oc] = bias ? bias[oc] : 0.0f;
        for (int ky = 0; ky < g.kh; ++ky) {
          const int iy = oy * p.stride_h - g.py.before + ky * p.dilation_h;
          if (iy < 0 || iy >= g.h) continue;
          for (int kx = 0; kx < g.kw; ++kx) {
            const int ix = ox * p.stride_w - g.px.before + kx * p.dilation_w;
            if (ix < 0 || ix >= g.w) continue;
            const float* xi = x + ((int64_t{n} * g.h + iy) * g.w + ix) * g.cin;
            // The filter stores all cout weights of one kernel position side by side, so channels
            // form the innermost loop and both buffers are read in order.
            const float* fi = filter + (int64_t{ky} * g.kw + kx) * g.cout;
            // With one output per input the indices coincide, which avoids a division per channel;
            // the general loop would give the same sums.
            if (multiplier == 1) {
              for (int oc = 0; oc < g.cout; ++oc) acc[oc] += xi[oc] * fi[oc];
            } else {
              for (int oc = 0; oc < g.cout; ++oc) {
                // With a multiplier of 2, output channel 5 reads input channel 2 but has its own
                // weight, fi[5].
                acc[oc] += xi[oc / multiplier] * fi[oc];
              }
            }
          }
        }
        float* o = out + ((int64_t{n} * g.oh + oy) * g.ow + ox) * g.cout;
        // The activation must wait until every kernel position has been added, because it applies
        // to the complete sum.
        for (int oc = 0; oc < g.cout; ++oc) {
          o[oc] = Activate(acc[oc], p.activation);
        }
      }
    }
  }
  return absl::OkStatus();
}

}  // namespace
}  // namespace tflite::kernels

namespace tflite::ops::builtin {

// The static table is built on the first call, and later calls return the same pointer.
const TfLiteRegistration* Register_CONV_2D() {
  static const TfLiteRegistration r{kernels::PrepareConvEntry,
                                    kernels::InvokeConv};
  return &r;
}

const TfLiteRegistration* Register_DEPTHWISE_CONV_2D() {
  static const TfLiteRegistration r{kernels::PrepareDepthwiseEntry,
                                    kernels::InvokeDepthwise};
  return &r;
}

}  // namespace tflite::ops::builtin
