// PAD and PADV2: input 1 holds constant int32 paddings [rank, 2] (before,
// after per dimension, never negative). The output is x surrounded by zeros
// (PAD) or by the scalar constant of input 2 (PADV2; zeros when absent).
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/status_macros.h"
#include "tflite/kernels/kernel_util.h"
#include "tflite/kernels/kernels.h"

namespace tflite::kernels {
namespace {

// Serves both as the registered prepare step and as the first step of Invoke, which relies on the
// checks made here before it touches raw data.
absl::Status Prepare(const OpContext& ctx) {
  VELMORA_RETURN_IF_ERROR(ExpectInputCount(ctx, 2, 3));
  VELMORA_RETURN_IF_ERROR(ExpectOutputCount(ctx, 1));
  VELMORA_RETURN_IF_ERROR(ExpectFloatInput(ctx, 0));
  VELMORA_RETURN_IF_ERROR(ExpectConstIntInput(ctx, 1));
  const TfLiteTensor* x = ctx.input(0);
  const TfLiteTensor* paddings = ctx.input(1);
  const int rank = Rank(x);
  // The rank test comes first, so the Dim calls that follow it are only evaluated on a
  // two-dimensional tensor.
  if (!(Rank(paddings) == 2 && Dim(paddings, 0) == rank &&
        Dim(paddings, 1) == 2)) {
    return absl::InvalidArgumentError(
        absl::StrCat("paddings ", ShapeString(Shape(paddings)),
                     " must be shaped [", rank, ",2]"));
  }
  if (const TfLiteTensor* value = ctx.input(2)) {
    VELMORA_RETURN_IF_ERROR(ExpectFloatInput(ctx, 2));
    if (!(NumElements(value) == 1 && value->allocation_type == kTfLiteMmapRo)) {
      return absl::InvalidArgumentError(
          "the padding value must be a constant scalar");
    }
  }
  std::vector<int> expected(rank);
  for (int d = 0; d < rank; ++d) {
    // The table is stored row by row, so dimension d owns entries 2 * d and 2 * d + 1.
    const int before = paddings->data.i32[2 * d];
    const int after = paddings->data.i32[2 * d + 1];
    if (!(before >= 0 && after >= 0)) {
      return absl::InvalidArgumentError(absl::StrCat(
          "negative padding ", before, ",", after, " on dimension ", d));
    }
    // Summed in 64 bits so that large paddings cannot wrap; the 2^30 limit then makes the
    // narrowing to int exact. Size 5 with paddings 1 and 2 gives 8.
    const int64_t size = int64_t{Dim(x, d)} + before + after;
    if (size > (int64_t{1} << 30)) {
      return absl::InvalidArgumentError(
          absl::StrCat("padding dimension ", d, " to ", size, " is too large"));
    }
    expected[d] = static_cast<int>(size);
  }
  return ExpectOutputShape(ctx, 0, expected);
}

absl::Status Invoke(const OpContext& ctx) {
  VELMORA_RETURN_IF_ERROR(Prepare(ctx));
  const TfLiteTensor* x = ctx.input(0);
  const TfLiteTensor* output = ctx.output(0);
  const int32_t* paddings = ctx.input(1)->data.i32;
  const float value = ctx.input(2) ? ctx.input(2)->data.f[0] : 0.0f;
  float* out = output->data.f;
  // The whole output is filled first and the copied rows then overwrite the interior, so the
  // border needs no separate handling.
  std::fill(out, out + NumElements(output), value);
  const int rank = Rank(x);
  // A scalar has no last dimension to use as a row, so its single element is copied directly.
  if (rank == 0) {
    out[0] = x->data.f[0];
    return absl::OkStatus();
  }
  // Copies x row by row (its last dimension) to the shifted position.
  std::vector<int64_t> out_stride(rank, 1);
  // Row-major strides of the output, not of x, because the copied rows land in the larger tensor.
  // An output of [4,5] has strides [5,1].
  for (int d = rank - 2; d >= 0; --d) {
    out_stride[d] = out_stride[d + 1] * Dim(output, d + 1);
  }
  // Offset of x's first element in the output. For x [2,3] with paddings [[1,1],[0,2]] the output
  // is [4,5] and base is 1 * 5 + 0 = 5, so the two rows start at 5 and 10.
  int64_t base = 0;
  for (int d = 0; d < rank; ++d) base += paddings[2 * d] * out_stride[d];
  const int row = Dim(x, rank - 1);
  const int64_t rows = NumElements(x) / row;
  std::vector<int> index(rank, 0);
  for (int64_t r = 0; r < rows; ++r) {
    int64_t o = base;
    for (int d = 0; d < rank - 1; ++d) o += index[d] * out_stride[d];
    std::memcpy(out + o, x->data.f + r * row,
                static_cast<size_t>(row) * sizeof(float));
    // Advances the index over the outer dimensions like an odometer: a dimension that reaches its
    // size resets to 0 and carries into the one before it. The last dimension is left out because
    // memcpy covers it.
    for (int d = rank - 2; d >= 0; --d) {
      if (++index[d] < Dim(x, d)) break;
      index[d] = 0;
    }
  }
  return absl::OkStatus();
}

}  // namespace
}  // namespace tflite::kernels

namespace tflite::ops::builtin {

const TfLiteRegistration* Register_PAD() {
  static const TfLiteRegistration r{kernels::Prepare, kernels::Invoke};
  return &r;
}

const TfLiteRegistration* Register_PADV2() {
  static const TfLiteRegistration r{kernels::Prepare, kernels::Invoke};
  return &r;
}

}  // namespace tflite::ops::builtin
