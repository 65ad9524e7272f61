// MEAN, SUM and REDUCE_MAX of x over the axes in input 1 (constant int32;
// negative axes count from the end; repeats are ignored). With keep_dims the
// reduced dimensions stay as 1, otherwise they are removed.
#include <algorithm>
#include <limits>
#include <vector>

#include "platform/status_macros.h"
#include "tflite/kernels/kernel_util.h"
#include "tflite/kernels/kernels.h"

namespace tflite::kernels {
namespace {

// Passed to Invoke as a template argument. It selects the starting value, the way values are
// combined and the final division, while the traversal is the same for each.
enum class Reduction { kMean, kSum, kMax };

// Marks the reduced axes of x; fails for axes out of range.
absl::StatusOr<std::vector<bool>> ReducedAxes(const OpContext& ctx) {
  // Reads both inputs without null checks, so Prepare calls this only after ExpectFloatInput and
  // ExpectConstIntInput have passed.
  const int rank = Rank(ctx.input(0));
  std::vector<bool> reduced(rank, false);
  const TfLiteTensor* axes = ctx.input(1);
  for (int64_t i = 0; i < NumElements(axes); ++i) {
    int axis = axes->data.i32[i];
    // Tested before the shift below, so that the result is a valid index into reduced. At rank 4
    // the accepted range is -4 to 3, and -1 becomes 3.
    if (!(axis >= -rank && axis < rank)) {
      return absl::InvalidArgumentError(
          absl::StrCat("axis ", axis, " is out of range for rank ", rank));
    }
    if (axis < 0) axis += rank;
    reduced[axis] = true;
  }
  return reduced;
}

absl::Status Prepare(const OpContext& ctx) {
  VELMORA_RETURN_IF_ERROR(ExpectInputCount(ctx, 2, 2));
  VELMORA_RETURN_IF_ERROR(ExpectOutputCount(ctx, 1));
  VELMORA_RETURN_IF_ERROR(ExpectFloatInput(ctx, 0));
  VELMORA_RETURN_IF_ERROR(ExpectConstIntInput(ctx, 1));
  VELMORA_ASSIGN_OR_RETURN(std::vector<bool> reduced, ReducedAxes(ctx));
  const bool keep_dims = ParamsOf<ReducerParams>(ctx).keep_dims;
  std::vector<int> expected;
  for (int d = 0; d < Rank(ctx.input(0)); ++d) {
    // For x [2,3,4] reduced over axis 1 this builds [2,4], or [2,1,4] with keep_dims.
    if (!reduced[d]) {
      expected.push_back(Dim(ctx.input(0), d));
    } else if (keep_dims) {
      expected.push_back(1);
    }
  }
  return ExpectOutputShape(ctx, 0, expected);
}

template <Reduction kReduction>
absl::Status Invoke(const OpContext& ctx) {
  VELMORA_RETURN_IF_ERROR(Prepare(ctx));
  // Dereferenced without a status check because Prepare has just succeeded with the same call on
  // the same inputs.
  const std::vector<bool> reduced = *ReducedAxes(ctx);
  const TfLiteTensor* x = ctx.input(0);
  const int rank = Rank(x);
  // Output strides of the input's dimensions (0 for reduced ones).
  std::vector<int64_t> out_stride(rank, 0);
  // Reduced dimensions keep stride 0, so moving along them stays on the same output element. For x
  // [2,3,4] over axis 1 the strides are [4,0,1]. keep_dims plays no part here, since extra
  // dimensions of 1 do not move any element.
  int64_t stride = 1;
  for (int d = rank - 1; d >= 0; --d) {
    if (reduced[d]) continue;
    out_stride[d] = stride;
    stride *= Dim(x, d);
  }
  const int64_t out_count = NumElements(ctx.output(0));
  float* out = ctx.output(0)->data.f;
  const float init = kReduction == Reduction::kMax
                         ? -std::numeric_limits<float>::infinity()
                         : 0.0f;
  // The output buffer is also the accumulator, so it must be reset on each run or values from an
  // earlier one would leak in.
  std::fill(out, out + out_count, init);
  std::vector<int> index(rank, 0);
  int64_t o = 0;
  const int64_t n = NumElements(x);
  for (int64_t i = 0; i < n; ++i) {
    const float v = x->data.f[i];
    out[o] = kReduction == Reduction::kMax ? std::max(out[o], v) : out[o] + v;
    // Steps the index to the next input element and keeps o in line with it, without recomputing
    // the offset. With strides [4,0,1], the end of a row of 4 takes o back by 4, and the carry
    // into axis 1 adds 0, so the next row accumulates into the same four outputs.
    for (int d = rank - 1; d >= 0; --d) {
      ++index[d];
      o += out_stride[d];
      if (index[d] < Dim(x, d)) break;
      o -= out_stride[d] * Dim(x, d);
      index[d] = 0;
    }
  }
  if (kReduction == Reduction::kMean) {
    const float count = static_cast<float>(n / out_count);
    for (int64_t i = 0; i < out_count; ++i) out[i] /= count;
  }
  return absl::OkStatus();
}

}  // namespace
}  // namespace tflite::kernels

namespace tflite::ops::builtin {

const TfLiteRegistration* Register_MEAN() {
  // The three registrations share Prepare because the output shape depends on the axes and
  // keep_dims, not on the kind of reduction.
  static const TfLiteRegistration r{kernels::Prepare,
                                    kernels::Invoke<kernels::Reduction::kMean>};
  return &r;
}

const TfLiteRegistration* Register_SUM() {
  static const TfLiteRegistration r{kernels::Prepare,
                                    kernels::Invoke<kernels::Reduction::kSum>};
  return &r;
}

const TfLiteRegistration* Register_REDUCE_MAX() {
  static const TfLiteRegistration r{kernels::Prepare,
                                    kernels::Invoke<kernels::Reduction::kMax>};
  return &r;
}

}  // namespace tflite::ops::builtin
