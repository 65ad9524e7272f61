// How the inference stages match kit Tensors to a model's inputs and
// outputs: which input tensors a model input accepts, how they reach it,
// and the shapes of the output tensors.
//
// A model input accepts a float32 tensor whose shape equals the input's
// shape once leading dimensions of 1 are set aside on both sides; such a
// tensor is read in place. A model input of fewer than 4 channels
// [..., C] (C < 4) also accepts a [..., 4] tensor with the same leading
// dimensions, the delegate's 4-channel layout: the first C channels of each
// element are copied into the input. Anything else is refused with a message
// naming both shapes. Pure functions, safe from any thread.
#ifndef KIT_CALCULATORS_TENSOR_INFERENCE_CALCULATOR_TENSORS_H_
#define KIT_CALCULATORS_TENSOR_INFERENCE_CALCULATOR_TENSORS_H_

#include <cstdint>
#include <string>

#include "absl/status/statusor.h"
#include "kit/gpu/tensor.h"
#include "tflite/common.h"

namespace kit {

enum class InputFeed {
  kInPlace,        // the tensor's memory is the model input
  kFirstChannels,  // the first C of every 4 channels are copied
};

// How `tensor` feeds model input `position`, whose runtime tensor is
// `model_input`; InvalidArgument when it cannot. `stage` prefixes messages.
absl::StatusOr<InputFeed> MatchInput(const std::string& stage, int position,
                                     const Tensor& tensor,
                                     const TfLiteTensor& model_input);

// dst[p * channels + c] = src[p * 4 + c] for every pixel p < pixels and
// channel c < channels.
void CopyFirstChannels(const float* src, std::int64_t pixels, int channels,
                       float* dst);

// The shape of a runtime tensor.
Tensor::Shape ShapeOf(const TfLiteTensor& tensor);

// "[1, 256, 256, 4]".
std::string ShapeString(const Tensor::Shape& shape);

}  // namespace kit

#endif  // KIT_CALCULATORS_TENSOR_INFERENCE_CALCULATOR_TENSORS_H_
