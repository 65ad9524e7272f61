// Small TfLite models for the inference and model-loading stage tests, the
// reference kernels' answer for them, and kit Tensors filled with
// deterministic values.
#ifndef VELMORA_TESTS_CALCULATORS_INFERENCE_TEST_MODELS_H_
#define VELMORA_TESTS_CALCULATORS_INFERENCE_TEST_MODELS_H_

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "kit/gpu/tensor.h"

namespace kit::testing {

// [1, 16, 16, channels] -> CONV_2D 3x3 (8 channels, RELU) = features ->
// CONV_2D 1x1 (1 channel) -> LOGISTIC = mask. Outputs in the order
// (mask [1, 16, 16, 1], features [1, 16, 16, 8]): not the order in which
// they are produced.
std::string TwoOutputConvModel(int channels);

// [1, 8, 8, 4] -> MaxPoolingWithArgmax2D 2x2 -> MaxUnpooling2D ->
// Convolution2DTransposeBias 3x3 stride 1 (1 channel) -> [1, 8, 8, 1].
std::string CustomOpsModel();

// A first input of type UINT8 with an affine quantisation table.
std::string QuantizedInputModel();

// RELU over [1, 1, 1, 2, 2]: a 5-dimensional output.
std::string FiveDimensionalOutputModel();

// [1, 2] -> y = x * 2.
std::string TinyModel();

// The outputs of `model` on the reference kernels (GPU-only custom
// operators excepted), as floats in model order.
absl::StatusOr<std::vector<std::vector<float>>> ReferenceOutputs(
    const std::string& model, const std::vector<std::vector<float>>& inputs);

// Deterministic values in [-1, 1].
std::vector<float> Values(size_t count, unsigned seed);

// A float32 kit Tensor holding `values` (zeros when `values` is empty).
Tensor FloatTensor(const Tensor::Shape& shape,
                   const std::vector<float>& values);

std::vector<float> FloatsOf(const Tensor& tensor);

}  // namespace kit::testing

#endif  // VELMORA_TESTS_CALCULATORS_INFERENCE_TEST_MODELS_H_
