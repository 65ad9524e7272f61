// FULLY_CONNECTED: x of any rank, weights [units, depth], bias [units]
// (optional). x is read as [numel / depth, depth] rows; y = x * W^T + b, then
// the fused activation. The output is [rows, units], or with keep_num_dims
// the input shape with its last dimension replaced by units.
#include <vector>

#include "platform/status_macros.h"
#include "tflite/kernels/kernel_util.h"
#include "tflite/kernels/kernels.h"

namespace tflite::kernels {
namespace {

// Multiplies rows of the flattened input by a weight matrix using plain dot products. Prepare
// checks that the weights, bias and output agree with the input, and Invoke repeats those checks
// before touching data, so its loops rely on a positive depth that divides the input evenly. The
// shape of x matters only to Prepare; Invoke sees a flat run of floats.
absl::Status Prepare(const OpContext& ctx) {
  VELMORA_RETURN_IF_ERROR(ExpectInputCount(ctx, 2, 3));
  VELMORA_RETURN_IF_ERROR(ExpectOutputCount(ctx, 1));
  VELMORA_RETURN_IF_ERROR(ExpectFloatInput(ctx, 0));
  VELMORA_RETURN_IF_ERROR(ExpectFloatInput(ctx, 1));
  VELMORA_RETURN_IF_ERROR(ExpectRank(ctx, 1, 2));
  const FullyConnectedParams& p = ParamsOf<FullyConnectedParams>(ctx);
  VELMORA_RETURN_IF_ERROR(CheckActivation(p.activation));
  const TfLiteTensor* x = ctx.input(0);
  const int units = Dim(ctx.input(1), 0);
  const int depth = Dim(ctx.input(1), 1);
  // The positive test guards the remainder against a zero depth. An input [2, 3, 4] has 24 values,
  // so depths 4 and 12 pass and 5 fails.
  if (!(depth > 0 && NumElements(x) % depth == 0)) {
    return absl::InvalidArgumentError(
        absl::StrCat("the input ", ShapeString(Shape(x)),
                     " does not split into rows of ", depth));
  }
  if (const TfLiteTensor* bias = ctx.input(2)) {
    VELMORA_RETURN_IF_ERROR(ExpectFloatInput(ctx, 2));
    if (NumElements(bias) != units) {
      return absl::InvalidArgumentError(absl::StrCat(
          "the bias has ", NumElements(bias), " values for ", units, " units"));
    }
  }
  std::vector<int> expected;
  if (p.keep_num_dims) {
    // Stricter than the division test: for [2, 3, 4], depth 12 divides the 24 values but is
    // refused here, since only the last dimension may be replaced. Depth 4 with 10 units gives [2,
    // 3, 10].
    if (!(Rank(x) >= 1 && Dim(x, Rank(x) - 1) == depth)) {
      return absl::InvalidArgumentError(absl::StrCat(
          "with keep_num_dims the input's last dimension must be ", depth));
    }
    expected.assign(Shape(x).begin(), Shape(x).end());
    expected.back() = units;
  } else {
    // Without the flag the leading dimensions collapse, so the same input gives [6, 10].
    expected = {static_cast<int>(NumElements(x) / depth), units};
  }
  return ExpectOutputShape(ctx, 0, expected);
}

absl::Status Invoke(const OpContext& ctx) {
  VELMORA_RETURN_IF_ERROR(Prepare(ctx));
  const FullyConnectedParams& p = ParamsOf<FullyConnectedParams>(ctx);
  const float* x = ctx.input(0)->data.f;
  const float* weights = ctx.input(1)->data.f;
  const float* bias = ctx.input(2) ? ctx.input(2)->data.f : nullptr;
  float* out = ctx.output(0)->data.f;
  const int units = Dim(ctx.input(1), 0);
  const int depth = Dim(ctx.input(1), 1);
  const int64_t rows = NumElements(ctx.input(0)) / depth;
  for (int64_t r = 0; r < rows; ++r) {
    const float* xr = x + r * depth;
    for (int u = 0; u < units; ++u) {
      // Row u of the weights holds all the inputs of unit u, so the product with the transpose
      // becomes a dot product of two contiguous runs.
      const float* wu = weights + int64_t{u} * depth;
      float sum = bias ? bias[u] : 0.0f;
      for (int d = 0; d < depth; ++d) sum += xr[d] * wu[d];
      out[r * units + u] = Activate(sum, p.activation);
    }
  }
  return absl::OkStatus();
}

}  // namespace
}  // namespace tflite::kernels

namespace tflite::ops::builtin {

const TfLiteRegistration* Register_FULLY_CONNECTED() {
  static const TfLiteRegistration r{kernels::Prepare, kernels::Invoke};
  return &r;
}

}  // namespace tflite::ops::builtin
