// Elementwise operators of one input; the output has the input's shape.
// LOGISTIC 1 / (1 + e^-x), RELU max(x, 0), RELU6 min(max(x, 0), 6),
// RELU_N1_TO_1 min(max(x, -1), 1), TANH, HARD_SWISH x * relu6(x + 3) / 6,
// EXP e^x, LEAKY_RELU x >= 0 ? x : alpha * x.
#include <algorithm>
#include <cmath>

#include "platform/status_macros.h"
#include "tflite/kernels/kernel_util.h"
#include "tflite/kernels/kernels.h"

namespace tflite::kernels {
namespace {

// Each of these structs supplies one static Apply, which Invoke<Op> calls per element, so the
// operator is chosen at compile time. All take the context so that the signature is uniform,
// though only LeakyRelu reads it.
struct Logistic {
  static float Apply(float x, const OpContext&) {
    // For a very negative x, such as -100, the exponential overflows to infinity and the quotient
    // becomes 0, which is the right limit.
    return 1.0f / (1.0f + std::exp(-x));
  }
};
struct Relu {
  static float Apply(float x, const OpContext&) { return std::max(x, 0.0f); }
};
struct Relu6 {
  static float Apply(float x, const OpContext&) {
    return std::min(std::max(x, 0.0f), 6.0f);
  }
};
struct ReluN1To1 {
  static float Apply(float x, const OpContext&) {
    return std::min(std::max(x, -1.0f), 1.0f);
  }
};
struct Tanh {
  static float Apply(float x, const OpContext&) { return std::tanh(x); }
};
struct HardSwish {
  static float Apply(float x, const OpContext&) {
    // The result is 0 up to x = -3 and x itself from 3 on; between them x = 1 gives 1 * 4 / 6 =
    // 0.667.
    return x * std::min(std::max(x + 3.0f, 0.0f), 6.0f) / 6.0f;
  }
};
struct Exp {
  static float Apply(float x, const OpContext&) { return std::exp(x); }
};
struct LeakyRelu {
  static float Apply(float x, const OpContext& ctx) {
    // alpha is looked up through the context for each element that is not >= 0; other elements
    // skip the lookup.
    return x >= 0 ? x : ParamsOf<LeakyReluParams>(ctx).alpha * x;
  }
};

absl::Status Prepare(const OpContext& ctx) {
  VELMORA_RETURN_IF_ERROR(ExpectInputCount(ctx, 1, 1));
  VELMORA_RETURN_IF_ERROR(ExpectOutputCount(ctx, 1));
  return ExpectSameShapeOutput(ctx);
}

// Treats the tensor as a flat array, whatever its rank, since each output element depends only on
// the input element at the same index.
template <typename Op>
absl::Status Invoke(const OpContext& ctx) {
  VELMORA_RETURN_IF_ERROR(Prepare(ctx));
  const float* in = ctx.input(0)->data.f;
  float* out = ctx.output(0)->data.f;
  const int64_t n = NumElements(ctx.input(0));
  for (int64_t i = 0; i < n; ++i) out[i] = Op::Apply(in[i], ctx);
  return absl::OkStatus();
}

// Every Op instantiates its own function and so its own static registration, which lasts for the
// rest of the program.
template <typename Op>
const TfLiteRegistration* Registration() {
  static const TfLiteRegistration r{kernels::Prepare, kernels::Invoke<Op>};
  return &r;
}

}  // namespace
}  // namespace tflite::kernels

namespace tflite::ops::builtin {

const TfLiteRegistration* Register_LOGISTIC() {
  return kernels::Registration<kernels::Logistic>();
}
const TfLiteRegistration* Register_RELU() {
  return kernels::Registration<kernels::Relu>();
}
const TfLiteRegistration* Register_RELU6() {
  return kernels::Registration<kernels::Relu6>();
}
const TfLiteRegistration* Register_RELU_N1_TO_1() {
  return kernels::Registration<kernels::ReluN1To1>();
}
const TfLiteRegistration* Register_TANH() {
  return kernels::Registration<kernels::Tanh>();
}
const TfLiteRegistration* Register_HARD_SWISH() {
  return kernels::Registration<kernels::HardSwish>();
}
const TfLiteRegistration* Register_EXP() {
  return kernels::Registration<kernels::Exp>();
}
const TfLiteRegistration* Register_LEAKY_RELU() {
  return kernels::Registration<kernels::LeakyRelu>();
}

}  // namespace tflite::ops::builtin
