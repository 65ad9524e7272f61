/*
 * Checks an operator's tensors and works out the shapes they must have, so that a kernel can index
 * raw float buffers without further tests. A kernel's prepare step typically calls the count
 * checks, then the type and rank checks, then computes the expected output shape and compares it
 * with the real one. The first failure comes back as an InvalidArgument status whose text carries
 * the offending values. ComputeTransposePadding builds on ComputePadding, and
 * ExpectSameShapeOutput on the input and output checks. Nothing is kept between calls.
 */
#include "tflite/kernels/kernel_util.h"

#include "absl/strings/str_join.h"
#include "platform/status_macros.h"

namespace tflite::kernels {
namespace {

constexpr int64_t kMaxWindow = int64_t{1} << 24;

}  // namespace

std::string ShapeString(absl::Span<const int> shape) {
  return absl::StrCat("[", absl::StrJoin(shape, ","), "]");
}

// Both bounds are inclusive. With min 2 and max 3, a single input gives "expects 2 to 3 inputs,
// has 1"; equal bounds print just one number.
absl::Status ExpectInputCount(const OpContext& ctx, int min, int max) {
  if (!(ctx.num_inputs() >= min && ctx.num_inputs() <= max)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "expects ",
        min == max ? absl::StrCat(min) : absl::StrCat(min, " to ", max),
        " inputs, has ", ctx.num_inputs()));
  }
  return absl::OkStatus();
}

absl::Status ExpectOutputCount(const OpContext& ctx, int count) {
  if (ctx.num_outputs() != count) {
    return absl::InvalidArgumentError(
        absl::StrCat("expects ", count, " outputs, has ", ctx.num_outputs()));
  }
  return absl::OkStatus();
}

absl::Status ExpectFloatInput(const OpContext& ctx, int i) {
  // A null tensor is reported as missing before its type is read, so callers may dereference input
  // i once this returns OK.
  const TfLiteTensor* t = ctx.input(i);
  if (t == nullptr) {
    return absl::InvalidArgumentError(absl::StrCat("input ", i, " is missing"));
  }
  if (t->type != kTfLiteFloat32) {
    return absl::InvalidArgumentError(absl::StrCat("input ", i, " has type ",
                                                   TfLiteTypeGetName(t->type),
                                                   ", expected FLOAT32"));
  }
  return absl::OkStatus();
}

// The kernels read paddings, axes and new shapes through data.i32 while they are still checking
// shapes. That needs values already fixed in the model, hence the test on kTfLiteMmapRo as well as
// on the type.
absl::Status ExpectConstIntInput(const OpContext& ctx, int i) {
  const TfLiteTensor* t = ctx.input(i);
  if (t == nullptr) {
    return absl::InvalidArgumentError(absl::StrCat("input ", i, " is missing"));
  }
  if (!(t->type == kTfLiteInt32 && t->allocation_type == kTfLiteMmapRo)) {
    return absl::InvalidArgumentError(
        absl::StrCat("input ", i, " must be a constant INT32 or INT64 tensor"));
  }
  return absl::OkStatus();
}

// After this succeeds, Dim may be called on input i for indices 0 to rank - 1; Dim itself does no
// bounds check.
absl::Status ExpectRank(const OpContext& ctx, int i, int rank) {
  const TfLiteTensor* t = ctx.input(i);
  if (t == nullptr) {
    return absl::InvalidArgumentError(absl::StrCat("input ", i, " is missing"));
  }
  if (Rank(t) != rank) {
    return absl::InvalidArgumentError(absl::StrCat("input ", i, " has shape ",
                                                   ShapeString(Shape(t)),
                                                   ", expected rank ", rank));
  }
  return absl::OkStatus();
}

absl::Status ExpectOutputShape(const OpContext& ctx, int i,
                               absl::Span<const int> expected) {
  const TfLiteTensor* t = ctx.output(i);
  if (t == nullptr) {
    return absl::InvalidArgumentError(
        absl::StrCat("output ", i, " is missing"));
  }
  if (t->type != kTfLiteFloat32) {
    return absl::InvalidArgumentError(absl::StrCat("output ", i, " has type ",
                                                   TfLiteTypeGetName(t->type),
                                                   ", expected FLOAT32"));
  }
  // Span comparison is by content: the ranks must agree and then each dimension, so [1,4] and [4]
  // differ although both hold four elements.
  if (Shape(t) != expected) {
    return absl::InvalidArgumentError(
        absl::StrCat("output ", i, " has shape ", ShapeString(Shape(t)),
                     ", but the inputs give ", ShapeString(expected)));
  }
  return absl::OkStatus();
}

absl::Status ExpectSameShapeOutput(const OpContext& ctx) {
  // Must come first: it proves that input 0 is not null before Shape dereferences it on the next
  // line.
  VELMORA_RETURN_IF_ERROR(ExpectFloatInput(ctx, 0));
  return ExpectOutputShape(ctx, 0, Shape(ctx.input(0)));
}

absl::Status CheckActivation(Activation activation) {
  switch (activation) {
    case Activation::kNone:
    case Activation::kRelu:
    case Activation::kReluN1To1:
    case Activation::kRelu6:
    case Activation::kTanh:
      return absl::OkStatus();
    // Activate returns its argument unchanged for a value it has no case for. Rejecting such
    // values here keeps an unsupported activation from silently acting as kNone, so the two
    // switches must be extended together.
    default:
      return absl::InvalidArgumentError(
          absl::StrCat("fused activation ", static_cast<int>(activation),
                       " is not supported for float tensors"));
  }
}

absl::StatusOr<AxisPadding> ComputePadding(Padding padding, int in, int kernel,
                                           int stride, int dilation) {
  if (stride < 1) {
    return absl::InvalidArgumentError(
        absl::StrCat("stride ", stride, " must be at least 1"));
  }
  if (kernel < 1) {
    return absl::InvalidArgumentError(
        absl::StrCat("kernel size ", kernel, " must be at least 1"));
  }
  if (dilation < 1) {
    return absl::InvalidArgumentError(
        absl::StrCat("dilation ", dilation, " must be at least 1"));
  }
  // Span of the window from its first to its last tap: kernel 3 with dilation 2 covers (3 - 1) * 2
  // + 1 = 5 positions. The product is formed in 64 bits because two large int factors could
  // overflow before the limit below is tested.
  const int64_t effective = int64_t{kernel - 1} * dilation + 1;
  // Keeps every index computation of the kernels inside int.
  if (!(effective <= kMaxWindow && stride <= kMaxWindow)) {
    return absl::InvalidArgumentError(
        absl::StrCat("a window of ", effective, " or a stride of ", stride,
                     " is larger than ", kMaxWindow));
  }
  AxisPadding p;
  switch (padding) {
    case Padding::kSame: {
      // Rounded-up division. For in 6, kernel 3, stride 2 the output is (6 + 1) / 2 = 3, the
      // windows need (3 - 1) * 2 + 3 = 7 positions, and the total padding is 1: before 0, after 1.
      p.output = static_cast<int>((int64_t{in} + stride - 1) / stride);
      // Clamped at 0 because a stride larger than the window can leave input uncovered: in 6,
      // kernel 1, stride 2 gives 4 + 1 - 6 = -1.
      const int64_t total = std::max<int64_t>(
          (int64_t{p.output} - 1) * stride + effective - in, 0);
      p.before = static_cast<int>(total / 2);
      p.after = static_cast<int>(total - p.before);
      return p;
    }
    case Padding::kValid:
      if (effective > in) {
        return absl::InvalidArgumentError(absl::StrCat(
            "a window of ", effective, " does not fit an input of ", in,
            " with VALID padding"));
      }
      // The check above keeps the numerator from going negative, so the output is at least 1. For
      // in 7, window 3, stride 2 it is 4 / 2 + 1 = 3, and both paddings keep their default of 0.
      p.output = static_cast<int>((in - effective) / stride + 1);
      return p;
  }
  return absl::InvalidArgumentError(
      absl::StrCat("padding ", static_cast<int>(padding), " is unknown"));
}

absl::StatusOr<AxisPadding> ComputeTransposePadding(Padding padding, int in,
                                                    int out, int kernel,
                                                    int stride) {
  // The roles are swapped: out is passed as the input of a forward convolution, so before and
  // after describe padding on the larger, output side. With SAME, kernel 3 and stride 2, both out
  // 5 and out 6 give 3, which is why the caller must supply out rather than have it derived from
  // in.
  VELMORA_ASSIGN_OR_RETURN(AxisPadding forward,
                           ComputePadding(padding, out, kernel, stride, 1));
  if (forward.output != in) {
    return absl::InvalidArgumentError(absl::StrCat(
        "an output of ", out, " with kernel ", kernel, " and stride ", stride,
        " needs ", forward.output, " input elements, not ", in));
  }
  AxisPadding p = forward;
  p.output = out;
  return p;
}

absl::StatusOr<std::vector<int>> BroadcastShape(absl::Span<const int> a,
                                                absl::Span<const int> b) {
  // Shapes are aligned at their last dimension and the shorter one is padded with leading 1s:
  // [2,3] with [4,1,3] becomes [4,2,3].
  const size_t rank = std::max(a.size(), b.size());
  std::vector<int> out(rank);
  for (size_t d = 0; d < rank; ++d) {
    // Adding before comparing and subtracting keeps the unsigned arithmetic from wrapping below
    // zero when a is the shorter shape.
    const int da = d + a.size() >= rank ? a[d + a.size() - rank] : 1;
    const int db = d + b.size() >= rank ? b[d + b.size() - rank] : 1;
    if (!(da == db || da == 1 || db == 1)) {
      return absl::InvalidArgumentError(absl::StrCat("shapes ", ShapeString(a),
                                                     " and ", ShapeString(b),
                                                     " do not broadcast"));
    }
    // Taking the side that is not 1, rather than the maximum, lets a 0 win over a 1, so an empty
    // operand gives an empty result.
    out[d] = da == 1 ? db : da;
  }
  return out;
}

}  // namespace tflite::kernels
