// Built-in operator codes of the TFLite file format (OperatorCode's effective
// code), as named in TensorFlow Lite's schema. The list holds the codes this
// runtime knows by name; any other int32 value is still a valid code that a
// resolver can be asked about.
#ifndef VELMORA_TFLITE_BUILTIN_OPS_H_
#define VELMORA_TFLITE_BUILTIN_OPS_H_

#include <cstdint>
#include <string>

namespace tflite {

enum BuiltinOperator : int32_t {
  BuiltinOperator_ADD = 0,
  BuiltinOperator_AVERAGE_POOL_2D = 1,
  BuiltinOperator_CONCATENATION = 2,
  BuiltinOperator_CONV_2D = 3,
  BuiltinOperator_DEPTHWISE_CONV_2D = 4,
  BuiltinOperator_DEPTH_TO_SPACE = 5,
  BuiltinOperator_DEQUANTIZE = 6,
  BuiltinOperator_FULLY_CONNECTED = 9,
  BuiltinOperator_LOGISTIC = 14,
  BuiltinOperator_MAX_POOL_2D = 17,
  BuiltinOperator_MUL = 18,
  BuiltinOperator_RELU = 19,
  BuiltinOperator_RELU_N1_TO_1 = 20,
  BuiltinOperator_RELU6 = 21,
  BuiltinOperator_RESHAPE = 22,
  BuiltinOperator_RESIZE_BILINEAR = 23,
  BuiltinOperator_SOFTMAX = 25,
  BuiltinOperator_SPACE_TO_DEPTH = 26,
  BuiltinOperator_TANH = 28,
  BuiltinOperator_CUSTOM = 32,
  BuiltinOperator_PAD = 34,
  BuiltinOperator_GATHER = 36,
  BuiltinOperator_TRANSPOSE = 39,
  BuiltinOperator_MEAN = 40,
  BuiltinOperator_SUB = 41,
  BuiltinOperator_DIV = 42,
  BuiltinOperator_SQUEEZE = 43,
  BuiltinOperator_STRIDED_SLICE = 45,
  BuiltinOperator_EXP = 47,
  BuiltinOperator_SPLIT = 49,
  BuiltinOperator_DELEGATE = 51,
  BuiltinOperator_CAST = 53,
  BuiltinOperator_PRELU = 54,
  BuiltinOperator_MAXIMUM = 55,
  BuiltinOperator_ARG_MAX = 56,
  BuiltinOperator_MINIMUM = 57,
  BuiltinOperator_PADV2 = 60,
  BuiltinOperator_SLICE = 65,
  BuiltinOperator_TRANSPOSE_CONV = 67,
  BuiltinOperator_EXPAND_DIMS = 70,
  BuiltinOperator_SUM = 74,
  BuiltinOperator_REDUCE_MAX = 82,
  BuiltinOperator_RESIZE_NEAREST_NEIGHBOR = 97,
  BuiltinOperator_LEAKY_RELU = 98,
  BuiltinOperator_MIRROR_PAD = 100,
  BuiltinOperator_SPLIT_V = 102,
  BuiltinOperator_QUANTIZE = 114,
  BuiltinOperator_HARD_SWISH = 117,
  BuiltinOperator_BATCH_MATMUL = 126,
  BuiltinOperator_PLACEHOLDER_FOR_GREATER_OP_CODES = 127,
  BuiltinOperator_GELU = 150,
};

// "CONV_2D" for a named code, "BUILTIN_<n>" for any other value.
std::string BuiltinOperatorName(int32_t code);

}  // namespace tflite

#endif  // VELMORA_TFLITE_BUILTIN_OPS_H_
