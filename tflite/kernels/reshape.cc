// RESHAPE, SQUEEZE and EXPAND_DIMS copy the data unchanged into the output
// shape. The output tensor's shape is authoritative; each operator checks
// that it is one its inputs and options allow: RESHAPE keeps the element
// count (and matches a constant new shape, from input 1 or the options,
// with -1 inferred); SQUEEZE removes the listed size-1 dimensions (all of
// them when none is listed); EXPAND_DIMS inserts one 1 at the axis of input
// 1.
#include <cstring>
#include <vector>

#include "platform/status_macros.h"
#include "tflite/kernels/kernel_util.h"
#include "tflite/kernels/kernels.h"

namespace tflite::kernels {
namespace {

// The shape `requested` resolves to for `count` elements (one -1 inferred),
// or an error.
absl::StatusOr<std::vector<int>> ResolveShape(std::vector<int> requested,
                                              int64_t count) {
  // Position of the -1 entry, or -1 while none has been seen; known is the product of the other
  // dimensions.
  int infer = -1;
  int64_t known = 1;
  for (size_t d = 0; d < requested.size(); ++d) {
    if (requested[d] == -1) {
      if (infer >= 0) {
        return absl::InvalidArgumentError(absl::StrCat(
            "the new shape ", ShapeString(requested), " has more than one -1"));
      }
      infer = static_cast<int>(d);
      continue;
    }
    if (requested[d] < 0) {
      return absl::InvalidArgumentError(
          absl::StrCat("the new shape ", ShapeString(requested),
                       " has a negative dimension"));
    }
    known *= requested[d];
    // Stops as soon as the product passes a nonzero count. The exception for count 0 is needed
    // because a shape such as [3,0] reaches a product of 3 before its 0 is seen.
    if (!(known <= count || count == 0)) {
      return absl::InvalidArgumentError(
          absl::StrCat("the new shape ", ShapeString(requested),
                       " holds more than ", count, " elements"));
    }
  }
  if (infer >= 0) {
    // For 24 elements, [4,-1] resolves to [4,6], while [5,-1] fails because 24 is not a multiple
    // of 5. Requiring known to be positive also guards the remainder and the division below
    // against a 0 among the other dimensions.
    if (!(known > 0 && count % known == 0)) {
      return absl::InvalidArgumentError(
          absl::StrCat("the new shape ", ShapeString(requested),
                       " cannot hold ", count, " elements"));
    }
    requested[infer] = static_cast<int>(count / known);
  }
  // Without a -1 the product may still be smaller than count: [2,3] for 24 elements is returned as
  // it is, and the caller has to compare the totals.
  return requested;
}

absl::Status PrepareReshape(const OpContext& ctx) {
  VELMORA_RETURN_IF_ERROR(ExpectInputCount(ctx, 1, 2));
  VELMORA_RETURN_IF_ERROR(ExpectOutputCount(ctx, 1));
  VELMORA_RETURN_IF_ERROR(ExpectFloatInput(ctx, 0));
  const TfLiteTensor* x = ctx.input(0);
  const TfLiteTensor* output = ctx.output(0);
  std::vector<int> requested;
  bool has_request = false;
  // Input 1 takes precedence; the shape in the options is consulted only when that input is
  // absent.
  if (const TfLiteTensor* shape = ctx.input(1)) {
    VELMORA_RETURN_IF_ERROR(ExpectConstIntInput(ctx, 1));
    requested.assign(shape->data.i32, shape->data.i32 + NumElements(shape));
    has_request = true;
  } else if (!ParamsOf<ReshapeParams>(ctx).new_shape.empty()) {
    requested = ParamsOf<ReshapeParams>(ctx).new_shape;
    has_request = true;
  }
  if (has_request) {
    VELMORA_ASSIGN_OR_RETURN(std::vector<int> resolved,
                             ResolveShape(requested, NumElements(x)));
    // Catches the case ResolveShape lets through, a requested shape with fewer elements than x.
    int64_t resolved_count = 1;
    for (int d : resolved) resolved_count *= d;
    if (resolved_count != NumElements(x)) {
      return absl::InvalidArgumentError(absl::StrCat(
          "the new shape ", ShapeString(requested), " does not hold the ",
          NumElements(x), " input elements"));
    }
  }
  if (!(output->type == kTfLiteFloat32 &&
        NumElements(output) == NumElements(x))) {
    return absl::InvalidArgumentError(
        absl::StrCat("the output ", ShapeString(Shape(output)),
                     " does not hold the ", NumElements(x), " input elements"));
  }
  return absl::OkStatus();
}

absl::Status PrepareSqueeze(const OpContext& ctx) {
  VELMORA_RETURN_IF_ERROR(ExpectInputCount(ctx, 1, 1));
  VELMORA_RETURN_IF_ERROR(ExpectOutputCount(ctx, 1));
  VELMORA_RETURN_IF_ERROR(ExpectFloatInput(ctx, 0));
  const TfLiteTensor* x = ctx.input(0);
  const int rank = Rank(x);
  // Flags instead of a list, so naming a dimension twice, or once as 3 and once as -1 at rank 4,
  // drops it just once.
  std::vector<bool> drop(rank, false);
  const std::vector<int>& dims = ParamsOf<SqueezeParams>(ctx).squeeze_dims;
  for (int d : dims) {
    if (!(d >= -rank && d < rank)) {
      return absl::InvalidArgumentError(absl::StrCat(
          "squeeze dimension ", d, " is out of range for rank ", rank));
    }
    const int axis = d < 0 ? d + rank : d;
    // Only a dimension of 1 can go without changing the element count, which Copy depends on when
    // it sizes its memcpy from the input.
    if (Dim(x, axis) != 1) {
      return absl::InvalidArgumentError(absl::StrCat(
          "dimension ", axis, " of ", ShapeString(Shape(x)), " is not 1"));
    }
    drop[axis] = true;
  }
  std::vector<int> expected;
  for (int d = 0; d < rank; ++d) {
    // An empty list drops each dimension of 1, otherwise only the flagged ones go: [1,3,1,4]
    // becomes [3,4] with no list and [3,1,4] with the list {0}.
    if (dims.empty() ? Dim(x, d) == 1 : drop[d]) continue;
    expected.push_back(Dim(x, d));
  }
  return ExpectOutputShape(ctx, 0, expected);
}

absl::Status PrepareExpandDims(const OpContext& ctx) {
  VELMORA_RETURN_IF_ERROR(ExpectInputCount(ctx, 2, 2));
  VELMORA_RETURN_IF_ERROR(ExpectOutputCount(ctx, 1));
  VELMORA_RETURN_IF_ERROR(ExpectFloatInput(ctx, 0));
  VELMORA_RETURN_IF_ERROR(ExpectConstIntInput(ctx, 1));
  const TfLiteTensor* x = ctx.input(0);
  // Counts elements rather than testing the rank, so an axis stored with shape [1] is accepted as
  // well as a true scalar.
  if (NumElements(ctx.input(1)) != 1) {
    return absl::InvalidArgumentError("the axis must be a scalar");
  }
  const int rank = Rank(x);
  int axis = ctx.input(1)->data.i32[0];
  // The range is one wider than for an existing dimension, because a shape of rank r has r + 1
  // places for a new one, including after the last.
  if (!(axis >= -rank - 1 && axis <= rank)) {
    return absl::InvalidArgumentError(
        absl::StrCat("axis ", axis, " is out of range for rank ", rank));
  }
  // Negative axes count within the output's rank, hence the extra 1. For x [3,4], axis -1 becomes
  // 2 and gives [3,4,1], while axis 0 gives [1,3,4]. The result never exceeds rank, so the insert
  // position is at most end().
  if (axis < 0) axis += rank + 1;
  std::vector<int> expected(Shape(x).begin(), Shape(x).end());
  expected.insert(expected.begin() + axis, 1);
  return ExpectOutputShape(ctx, 0, expected);
}

// One kernel body for the three operators, with the operator's own check as a template argument. A
// new shape leaves row-major data in the same order, so a flat copy is enough.
template <absl::Status (*kPrepare)(const OpContext&)>
absl::Status Copy(const OpContext& ctx) {
  // Has to run before the copy: it establishes that both tensors are FLOAT32 with equal element
  // counts, so a byte size taken from the input also fits the output. memcpy further requires that
  // the two buffers do not overlap.
  VELMORA_RETURN_IF_ERROR(kPrepare(ctx));
  std::memcpy(ctx.output(0)->data.raw, ctx.input(0)->data.raw,
              static_cast<size_t>(NumElements(ctx.input(0))) * sizeof(float));
  return absl::OkStatus();
}

}  // namespace
}  // namespace tflite::kernels

namespace tflite::ops::builtin {

const TfLiteRegistration* Register_RESHAPE() {
  // The same check appears twice on purpose, once as the prepare step and once inside Copy, so the
  // pair must name the same function.
  static const TfLiteRegistration r{kernels::PrepareReshape,
                                    kernels::Copy<kernels::PrepareReshape>};
  return &r;
}

const TfLiteRegistration* Register_SQUEEZE() {
  static const TfLiteRegistration r{kernels::PrepareSqueeze,
                                    kernels::Copy<kernels::PrepareSqueeze>};
  return &r;
}

const TfLiteRegistration* Register_EXPAND_DIMS() {
  static const TfLiteRegistration r{kernels::PrepareExpandDims,
                                    kernels::Copy<kernels::PrepareExpandDims>};
  return &r;
}

}  // namespace tflite::ops::builtin
