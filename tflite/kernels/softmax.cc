// SOFTMAX over the last axis: exp(beta * x) / sum(exp(beta * x)), computed
// after subtracting the row maximum so that large logits do not overflow.
#include <algorithm>
#include <cmath>

#include "platform/status_macros.h"
#include "tflite/kernels/kernel_util.h"
#include "tflite/kernels/kernels.h"

namespace tflite::kernels {
namespace {

// Rank 0 is refused because Invoke takes the dimension at Rank - 1 as the softmax axis.
absl::Status Prepare(const OpContext& ctx) {
  VELMORA_RETURN_IF_ERROR(ExpectInputCount(ctx, 1, 1));
  VELMORA_RETURN_IF_ERROR(ExpectOutputCount(ctx, 1));
  VELMORA_RETURN_IF_ERROR(ExpectSameShapeOutput(ctx));
  if (Rank(ctx.input(0)) < 1) {
    return absl::InvalidArgumentError("the input must have a dimension");
  }
  return absl::OkStatus();
}

absl::Status Invoke(const OpContext& ctx) {
  VELMORA_RETURN_IF_ERROR(Prepare(ctx));
  const float beta = ParamsOf<SoftmaxParams>(ctx).beta;
  const TfLiteTensor* x = ctx.input(0);
  const int depth = Dim(x, Rank(x) - 1);
  // Folds all the leading dimensions into one: a shape of [2, 3, 4] has depth 4 and 24 / 4 = 6
  // independent rows.
  const int64_t rows = NumElements(x) / depth;
  for (int64_t r = 0; r < rows; ++r) {
    const float* in = x->data.f + r * depth;
    float* out = ctx.output(0)->data.f + r * depth;
    const float max = *std::max_element(in, in + depth);
    float sum = 0.0f;
    for (int i = 0; i < depth; ++i) {
      // For finite input the row's maximum contributes exp(0) = 1, so the sum is at least 1 when
      // beta is positive and the division is well defined. With beta = 1, the row [1000, 1001]
      // gives 0.368 and 1, then 0.269 and 0.731.
      out[i] = std::exp(beta * (in[i] - max));
      sum += out[i];
    }
    for (int i = 0; i < depth; ++i) out[i] /= sum;
  }
  return absl::OkStatus();
}

}  // namespace
}  // namespace tflite::kernels

namespace tflite::ops::builtin {

const TfLiteRegistration* Register_SOFTMAX() {
  static const TfLiteRegistration r{kernels::Prepare, kernels::Invoke};
  return &r;
}

}  // namespace tflite::ops::builtin
