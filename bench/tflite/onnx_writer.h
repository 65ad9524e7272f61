// Writes a benchmark Network as an ONNX model (opset 13, NCHW), so that
// runtimes that read ONNX (OpenCV DNN, ONNX Runtime) run exactly the layers
// and weights the delegate and DirectXnnpackNetwork run. The input is
// "input" [1, C, H, W] and the output "output" [1, C, H, W]: the network's
// NHWC tensors transposed. Padding SAME becomes the explicit pads the
// TFLite rule gives (the odd pixel at the end), and each resize keeps its
// coordinate rule (half-pixel, align-corners or the legacy asymmetric one).
#ifndef VELMORA_BENCH_TFLITE_ONNX_WRITER_H_
#define VELMORA_BENCH_TFLITE_ONNX_WRITER_H_

#include <string>

#include "absl/status/statusor.h"
#include "bench/tflite/network.h"

namespace velmora::bench {

// How ReLU6 is written: kStandard as opset 13 has it (Clip with its bounds
// as inputs, which ONNX Runtime checks); kBoundsAsAttributes as the ONNX
// importer of OpenCV 4.6 reads it (Clip with min and max attributes).
enum class OnnxDialect { kStandard, kBoundsAsAttributes };

// Unimplemented for a layer kind with no ONNX form here (transposed
// convolution).
absl::StatusOr<std::string> WriteOnnxModel(
    const Network& network, OnnxDialect dialect = OnnxDialect::kStandard);

}  // namespace velmora::bench

#endif  // VELMORA_BENCH_TFLITE_ONNX_WRITER_H_
