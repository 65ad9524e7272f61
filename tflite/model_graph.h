// The prepared, read-only view of a model's main graph (subgraph 0) that the
// interpreter runs and that a delegate inspects to decide what it takes.
//
// What preparation guarantees about the view:
// - Tensor indices are the file's tensor indices of subgraph 0, so they are
//   also the Interpreter's tensor indices.
// - Every tensor an operator reads or writes, and every graph input and
//   output, is either a FLOAT32 activation or a constant. Constants are FLOAT32
//   (float16 and affine int8/uint8/int16 weights are expanded to float32, and
//   the DEQUANTIZE operators that did this are removed from `operators`), or
//   INT32 side data (sizes, shapes, paddings, axes; INT64 constants are
//   narrowed to int32, out-of-range values are refused).
// - `operators` holds the operators still to run, in execution order. Every
//   input index is a valid tensor index or -1 for an absent optional input;
//   every output index is a valid, non-constant tensor; each activation is
//   written by exactly one operator, before any operator reads it, unless it
//   is a graph input.
// - Tensors that no remaining operator and no graph input or output uses
//   (such as the float16 sources of folded DEQUANTIZE operators) keep only
//   their name and shape; their type is kTfLiteNoType and they have no data.
// - Shapes are static and consistent: each operator's output shapes were
//   checked against its inputs and options when the interpreter was built.
//
// Constant data lives as long as the Interpreter (and the model bytes, which
// the caller keeps alive anyway). Float constants are 4-byte aligned but not
// necessarily 16-byte aligned; a consumer that needs more alignment copies.
//
// The view never changes after the Interpreter is built; it may be read from
// any thread.
#ifndef VELMORA_TFLITE_MODEL_GRAPH_H_
#define VELMORA_TFLITE_MODEL_GRAPH_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "absl/types/span.h"
#include "tflite/builtin_ops.h"
#include "tflite/common.h"

namespace tflite {

// File values of the Padding enum.
enum class Padding : int8_t { kSame = 0, kValid = 1 };

// File values of ActivationFunctionType. A fused activation is applied to each
// output element after the bias add or the elementwise operation.
enum class Activation : int8_t {
  kNone = 0,
  kRelu = 1,       // clamp to [0, +inf)
  kReluN1To1 = 2,  // clamp to [-1, 1]
  kRelu6 = 3,      // clamp to [0, 6]
  kTanh = 4,       // tanh (not a clamp)
  kSignBit = 5,    // not defined for float; refused by the kernels
};

// Options of each operator family, parsed from the file. Fields absent in the
// file hold the file format's defaults (for example stride 0, which the
// kernels refuse, dilation 1, padding SAME); the member initialisers below
// are the usual values, for code that writes models.
struct Conv2DParams {
  Padding padding = Padding::kSame;
  int stride_w = 1;
  int stride_h = 1;
  Activation activation = Activation::kNone;
  int dilation_w = 1;
  int dilation_h = 1;
};

struct DepthwiseConv2DParams {
  Padding padding = Padding::kSame;
  int stride_w = 1;
  int stride_h = 1;
  // As written in the file. The kernels compute the multiplier from the
  // shapes (output channels / input channels) and refuse a model whose
  // non-zero option disagrees with it.
  int depth_multiplier = 1;
  Activation activation = Activation::kNone;
  int dilation_w = 1;
  int dilation_h = 1;
};

// TRANSPOSE_CONV and the custom "Convolution2DTransposeBias".
struct TransposeConvParams {
  Padding padding = Padding::kSame;
  int stride_w = 1;
  int stride_h = 1;
  Activation activation = Activation::kNone;
};

// AVERAGE_POOL_2D, MAX_POOL_2D and the custom "MaxPoolingWithArgmax2D" and
// "MaxUnpooling2D".
struct Pool2DParams {
  Padding padding = Padding::kSame;
  int stride_w = 1;
  int stride_h = 1;
  int filter_w = 1;
  int filter_h = 1;
  Activation activation = Activation::kNone;
};

struct FullyConnectedParams {
  Activation activation = Activation::kNone;
  bool keep_num_dims = false;
};

struct SoftmaxParams {
  float beta = 1.0f;
};

struct ConcatenationParams {
  int axis = 0;  // as in the file; may be negative (counts from the end)
  Activation activation = Activation::kNone;
};

// ADD, SUB, MUL, DIV.
struct ArithmeticParams {
  Activation activation = Activation::kNone;
};

struct ReshapeParams {
  std::vector<int> new_shape;  // empty when the file gives none
};

// RESIZE_BILINEAR and RESIZE_NEAREST_NEIGHBOR.
struct ResizeParams {
  bool align_corners = false;
  bool half_pixel_centers = false;
};

// MEAN, SUM, REDUCE_MAX.
struct ReducerParams {
  bool keep_dims = false;
};

struct SqueezeParams {
  std::vector<int> squeeze_dims;  // as in the file; empty means all 1-dims
};

struct LeakyReluParams {
  float alpha = 0.0f;
};

// std::monostate for operators without options (and for options the runtime
// does not parse). New alternatives are only ever appended.
using OperatorParams =
    std::variant<std::monostate, Conv2DParams, DepthwiseConv2DParams,
                 TransposeConvParams, Pool2DParams, FullyConnectedParams,
                 SoftmaxParams, ConcatenationParams, ArithmeticParams,
                 ReshapeParams, ResizeParams, ReducerParams, SqueezeParams,
                 LeakyReluParams>;

struct GraphTensor {
  std::string name;
  // kTfLiteFloat32 for activations and float constants, kTfLiteInt32 for
  // int side data.
  TfLiteType type = kTfLiteFloat32;
  std::vector<int> shape;  // row-major, NHWC for images; empty for a scalar
  bool is_constant = false;
  // Set for constants of the matching type; num_elements() values each.
  const float* float_data = nullptr;
  const int32_t* int32_data = nullptr;

  size_t num_elements() const {
    size_t n = 1;
    for (int d : shape) n *= static_cast<size_t>(d);
    return n;
  }
  absl::Span<const float> floats() const {
    return float_data ? absl::MakeConstSpan(float_data, num_elements())
                      : absl::Span<const float>();
  }
  absl::Span<const int32_t> int32s() const {
    return int32_data ? absl::MakeConstSpan(int32_data, num_elements())
                      : absl::Span<const int32_t>();
  }
};

struct GraphOperator {
  int model_index = 0;  // position in the file's operator list
  int32_t builtin_code =
      0;                    // effective code; BuiltinOperator_CUSTOM for custom
  std::string custom_name;  // set for custom operators only
  int version = 1;
  std::vector<int> inputs;   // tensor indices, -1 for an absent optional input
  std::vector<int> outputs;  // tensor indices
  OperatorParams params;
  absl::Span<const uint8_t> custom_options;  // raw bytes, into the model

  bool is_custom() const { return builtin_code == BuiltinOperator_CUSTOM; }
  // "CONV_2D", or the custom name.
  std::string display_name() const;
};

struct ModelGraph {
  std::vector<GraphTensor> tensors;
  std::vector<GraphOperator> operators;
  std::vector<int> inputs;
  std::vector<int> outputs;
};

}  // namespace tflite

#endif  // VELMORA_TFLITE_MODEL_GRAPH_H_
