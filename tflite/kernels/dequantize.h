// DEQUANTIZE on the reference path: expands float16 and affine-quantised
// int8 / uint8 / int16 data into float32. The interpreter applies it to
// constant inputs when it is built (DEQUANTIZE of a non-constant tensor is
// not supported, since activations are float32 throughout).
//
// The arithmetic is defined for every scale and zero point (any int64, any
// float, NaN included): each value is scale * (q - zero_point) computed in
// double, and one past float's range is an infinity of its sign.
#ifndef VELMORA_TFLITE_KERNELS_DEQUANTIZE_H_
#define VELMORA_TFLITE_KERNELS_DEQUANTIZE_H_

#include <cstdint>
#include <vector>

#include "absl/status/status.h"
#include "absl/types/span.h"

namespace tflite::kernels {

struct AffineQuantization {
  std::vector<float> scale;         // one, or one per index of `dimension`
  std::vector<int64_t> zero_point;  // same length as scale
  int dimension = 0;
};

// `file_type` is the file's TensorType code; `data` holds numel(shape)
// little-endian elements of it. `quantization` is required for the integer
// types and ignored for float16. Writes numel(shape) floats to `out`.
absl::Status DequantizeToFloat(int8_t file_type, const uint8_t* data,
                               absl::Span<const int> shape,
                               const AffineQuantization* quantization,
                               float* out);

}  // namespace tflite::kernels

#endif  // VELMORA_TFLITE_KERNELS_DEQUANTIZE_H_
