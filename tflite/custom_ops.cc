/*
 * Checks the tensors and parameters of three custom operators (max pooling with indices, max
 * unpooling and transposed convolution with a bias) and converts their parameters to and from
 * custom option bytes. AddGpuOnlyCustomOps registers a prepare function for each operator and sets
 * nothing else in the registrations. Those functions read the same parameter types that the Decode
 * functions build, and report the first mismatch as a status. Both pooling operators go through
 * PooledShape, so one size rule and one limit hold for the pair. Nothing here keeps state between
 * calls.
 */
#include "tflite/custom_ops.h"

#include <cstring>
#include <string>

#include "platform/status_macros.h"
#include "tflite/kernels/kernel_util.h"

namespace tflite {
namespace {

using kernels::ComputePadding;
using kernels::ComputeTransposePadding;
using kernels::Dim;
using kernels::ExpectFloatInput;
using kernels::ExpectInputCount;
using kernels::ExpectOutputCount;
using kernels::ExpectOutputShape;
using kernels::ExpectRank;
using kernels::ParamsOf;

// TfLitePadding values used by the C parameter structs.
constexpr int32_t kStructPaddingSame = 1;
// Zero is neither padding value, so options filled with zeros are refused by FromStructPadding.
constexpr int32_t kStructPaddingValid = 2;

// The field is an index of 4-byte integers, so field 3 reads bytes 12 to 15. The copy avoids an
// unaligned load, as the span may start at any address. The caller must have checked the length.
int32_t ReadInt32(absl::Span<const uint8_t> bytes, size_t field) {
  int32_t v;
  std::memcpy(&v, bytes.data() + field * 4, 4);
  return v;
}

// Writes in the machine's own byte order, as ReadInt32 reads, so the two must change together.
void AppendInt32(std::vector<uint8_t>& bytes, int32_t v) {
  const size_t at = bytes.size();
  bytes.resize(at + 4);
  std::memcpy(bytes.data() + at, &v, 4);
}

int32_t ToStructPadding(Padding p) {
  return p == Padding::kValid ? kStructPaddingValid : kStructPaddingSame;
}

// Unlike the way out, an unknown number is an error here rather than taken as one of the two
// paddings.
absl::StatusOr<Padding> FromStructPadding(int32_t v) {
  if (v == kStructPaddingSame) return Padding::kSame;
  if (v == kStructPaddingValid) return Padding::kValid;
  return absl::InvalidArgumentError(
      absl::StrCat("custom options: padding ", v, " is unknown"));
}

// Shapes shared by the two pooling operators: [N, H, W, C] -> [N, OH, OW, C].
absl::StatusOr<std::vector<int>> PooledShape(const Pool2DParams& p,
                                             absl::Span<const int> in) {
  // The pooling decoder casts the activation from a raw integer and leaves its check to this
  // point. After that only kNone is accepted.
  VELMORA_RETURN_IF_ERROR(kernels::CheckActivation(p.activation));
  if (p.activation != Activation::kNone) {
    return absl::InvalidArgumentError(
        "a fused activation is not supported here");
  }
  VELMORA_ASSIGN_OR_RETURN(
      kernels::AxisPadding y,
      ComputePadding(p.padding, in[1], p.filter_h, p.stride_h, 1));
  VELMORA_ASSIGN_OR_RETURN(
      kernels::AxisPadding x,
      ComputePadding(p.padding, in[2], p.filter_w, p.stride_w, 1));
  // A float32 holds every integer exactly only up to 2^24 = 16777216, and the indices travel as
  // floats. An image of 4096x4096x1 just passes, one of 4096x4096x2 does not. The batch is not
  // counted, and the product is formed in 64 bits so that large dimensions do not overflow an int.
  if (int64_t{in[1]} * in[2] * in[3] > (int64_t{1} << 24)) {
    return absl::InvalidArgumentError(
        absl::StrCat("an image of ", int64_t{in[1]} * in[2] * in[3],
                     " elements is too large for exact float32 indices"));
  }
  return std::vector<int>{in[0], y.output, x.output, in[3]};
}

absl::Status PrepareMaxPoolingWithArgmax(const OpContext& ctx) {
  VELMORA_RETURN_IF_ERROR(ExpectInputCount(ctx, 1, 1));
  VELMORA_RETURN_IF_ERROR(ExpectOutputCount(ctx, 2));
  VELMORA_RETURN_IF_ERROR(ExpectFloatInput(ctx, 0));
  // PooledShape reads dimensions 0 to 3 without looking at the rank, so the rank must be settled
  // first.
  VELMORA_RETURN_IF_ERROR(ExpectRank(ctx, 0, 4));
  VELMORA_ASSIGN_OR_RETURN(
      std::vector<int> out,
      PooledShape(ParamsOf<Pool2DParams>(ctx), kernels::Shape(ctx.input(0))));
  VELMORA_RETURN_IF_ERROR(ExpectOutputShape(ctx, 0, out));
  // The second output holds one index per pooled value and so has the same shape as the first.
  return ExpectOutputShape(ctx, 1, out);
}

// Checks the operator by running the pooling rule backwards. The output size cannot be derived
// from the input: with stride 2 and "same" padding, heights 7 and 8 both pool to 4. The declared
// output shape is therefore taken as given, and pooling it must lead back to the input shape.
absl::Status PrepareMaxUnpooling(const OpContext& ctx) {
  VELMORA_RETURN_IF_ERROR(ExpectInputCount(ctx, 2, 2));
  VELMORA_RETURN_IF_ERROR(ExpectOutputCount(ctx, 1));
  VELMORA_RETURN_IF_ERROR(ExpectFloatInput(ctx, 0));
  VELMORA_RETURN_IF_ERROR(ExpectFloatInput(ctx, 1));
  VELMORA_RETURN_IF_ERROR(ExpectRank(ctx, 0, 4));
  const TfLiteTensor* output = ctx.output(0);
  if (!(output->type == kTfLiteFloat32 && kernels::Rank(output) == 4)) {
    return absl::InvalidArgumentError(
        "output 0 must be a FLOAT32 tensor of rank 4");
  }
  // The comparison with the pooled shape below would also catch this, since pooling keeps batch
  // and channels; checking here gives a message that names the cause.
  if (!(Dim(output, 0) == Dim(ctx.input(0), 0) &&
        Dim(output, 3) == Dim(ctx.input(0), 3))) {
    return absl::InvalidArgumentError(absl::StrCat(
        "output 0 has shape ", kernels::ShapeString(kernels::Shape(output)),
        ", which does not keep the batch and channels of ",
        kernels::ShapeString(kernels::Shape(ctx.input(0)))));
  }
  // The output is the larger picture that the indices point into, so the 2^24 limit is applied to
  // it and not to the input.
  VELMORA_ASSIGN_OR_RETURN(
      std::vector<int> pooled,
      PooledShape(ParamsOf<Pool2DParams>(ctx), kernels::Shape(output)));
  if (kernels::Shape(ctx.input(0)) != absl::MakeConstSpan(pooled)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "pooling output 0 ", kernels::ShapeString(kernels::Shape(output)),
        " gives ", kernels::ShapeString(pooled), ", not the input shape ",
        kernels::ShapeString(kernels::Shape(ctx.input(0)))));
  }
  if (kernels::Shape(ctx.input(1)) != kernels::Shape(ctx.input(0))) {
    return absl::InvalidArgumentError(
        "the indices must be shaped like the values");
  }
  return absl::OkStatus();
}

// The inputs are the values [N, H, W, C], the weights [OC, KH, KW, C] and a bias of OC values. For
// example, values [1, 16, 16, 32], weights [8, 2, 2, 32], 8 biases and stride 2 fit an output of
// [1, 32, 32, 8].
absl::Status PrepareConvolutionTransposeBias(const OpContext& ctx) {
  VELMORA_RETURN_IF_ERROR(ExpectInputCount(ctx, 3, 3));
  VELMORA_RETURN_IF_ERROR(ExpectOutputCount(ctx, 1));
  for (int i = 0; i < 3; ++i) VELMORA_RETURN_IF_ERROR(ExpectFloatInput(ctx, i));
  VELMORA_RETURN_IF_ERROR(ExpectRank(ctx, 0, 4));
  VELMORA_RETURN_IF_ERROR(ExpectRank(ctx, 1, 4));
  VELMORA_RETURN_IF_ERROR(ExpectRank(ctx, 2, 1));
  const TfLiteTensor* x = ctx.input(0);
  const TfLiteTensor* w = ctx.input(1);
  // The allocation type marks constants, so weights or a bias computed by another operator are
  // refused.
  if (!(w->allocation_type == kTfLiteMmapRo &&
        ctx.input(2)->allocation_type == kTfLiteMmapRo)) {
    return absl::InvalidArgumentError(
        "the weights and the bias must be constant");
  }
  if (Dim(w, 3) != Dim(x, 3)) {
    return absl::InvalidArgumentError(
        absl::StrCat("the weights ", kernels::ShapeString(kernels::Shape(w)),
                     " do not match the input channels of ",
                     kernels::ShapeString(kernels::Shape(x))));
  }
  if (Dim(ctx.input(2), 0) != Dim(w, 0)) {
    return absl::InvalidArgumentError(
        "the bias must have one value per output channel");
  }
  const TfLiteTensor* output = ctx.output(0);
  if (!(output->type == kTfLiteFloat32 && kernels::Rank(output) == 4)) {
    return absl::InvalidArgumentError(
        "output 0 must be a FLOAT32 tensor of rank 4");
  }
  const TransposeConvParams& p = ParamsOf<TransposeConvParams>(ctx);
  if (p.activation != Activation::kNone) {
    return absl::InvalidArgumentError(
        "a fused activation is not supported here");
  }
  // Only the status matters here; the computed padding is dropped. These calls test whether the
  // declared output height and width can come from the input with this filter and stride.
  VELMORA_RETURN_IF_ERROR(ComputeTransposePadding(p.padding, Dim(x, 1),
                                                  Dim(output, 1), Dim(w, 1),
                                                  p.stride_h)
                              .status());
  VELMORA_RETURN_IF_ERROR(ComputeTransposePadding(p.padding, Dim(x, 2),
                                                  Dim(output, 2), Dim(w, 2),
                                                  p.stride_w)
                              .status());
  // Height and width are compared with themselves, having been tested above, so this call settles
  // the batch and the output channels.
  return ExpectOutputShape(
      ctx, 0, {Dim(x, 0), Dim(output, 1), Dim(output, 2), Dim(w, 0)});
}

}  // namespace

// The registrations are local variables, so their addresses are good only until this function
// returns.
void AddGpuOnlyCustomOps(MutableOpResolver* resolver) {
  TfLiteRegistration pool;
  pool.prepare = PrepareMaxPoolingWithArgmax;
  resolver->AddCustom(kMaxPoolingWithArgmax2D, &pool, 1);
  TfLiteRegistration unpool;
  unpool.prepare = PrepareMaxUnpooling;
  resolver->AddCustom(kMaxUnpooling2D, &unpool, 1);
  TfLiteRegistration transpose;
  transpose.prepare = PrepareConvolutionTransposeBias;
  resolver->AddCustom(kConvolution2DTransposeBias, &transpose, 1);
}

// Must name the same operators as AddGpuOnlyCustomOps; one added there has to be added here too.
bool IsGpuOnlyCustomOp(const std::string& name) {
  return name == kMaxPoolingWithArgmax2D || name == kMaxUnpooling2D ||
         name == kConvolution2DTransposeBias;
}

// Writes ten integers, 40 bytes, with width before height for both stride and filter.
// DecodePoolCustomOptions relies on this order and does not read the last four.
std::vector<uint8_t> EncodePoolCustomOptions(const Pool2DParams& params) {
  std::vector<uint8_t> bytes;
  AppendInt32(bytes, ToStructPadding(params.padding));
  AppendInt32(bytes, params.stride_w);
  AppendInt32(bytes, params.stride_h);
  AppendInt32(bytes, params.filter_w);
  AppendInt32(bytes, params.filter_h);
  AppendInt32(bytes, static_cast<int32_t>(params.activation));
  for (int i = 0; i < 4; ++i) AppendInt32(bytes, 0);  // computed padding
  return bytes;
}

absl::StatusOr<Pool2DParams> DecodePoolCustomOptions(
    absl::Span<const uint8_t> bytes) {
  // The five required fields, padding, two strides and two filter sizes, take 5 * 4 = 20 bytes.
  if (bytes.size() < 20) {
    return absl::InvalidArgumentError(
        absl::StrCat("custom options of ", bytes.size(),
                     " bytes are too short for pooling options (20)"));
  }
  VELMORA_ASSIGN_OR_RETURN(Padding padding,
                           FromStructPadding(ReadInt32(bytes, 0)));
  Pool2DParams p;
  p.padding = padding;
  p.stride_w = ReadInt32(bytes, 1);
  p.stride_h = ReadInt32(bytes, 2);
  p.filter_w = ReadInt32(bytes, 3);
  p.filter_h = ReadInt32(bytes, 4);
  // The activation is the sixth field and optional: it needs 24 bytes, and shorter options mean
  // none.
  p.activation = bytes.size() >= 24
                     ? static_cast<Activation>(ReadInt32(bytes, 5))
                     : Activation::kNone;
  return p;
}

// Writes 12 bytes: padding, then horizontal and vertical stride. The activation is not stored.
std::vector<uint8_t> EncodeTransposeConvCustomOptions(
    const TransposeConvParams& params) {
  std::vector<uint8_t> bytes;
  AppendInt32(bytes, ToStructPadding(params.padding));
  AppendInt32(bytes, params.stride_w);
  AppendInt32(bytes, params.stride_h);
  return bytes;
}

absl::StatusOr<TransposeConvParams> DecodeTransposeConvCustomOptions(
    absl::Span<const uint8_t> bytes) {
  // Longer options are accepted and the bytes after the third field ignored.
  if (bytes.size() < 12) {
    return absl::InvalidArgumentError(
        absl::StrCat("custom options of ", bytes.size(),
                     " bytes are too short for transposed convolution options "
                     "(12)"));
  }
  VELMORA_ASSIGN_OR_RETURN(Padding padding,
                           FromStructPadding(ReadInt32(bytes, 0)));
  TransposeConvParams p;
  p.padding = padding;
  p.stride_w = ReadInt32(bytes, 1);
  p.stride_h = ReadInt32(bytes, 2);
  return p;
}

}  // namespace tflite
