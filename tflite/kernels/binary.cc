// Elementwise operators of two inputs with numpy-style broadcasting: ADD,
// SUB, MUL, DIV (then the fused activation), MAXIMUM, MINIMUM, and PRELU
// (x >= 0 ? x : alpha * x, alpha broadcast to x). The output has the
// broadcast shape.
#include <algorithm>

#include "platform/status_macros.h"
#include "tflite/kernels/kernel_util.h"
#include "tflite/kernels/kernels.h"

namespace tflite::kernels {
namespace {

// Each operator is a small struct with a static Apply, and one pair of templates, Prepare and
// Invoke, is instantiated per struct, so the checks and loops are shared while the arithmetic is
// chosen at compile time. Registration wraps the pair in a table that the Register functions hand
// out. Invoke runs Prepare first, picks a loop from the element counts, then activates the whole
// output. No result of Prepare is stored for Invoke.
struct AddOp {
  static float Apply(float a, float b) { return a + b; }
};
struct SubOp {
  static float Apply(float a, float b) { return a - b; }
};
struct MulOp {
  static float Apply(float a, float b) { return a * b; }
};
struct DivOp {
  static float Apply(float a, float b) { return a / b; }
};
// With a NaN operand the comparison is false and the first argument is returned, so (NaN, 1) gives
// NaN but (1, NaN) gives 1. MinOp behaves the same way.
struct MaxOp {
  static float Apply(float a, float b) { return std::max(a, b); }
};
struct MinOp {
  static float Apply(float a, float b) { return std::min(a, b); }
};
// A NaN x fails the comparison and takes the alpha * x branch, so it stays NaN.
struct PreluOp {
  static float Apply(float x, float alpha) { return x >= 0 ? x : alpha * x; }
};

// Whether the operator has a fused activation in its options.
template <typename Op>
constexpr bool kFused =
    std::is_same_v<Op, AddOp> || std::is_same_v<Op, SubOp> ||
    std::is_same_v<Op, MulOp> || std::is_same_v<Op, DivOp>;

template <typename Op>
Activation ActivationOf(const OpContext& ctx) {
  // The branch is resolved at compile time, so the options of MAXIMUM, MINIMUM and PRELU are never
  // read as ArithmeticParams.
  if constexpr (kFused<Op>) {
    return ParamsOf<ArithmeticParams>(ctx).activation;
  } else {
    return Activation::kNone;
  }
}

template <typename Op>
absl::Status Prepare(const OpContext& ctx) {
  VELMORA_RETURN_IF_ERROR(ExpectInputCount(ctx, 2, 2));
  VELMORA_RETURN_IF_ERROR(ExpectOutputCount(ctx, 1));
  VELMORA_RETURN_IF_ERROR(ExpectFloatInput(ctx, 0));
  VELMORA_RETURN_IF_ERROR(ExpectFloatInput(ctx, 1));
  VELMORA_RETURN_IF_ERROR(CheckActivation(ActivationOf<Op>(ctx)));
  VELMORA_ASSIGN_OR_RETURN(
      std::vector<int> shape,
      BroadcastShape(Shape(ctx.input(0)), Shape(ctx.input(1))));
  return ExpectOutputShape(ctx, 0, shape);
}

template <typename Op>
absl::Status Invoke(const OpContext& ctx) {
  VELMORA_RETURN_IF_ERROR(Prepare<Op>(ctx));
  const Activation activation = ActivationOf<Op>(ctx);
  const TfLiteTensor* a = ctx.input(0);
  const TfLiteTensor* b = ctx.input(1);
  const float* pa = a->data.f;
  const float* pb = b->data.f;
  float* out = ctx.output(0)->data.f;
  const int64_t na = NumElements(a);
  const int64_t nb = NumElements(b);
  const int64_t n = NumElements(ctx.output(0));
  // Counts are enough to decide: Prepare has accepted both shapes as broadcasting to the output's,
  // so an input with as many elements as a non-empty output can lack only leading 1s, and index i
  // matches in all buffers.
  if (na == n && nb == n) {
    for (int64_t i = 0; i < n; ++i) out[i] = Op::Apply(pa[i], pb[i]);
  } else if (nb == 1 && na == n) {
    for (int64_t i = 0; i < n; ++i) out[i] = Op::Apply(pa[i], pb[0]);
  } else if (na == 1 && nb == n) {
    // A separate loop keeps a as the first operand, which matters for SUB and DIV: 1 / 4 must not
    // become 4 / 1.
    for (int64_t i = 0; i < n; ++i) out[i] = Op::Apply(pa[0], pb[i]);
  } else {
    // The general case, such as [2, 3] with [3]: output element 4 is row 1, column 1, and combines
    // pa[4] with pb[1].
    ForEachBroadcast(Shape(ctx.output(0)), Shape(a), Shape(b),
                     [&](int64_t o, int64_t ia, int64_t ib) {
                       out[o] = Op::Apply(pa[ia], pb[ib]);
                     });
  }
  ActivateAll(out, n, activation);
  return absl::OkStatus();
}

template <typename Op>
const TfLiteRegistration* Registration() {
  // One static table exists per Op, so repeated calls return the same pointer and the caller must
  // not free it.
  static const TfLiteRegistration r{kernels::Prepare<Op>, kernels::Invoke<Op>};
  return &r;
}

}  // namespace
}  // namespace tflite::kernels

namespace tflite::ops::builtin {

const TfLiteRegistration* Register_ADD() {
  return kernels::Registration<kernels::AddOp>();
}
const TfLiteRegistration* Register_SUB() {
  return kernels::Registration<kernels::SubOp>();
}
const TfLiteRegistration* Register_MUL() {
  return kernels::Registration<kernels::MulOp>();
}
const TfLiteRegistration* Register_DIV() {
  return kernels::Registration<kernels::DivOp>();
}
const TfLiteRegistration* Register_MAXIMUM() {
  return kernels::Registration<kernels::MaxOp>();
}
const TfLiteRegistration* Register_MINIMUM() {
  return kernels::Registration<kernels::MinOp>();
}
const TfLiteRegistration* Register_PRELU() {
  return kernels::Registration<kernels::PreluOp>();
}

}  // namespace tflite::ops::builtin
