/*
 * Fills the resolver when it is constructed, so a new instance already holds every operator listed
 * here. Each call ties an operator code to the registration returned by its Register function,
 * together with the lowest and highest version accepted. The registrations live for the whole
 * process, so the resolver has no need to own them. Supporting another operator takes a
 * declaration in kernels.h, a definition beside its kernel and an entry here.
 */
#include "tflite/kernels/register.h"

#include "tflite/kernels/kernels.h"

namespace tflite::ops::builtin {

// Version ranges: later versions of these operators add quantised or
// integer variants or option fields that read as defaults; the float
// semantics stay the same.
BuiltinOpResolver::BuiltinOpResolver() {
  AddBuiltin(BuiltinOperator_CONV_2D, Register_CONV_2D(), 1, 8);
  AddBuiltin(BuiltinOperator_DEPTHWISE_CONV_2D, Register_DEPTHWISE_CONV_2D(), 1,
             7);
  AddBuiltin(BuiltinOperator_TRANSPOSE_CONV, Register_TRANSPOSE_CONV(), 1, 5);
  // The range says nothing about tensor types. A version within it that carries quantised tensors
  // is refused later by the kernel's Prepare, which demands FLOAT32 for the input and the weights.
  AddBuiltin(BuiltinOperator_FULLY_CONNECTED, Register_FULLY_CONNECTED(), 1,
             12);
  AddBuiltin(BuiltinOperator_ADD, Register_ADD(), 1, 5);
  AddBuiltin(BuiltinOperator_SUB, Register_SUB(), 1, 5);
  AddBuiltin(BuiltinOperator_MUL, Register_MUL(), 1, 7);
  AddBuiltin(BuiltinOperator_DIV, Register_DIV(), 1, 2);
  AddBuiltin(BuiltinOperator_MAXIMUM, Register_MAXIMUM(), 1, 4);
  AddBuiltin(BuiltinOperator_MINIMUM, Register_MINIMUM(), 1, 4);
  AddBuiltin(BuiltinOperator_PRELU, Register_PRELU(), 1, 1);
  AddBuiltin(BuiltinOperator_AVERAGE_POOL_2D, Register_AVERAGE_POOL_2D(), 1, 3);
  AddBuiltin(BuiltinOperator_MAX_POOL_2D, Register_MAX_POOL_2D(), 1, 3);
  AddBuiltin(BuiltinOperator_MEAN, Register_MEAN(), 1, 3);
  AddBuiltin(BuiltinOperator_SUM, Register_SUM(), 1, 2);
  AddBuiltin(BuiltinOperator_REDUCE_MAX, Register_REDUCE_MAX(), 1, 3);
  AddBuiltin(BuiltinOperator_CONCATENATION, Register_CONCATENATION(), 1, 4);
  // A range of 1 to 1 admits just the first version; raising the upper bound means checking that
  // the kernel handles what the newer version adds.
  AddBuiltin(BuiltinOperator_RESHAPE, Register_RESHAPE(), 1, 1);
  AddBuiltin(BuiltinOperator_SQUEEZE, Register_SQUEEZE(), 1, 2);
  AddBuiltin(BuiltinOperator_EXPAND_DIMS, Register_EXPAND_DIMS(), 1, 1);
  // PAD and PADV2 need separate entries because their codes differ, although both run the same
  // kernel functions.
  AddBuiltin(BuiltinOperator_PAD, Register_PAD(), 1, 4);
  AddBuiltin(BuiltinOperator_PADV2, Register_PADV2(), 1, 4);
  AddBuiltin(BuiltinOperator_RESIZE_BILINEAR, Register_RESIZE_BILINEAR(), 1, 4);
  AddBuiltin(BuiltinOperator_RESIZE_NEAREST_NEIGHBOR,
             Register_RESIZE_NEAREST_NEIGHBOR(), 1, 4);
  AddBuiltin(BuiltinOperator_LOGISTIC, Register_LOGISTIC(), 1, 3);
  AddBuiltin(BuiltinOperator_RELU, Register_RELU(), 1, 3);
  AddBuiltin(BuiltinOperator_RELU6, Register_RELU6(), 1, 3);
  AddBuiltin(BuiltinOperator_RELU_N1_TO_1, Register_RELU_N1_TO_1(), 1, 1);
  AddBuiltin(BuiltinOperator_TANH, Register_TANH(), 1, 3);
  AddBuiltin(BuiltinOperator_HARD_SWISH, Register_HARD_SWISH(), 1, 1);
  AddBuiltin(BuiltinOperator_EXP, Register_EXP(), 1, 2);
  AddBuiltin(BuiltinOperator_LEAKY_RELU, Register_LEAKY_RELU(), 1, 2);
  AddBuiltin(BuiltinOperator_SOFTMAX, Register_SOFTMAX(), 1, 3);
  AddBuiltin(BuiltinOperator_DEQUANTIZE, Register_DEQUANTIZE(), 1, 5);
}

}  // namespace tflite::ops::builtin
