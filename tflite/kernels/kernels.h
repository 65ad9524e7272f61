// Registrations of the reference kernels, one function per built-in
// operator. Each returns a registration that lives for the whole process.
// The semantics of each operator are those of TensorFlow Lite's float
// kernels (NHWC layout; see the comments at each kernel's definition).
#ifndef VELMORA_TFLITE_KERNELS_KERNELS_H_
#define VELMORA_TFLITE_KERNELS_KERNELS_H_

#include "tflite/op_resolver.h"

namespace tflite::ops::builtin {

const TfLiteRegistration* Register_CONV_2D();
const TfLiteRegistration* Register_DEPTHWISE_CONV_2D();
const TfLiteRegistration* Register_TRANSPOSE_CONV();
const TfLiteRegistration* Register_FULLY_CONNECTED();
const TfLiteRegistration* Register_ADD();
const TfLiteRegistration* Register_SUB();
const TfLiteRegistration* Register_MUL();
const TfLiteRegistration* Register_DIV();
const TfLiteRegistration* Register_MAXIMUM();
const TfLiteRegistration* Register_MINIMUM();
const TfLiteRegistration* Register_PRELU();
const TfLiteRegistration* Register_AVERAGE_POOL_2D();
const TfLiteRegistration* Register_MAX_POOL_2D();
const TfLiteRegistration* Register_MEAN();
const TfLiteRegistration* Register_SUM();
const TfLiteRegistration* Register_REDUCE_MAX();
const TfLiteRegistration* Register_CONCATENATION();
const TfLiteRegistration* Register_RESHAPE();
const TfLiteRegistration* Register_SQUEEZE();
const TfLiteRegistration* Register_EXPAND_DIMS();
const TfLiteRegistration* Register_PAD();
const TfLiteRegistration* Register_PADV2();
const TfLiteRegistration* Register_RESIZE_BILINEAR();
const TfLiteRegistration* Register_RESIZE_NEAREST_NEIGHBOR();
const TfLiteRegistration* Register_LOGISTIC();
const TfLiteRegistration* Register_RELU();
const TfLiteRegistration* Register_RELU6();
const TfLiteRegistration* Register_RELU_N1_TO_1();
const TfLiteRegistration* Register_TANH();
const TfLiteRegistration* Register_HARD_SWISH();
const TfLiteRegistration* Register_EXP();
const TfLiteRegistration* Register_LEAKY_RELU();
const TfLiteRegistration* Register_SOFTMAX();
const TfLiteRegistration* Register_DEQUANTIZE();

}  // namespace tflite::ops::builtin

#endif  // VELMORA_TFLITE_KERNELS_KERNELS_H_
