#include "tflite/kernels/dequantize.h"

#include <cstring>
#include <limits>

#include "tflite/file_format.h"
#include "tflite/float16.h"
#include "tflite/kernels/kernel_util.h"

namespace tflite::kernels {
namespace {

// `i` counts elements, not bytes. The copy avoids dereferencing a `T` pointer that may be
// misaligned in the byte buffer.
template <typename T>
T Load(const uint8_t* data, int64_t i) {
  T v;
  std::memcpy(&v, data + i * static_cast<int64_t>(sizeof(T)), sizeof(T));
  return v;
}

// scale * (value - zero_point), defined for every scale and zero point a
// file can hold: the difference of an element (at most 16 bits) and a 64-bit
// zero point is taken in double, where it cannot overflow (an INT64_MIN zero
// point is exact there), and a product beyond float's range becomes an
// infinity of its sign rather than an out-of-range conversion.
float Affine(int64_t value, int64_t zero_point, float scale) {
  const double real =
      static_cast<double>(scale) *
      (static_cast<double>(value) - static_cast<double>(zero_point));
  if (real > std::numeric_limits<float>::max()) {
    return std::numeric_limits<float>::infinity();
  }
  if (real < -std::numeric_limits<float>::max()) {
    return -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(real);
}

template <typename T>
void DequantizeAffine(const uint8_t* data, int64_t count, int64_t inner,
                      const AffineQuantization& q, float* out) {
  const int64_t channels = static_cast<int64_t>(q.scale.size());
  for (int64_t i = 0; i < count; ++i) {
    const int64_t c = channels == 1 ? 0 : (i / inner) % channels;
    out[i] = Affine(static_cast<int64_t>(Load<T>(data, i)), q.zero_point[c],
                    q.scale[c]);
  }
}

}  // namespace

absl::Status DequantizeToFloat(int8_t file_type, const uint8_t* data,
                               absl::Span<const int> shape,
                               const AffineQuantization* quantization,
                               float* out) {
  int64_t count = 1;
  for (int d : shape) count *= d;
  if (file_type == file::kFloat16) {
    for (int64_t i = 0; i < count; ++i) {
      out[i] = HalfToFloat(Load<uint16_t>(data, i));
    }
    return absl::OkStatus();
  }
  if (!(file_type == file::kInt8 || file_type == file::kUInt8 ||
        file_type == file::kInt16)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "DEQUANTIZE of ", file::TypeName(file_type), " data is not supported"));
  }
  if (!(quantization != nullptr && !quantization->scale.empty() &&
        quantization->scale.size() == quantization->zero_point.size())) {
    return absl::InvalidArgumentError(
        "DEQUANTIZE needs affine quantisation parameters");
  }
  int64_t inner = 1;
  if (quantization->scale.size() > 1) {
    const int dim = quantization->dimension;
    if (!(dim >= 0 && dim < static_cast<int>(shape.size()) &&
          shape[dim] == static_cast<int>(quantization->scale.size()))) {
      return absl::InvalidArgumentError(
          "per-axis quantisation does not match the shape");
    }
    for (size_t d = dim + 1; d < shape.size(); ++d) inner *= shape[d];
  }
  switch (file_type) {
    case file::kInt8:
      DequantizeAffine<int8_t>(data, count, inner, *quantization, out);
      break;
    case file::kUInt8:
      DequantizeAffine<uint8_t>(data, count, inner, *quantization, out);
      break;
    default:
      DequantizeAffine<int16_t>(data, count, inner, *quantization, out);
      break;
  }
  return absl::OkStatus();
}

}  // namespace tflite::kernels

#include "tflite/kernels/kernels.h"

namespace tflite::ops::builtin {
namespace {

// Every DEQUANTIZE of a constant was expanded when the interpreter was
// built; one that is left reads an activation, which is never float16 or
// quantised here.
absl::Status PrepareDequantize(const OpContext&) {
  return absl::InvalidArgumentError(
      "DEQUANTIZE is supported only on constant inputs, which are expanded "
      "when the interpreter is built");
}

}  // namespace

const TfLiteRegistration* Register_DEQUANTIZE() {
  // The invoke entry is null because prepare never succeeds.
  static const TfLiteRegistration r{PrepareDequantize, nullptr};
  return &r;
}

}  // namespace tflite::ops::builtin
