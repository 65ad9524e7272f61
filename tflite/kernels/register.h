// The resolver of every built-in operator this runtime implements on its
// reference kernels. It knows no custom operator; add those with AddCustom
// (see tflite/custom_ops.h for the GPU-only ones).
#ifndef VELMORA_TFLITE_KERNELS_REGISTER_H_
#define VELMORA_TFLITE_KERNELS_REGISTER_H_

#include "tflite/op_resolver.h"

namespace tflite::ops::builtin {

class BuiltinOpResolver : public MutableOpResolver {
 public:
  BuiltinOpResolver();
};

}  // namespace tflite::ops::builtin

#endif  // VELMORA_TFLITE_KERNELS_REGISTER_H_
