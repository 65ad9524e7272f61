// CONCATENATION of its inputs along `axis` (negative counts from the end).
// All inputs have the same rank and agree on every other dimension; the
// fused activation applies to the result.
#include <cstring>
#include <vector>

#include "platform/status_macros.h"
#include "tflite/kernels/kernel_util.h"
#include "tflite/kernels/kernels.h"

namespace tflite::kernels {
namespace {

// Joins the inputs by block copies instead of element by element. Axis turns the option into a
// non-negative dimension, Prepare uses it to add up the expected output shape, and Invoke repeats
// Prepare before it copies anything. Axis reads input 0, so Prepare must establish that there is
// at least one input before calling it. A scalar input 0 is rejected, because no axis is in range
// for rank 0.
absl::StatusOr<int> Axis(const OpContext& ctx) {
  const int rank = Rank(ctx.input(0));
  int axis = ParamsOf<ConcatenationParams>(ctx).axis;
  if (!(axis >= -rank && axis < rank)) {
    return absl::InvalidArgumentError(
        absl::StrCat("axis ", axis, " is out of range for rank ", rank));
  }
  return axis < 0 ? axis + rank : axis;
}

absl::Status Prepare(const OpContext& ctx) {
  if (ctx.num_inputs() < 1) {
    return absl::InvalidArgumentError("expects at least one input");
  }
  VELMORA_RETURN_IF_ERROR(ExpectOutputCount(ctx, 1));
  for (int i = 0; i < ctx.num_inputs(); ++i) {
    VELMORA_RETURN_IF_ERROR(ExpectFloatInput(ctx, i));
  }
  VELMORA_RETURN_IF_ERROR(
      CheckActivation(ParamsOf<ConcatenationParams>(ctx).activation));
  VELMORA_ASSIGN_OR_RETURN(int axis, Axis(ctx));
  std::vector<int> expected(Shape(ctx.input(0)).begin(),
                            Shape(ctx.input(0)).end());
  for (int i = 1; i < ctx.num_inputs(); ++i) {
    const TfLiteTensor* t = ctx.input(i);
    bool fits = Rank(t) == static_cast<int>(expected.size());
    // A rank mismatch clears fits before the loop starts, which keeps expected[d] within bounds.
    for (int d = 0; fits && d < Rank(t); ++d) {
      fits = d == axis || Dim(t, d) == expected[d];
    }
    if (!fits) {
      return absl::InvalidArgumentError(absl::StrCat(
          "input ", i, " ", ShapeString(Shape(t)), " does not fit input 0 ",
          ShapeString(Shape(ctx.input(0))), " on axis ", axis));
    }
    // Only the joined dimension grows: [2, 3] and [2, 5] on axis 1 give [2, 8].
    expected[axis] += Dim(t, axis);
  }
  return ExpectOutputShape(ctx, 0, expected);
}

absl::Status Invoke(const OpContext& ctx) {
  VELMORA_RETURN_IF_ERROR(Prepare(ctx));
  // The dereference relies on Prepare having just succeeded with the same call.
  const int axis = *Axis(ctx);
  const TfLiteTensor* output = ctx.output(0);
  // The output is outer rows of out_row floats, and each input supplies one contiguous piece of
  // every row. For [2, 3, 4] and [2, 5, 4] on axis 1, outer is 2, inner is 4, out_row is 32 and
  // the pieces are 12 and 20 floats long.
  int64_t outer = 1;
  for (int d = 0; d < axis; ++d) outer *= Dim(output, d);
  int64_t inner = 1;
  for (int d = axis + 1; d < Rank(output); ++d) inner *= Dim(output, d);
  const int64_t out_row = int64_t{Dim(output, axis)} * inner;
  float* out = output->data.f;
  int64_t offset = 0;
  for (int i = 0; i < ctx.num_inputs(); ++i) {
    const TfLiteTensor* t = ctx.input(i);
    const int64_t row = int64_t{Dim(t, axis)} * inner;
    for (int64_t o = 0; o < outer; ++o) {
      // In that example the second input has offset 12, so its pieces land at 12 and 44.
      std::memcpy(out + o * out_row + offset, t->data.f + o * row,
                  static_cast<size_t>(row) * sizeof(float));
    }
    // Advances only after all outer rows are copied, since offset is the input's position within a
    // row.
    offset += row;
  }
  ActivateAll(out, NumElements(output),
              ParamsOf<ConcatenationParams>(ctx).activation);
  return absl::OkStatus();
}

}  // namespace
}  // namespace tflite::kernels

namespace tflite::ops::builtin {

const TfLiteRegistration* Register_CONCATENATION() {
  static const TfLiteRegistration r{kernels::Prepare, kernels::Invoke};
  return &r;
}

}  // namespace tflite::ops::builtin
