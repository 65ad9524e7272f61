// Helpers shared by the reference kernels: shape access, argument checks
// that produce clear errors, fused activations and the SAME/VALID padding
// arithmetic. Pure functions; safe from any thread.
#ifndef VELMORA_TFLITE_KERNELS_KERNEL_UTIL_H_
#define VELMORA_TFLITE_KERNELS_KERNEL_UTIL_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/types/span.h"
#include "tflite/common.h"
#include "tflite/model_graph.h"
#include "tflite/op_resolver.h"

namespace tflite::kernels {

inline absl::Span<const int> Shape(const TfLiteTensor* t) {
  return absl::MakeConstSpan(t->dims->data, t->dims->size);
}
inline int Rank(const TfLiteTensor* t) { return t->dims->size; }
inline int Dim(const TfLiteTensor* t, int i) { return t->dims->data[i]; }
inline int64_t NumElements(const TfLiteTensor* t) {
  int64_t n = 1;
  for (int d : Shape(t)) n *= d;
  return n;
}
std::string ShapeString(absl::Span<const int> shape);

// The operator's params of type T; a default T when the operator carries
// another alternative (which the parser never produces for a known code).
template <typename T>
const T& ParamsOf(const OpContext& ctx) {
  static const T kDefault{};
  const T* p = std::get_if<T>(&ctx.op().params);
  return p ? *p : kDefault;
}

// Input/output count and type checks.
absl::Status ExpectInputCount(const OpContext& ctx, int min, int max);
absl::Status ExpectOutputCount(const OpContext& ctx, int count);
// Input `i` present and FLOAT32.
absl::Status ExpectFloatInput(const OpContext& ctx, int i);
// Input `i` present, constant and INT32 (side data).
absl::Status ExpectConstIntInput(const OpContext& ctx, int i);
// Input `i` present and of rank `rank`.
absl::Status ExpectRank(const OpContext& ctx, int i, int rank);
// Output `i` is FLOAT32 and shaped `expected`.
absl::Status ExpectOutputShape(const OpContext& ctx, int i,
                               absl::Span<const int> expected);
// Output 0 shaped like input 0.
absl::Status ExpectSameShapeOutput(const OpContext& ctx);

absl::Status CheckActivation(Activation activation);
inline float Activate(float v, Activation activation) {
  switch (activation) {
    case Activation::kRelu:
      return std::max(v, 0.0f);
    case Activation::kReluN1To1:
      return std::min(std::max(v, -1.0f), 1.0f);
    case Activation::kRelu6:
      return std::min(std::max(v, 0.0f), 6.0f);
    case Activation::kTanh:
      return std::tanh(v);
    default:
      return v;
  }
}
inline void ActivateAll(float* data, int64_t n, Activation activation) {
  if (activation == Activation::kNone) return;
  for (int64_t i = 0; i < n; ++i) data[i] = Activate(data[i], activation);
}

// Output size and padding of one spatial axis of a convolution or pooling.
struct AxisPadding {
  int output = 0;
  int before = 0;  // padding above / left of the input
  int after = 0;
};
// SAME: output = ceil(in / stride), the odd pixel of padding at the end;
// VALID: output = floor((in - effective_kernel) / stride) + 1, no padding.
// The effective kernel is (kernel - 1) * dilation + 1. Fails for a stride,
// kernel or dilation below 1, an unknown padding, or a VALID window larger
// than the input.
absl::StatusOr<AxisPadding> ComputePadding(Padding padding, int in, int kernel,
                                           int stride, int dilation);

// Padding of one axis of a transposed convolution producing `out` from `in`:
// as if a forward convolution of the output produced the input. Fails when
// `in` is not what that forward convolution gives.
absl::StatusOr<AxisPadding> ComputeTransposePadding(Padding padding, int in,
                                                    int out, int kernel,
                                                    int stride);

// Numpy-style broadcast shape of two shapes, or an error naming both.
absl::StatusOr<std::vector<int>> BroadcastShape(absl::Span<const int> a,
                                                absl::Span<const int> b);

// Calls f(out_index, a_index, b_index) for every element of the broadcast
// output shape `out`, where a and b are broadcast to it.
template <typename F>
void ForEachBroadcast(absl::Span<const int> out, absl::Span<const int> a,
                      absl::Span<const int> b, F f) {
  const int rank = static_cast<int>(out.size());
  std::vector<int64_t> sa(rank, 0), sb(rank, 0);
  int64_t stride_a = 1, stride_b = 1;
  for (int d = rank - 1; d >= 0; --d) {
    const int ia = d - (rank - static_cast<int>(a.size()));
    const int ib = d - (rank - static_cast<int>(b.size()));
    const int da = ia >= 0 ? a[ia] : 1;
    const int db = ib >= 0 ? b[ib] : 1;
    sa[d] = da == 1 ? 0 : stride_a;
    sb[d] = db == 1 ? 0 : stride_b;
    stride_a *= da;
    stride_b *= db;
  }
  int64_t total = 1;
  for (int d : out) total *= d;
  if (total == 0) return;
  std::vector<int> index(rank, 0);
  int64_t ia = 0, ib = 0;
  for (int64_t o = 0; o < total; ++o) {
    f(o, ia, ib);
    for (int d = rank - 1; d >= 0; --d) {
      ++index[d];
      ia += sa[d];
      ib += sb[d];
      if (index[d] < out[d]) break;
      ia -= sa[d] * out[d];
      ib -= sb[d] * out[d];
      index[d] = 0;
    }
  }
}

}  // namespace tflite::kernels

#endif  // VELMORA_TFLITE_KERNELS_KERNEL_UTIL_H_
