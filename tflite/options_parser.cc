/*
 * Maps one operator of the file to the OperatorParams alternative that its code calls for. Builtin
 * operators read their FlatBuffers options table, while the three known custom names go through
 * the decoders for custom option bytes, the only path that can return an error. The alternative
 * depends on the code and custom name alone, so a CONV_2D without a table still yields
 * Conv2DParams. Values are carried over without judging them, which leaves range and consistency
 * checks to whoever consumes the result.
 */
#include "tflite/options_parser.h"

#include <vector>

#include "platform/status_macros.h"
#include "tflite/builtin_ops.h"
#include "tflite/custom_ops.h"

namespace tflite {
namespace {

// The cast does no range check: Padding has int8_t as its underlying type, so a file value such as
// 7 survives as an unnamed enumerator. Code that switches on the result must handle that case, and
// the same holds for Act.
Padding Pad(int8_t v) { return static_cast<Padding>(v); }
Activation Act(int8_t v) { return static_cast<Activation>(v); }

// Copies the values, so the result does not point into the model bytes. A missing vector and an
// empty one both come back empty.
std::vector<int> Ints(const flatbuffers::Vector<int32_t>* v) {
  return v ? std::vector<int>(v->begin(), v->end()) : std::vector<int>();
}

// A null `o` must give what an empty table would give, so each fallback repeats the accessor's
// default. These assignments deliberately override the struct's initialisers: with no table the
// strides become 0, not 1, while both dilations stay 1.
Conv2DParams ParseConv(const schema::Conv2DOptions* o) {
  Conv2DParams p;
  p.padding = Pad(o ? o->padding() : 0);
  p.stride_w = o ? o->stride_w() : 0;
  p.stride_h = o ? o->stride_h() : 0;
  p.activation = Act(o ? o->fused_activation_function() : 0);
  p.dilation_w = o ? o->dilation_w_factor() : 1;
  p.dilation_h = o ? o->dilation_h_factor() : 1;
  return p;
}

DepthwiseConv2DParams ParseDepthwise(const schema::DepthwiseConv2DOptions* o) {
  DepthwiseConv2DParams p;
  p.padding = Pad(o ? o->padding() : 0);
  p.stride_w = o ? o->stride_w() : 0;
  p.stride_h = o ? o->stride_h() : 0;
  // 0 stands for an unstated multiplier, which cannot disagree with the one the kernels derive
  // from the shapes; a fallback of 1 could.
  p.depth_multiplier = o ? o->depth_multiplier() : 0;
  p.activation = Act(o ? o->fused_activation_function() : 0);
  p.dilation_w = o ? o->dilation_w_factor() : 1;
  p.dilation_h = o ? o->dilation_h_factor() : 1;
  return p;
}

Pool2DParams ParsePool(const schema::Pool2DOptions* o) {
  Pool2DParams p;
  p.padding = Pad(o ? o->padding() : 0);
  p.stride_w = o ? o->stride_w() : 0;
  p.stride_h = o ? o->stride_h() : 0;
  p.filter_w = o ? o->filter_width() : 0;
  p.filter_h = o ? o->filter_height() : 0;
  p.activation = Act(o ? o->fused_activation_function() : 0);
  return p;
}

}  // namespace

// `code` is passed in because the operator table itself holds only an index into the model's
// operator codes.
absl::StatusOr<OperatorParams> ParseOperatorParams(
    const schema::Operator& op, int32_t code, const std::string& custom_name,
    absl::Span<const uint8_t> custom_options) {
  switch (code) {
    case BuiltinOperator_CONV_2D:
      // The generated accessor returns null when the options union carries another table's tag, so
      // a mismatched table is read as absent, never reinterpreted.
      return ParseConv(op.builtin_options_as_Conv2DOptions());
    case BuiltinOperator_DEPTHWISE_CONV_2D:
      return ParseDepthwise(op.builtin_options_as_DepthwiseConv2DOptions());
    case BuiltinOperator_TRANSPOSE_CONV: {
      const auto* o = op.builtin_options_as_TransposeConvOptions();
      TransposeConvParams p;
      p.padding = Pad(o ? o->padding() : 0);
      p.stride_w = o ? o->stride_w() : 0;
      p.stride_h = o ? o->stride_h() : 0;
      p.activation = Act(o ? o->fused_activation_function() : 0);
      return p;
    }
    case BuiltinOperator_AVERAGE_POOL_2D:
    case BuiltinOperator_MAX_POOL_2D:
      return ParsePool(op.builtin_options_as_Pool2DOptions());
    case BuiltinOperator_FULLY_CONNECTED: {
      const auto* o = op.builtin_options_as_FullyConnectedOptions();
      FullyConnectedParams p;
      p.activation = Act(o ? o->fused_activation_function() : 0);
      p.keep_num_dims = o ? o->keep_num_dims() : false;
      return p;
    }
    case BuiltinOperator_SOFTMAX: {
      const auto* o = op.builtin_options_as_SoftmaxOptions();
      SoftmaxParams p;
      // The fallback is the format's 0, not the 1.0 of SoftmaxParams' initialiser.
      p.beta = o ? o->beta() : 0.0f;
      return p;
    }
    case BuiltinOperator_CONCATENATION: {
      const auto* o = op.builtin_options_as_ConcatenationOptions();
      ConcatenationParams p;
      // A negative axis stays negative, since resolving it needs the tensor rank, which is not
      // available here.
      p.axis = o ? o->axis() : 0;
      p.activation = Act(o ? o->fused_activation_function() : 0);
      return p;
    }
    case BuiltinOperator_ADD: {
      const auto* o = op.builtin_options_as_AddOptions();
      return ArithmeticParams{Act(o ? o->fused_activation_function() : 0)};
    }
    case BuiltinOperator_SUB: {
      const auto* o = op.builtin_options_as_SubOptions();
      return ArithmeticParams{Act(o ? o->fused_activation_function() : 0)};
    }
    case BuiltinOperator_MUL: {
      const auto* o = op.builtin_options_as_MulOptions();
      return ArithmeticParams{Act(o ? o->fused_activation_function() : 0)};
    }
    case BuiltinOperator_DIV: {
      const auto* o = op.builtin_options_as_DivOptions();
      return ArithmeticParams{Act(o ? o->fused_activation_function() : 0)};
    }
    case BuiltinOperator_RESHAPE: {
      const auto* o = op.builtin_options_as_ReshapeOptions();
      return ReshapeParams{Ints(o ? o->new_shape() : nullptr)};
    }
    case BuiltinOperator_RESIZE_BILINEAR: {
      const auto* o = op.builtin_options_as_ResizeBilinearOptions();
      return ResizeParams{o ? o->align_corners() : false,
                          o ? o->half_pixel_centers() : false};
    }
    case BuiltinOperator_RESIZE_NEAREST_NEIGHBOR: {
      const auto* o = op.builtin_options_as_ResizeNearestNeighborOptions();
      return ResizeParams{o ? o->align_corners() : false,
                          o ? o->half_pixel_centers() : false};
    }
    case BuiltinOperator_MEAN:
    case BuiltinOperator_SUM:
    case BuiltinOperator_REDUCE_MAX: {
      const auto* o = op.builtin_options_as_ReducerOptions();
      return ReducerParams{o ? o->keep_dims() : false};
    }
    case BuiltinOperator_SQUEEZE: {
      const auto* o = op.builtin_options_as_SqueezeOptions();
      // An absent list and an empty one look the same afterwards; both mean that all dimensions of
      // size 1 are squeezed.
      return SqueezeParams{Ints(o ? o->squeeze_dims() : nullptr)};
    }
    case BuiltinOperator_LEAKY_RELU: {
      const auto* o = op.builtin_options_as_LeakyReluOptions();
      return LeakyReluParams{o ? o->alpha() : 0.0f};
    }
    case BuiltinOperator_CUSTOM:
      if (custom_name == kMaxPoolingWithArgmax2D ||
          custom_name == kMaxUnpooling2D) {
        // A decoding failure leaves the function here with the decoder's status, so damaged bytes
        // are not replaced by defaults.
        VELMORA_ASSIGN_OR_RETURN(Pool2DParams p,
                                 DecodePoolCustomOptions(custom_options));
        return p;
      }
      if (custom_name == kConvolution2DTransposeBias) {
        VELMORA_ASSIGN_OR_RETURN(
            TransposeConvParams p,
            DecodeTransposeConvCustomOptions(custom_options));
        return p;
      }
      // An unrecognised custom name is not an error at this point; its options simply stay
      // unparsed.
      return std::monostate{};
    default:
      // Also reached by operators that need no options, such as LOGISTIC, so this result does not
      // mean the operator is unsupported.
      return std::monostate{};
  }
}

}  // namespace tflite
