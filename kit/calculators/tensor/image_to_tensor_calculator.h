// ImageToTensorCalculator: turns each frame into a model's float input
// tensor.
//
// Ports:
//   input stream  IMAGE_GPU (GpuBuffer) or IMAGE (Image, GPU- or
//                 CPU-backed), exactly one: the frame, 32-bit BGRA
//   output stream TENSORS: a std::vector<Tensor> holding one float32 tensor
//                 [1, H, W, 4], at the frame's timestamp
// Options (ImageToTensorCalculatorOptions): output_tensor_width W and
// output_tensor_height H (each 1..kMaxTensorSide, the tensor's storage at
// most Tensor::kMaxBytes; required);
// keep_aspect_ratio (default false: the whole frame stretched to W x H);
// output_tensor_float_range [min, max] (unset: [0, 1]); border_mode
// BORDER_ZERO, or BORDER_REPLICATE (also what BORDER_UNSPECIFIED means);
// gpu_origin has no effect here (frames and tensors are both stored top row
// first).
//
// The frame is sampled bilinearly, red, green and blue mapped from 0..1
// onto [min, max] into channels 0, 1 and 2, channel 3 0: the GPU layer's
// image-to-tensor kernel, whose header gives the exact definition
// (kit/gpu/kernels/image_to_tensor.h).
//
// A timestamp without a frame yields nothing. A frame that is not 32-bit
// BGRA fails the run with "Only BGRA/RGBA textures are supported, passed
// format: " and the format's four-character code as a decimal number; an
// empty frame fails it too. Invalid options fail the graph's
// initialisation.
//
// Tensors come from a pool the stage owns: a tensor a downstream stage
// still holds is never written again; once released, its storage serves a
// later frame. Process runs one frame at a time (the stage keeps the
// kernel's plan for the stream's frame size).
#ifndef KIT_CALCULATORS_TENSOR_IMAGE_TO_TENSOR_CALCULATOR_H_
#define KIT_CALCULATORS_TENSOR_IMAGE_TO_TENSOR_CALCULATOR_H_

#include "absl/status/status.h"
#include "kit/framework/calculator_base.h"
#include "kit/gpu/kernels/image_to_tensor.h"
#include "kit/gpu/tensor_pool.h"

namespace kit {

class ImageToTensorCalculator : public CalculatorBase {
 public:
  // Largest tensor width or height.
  static constexpr int kMaxTensorSide = 16384;

  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;

 private:
  int width_ = 0;
  int height_ = 0;
  ImageToTensorOptions kernel_options_;
  ImageToTensorConverter converter_;
  TensorPool pool_;
};

}  // namespace kit

#endif  // KIT_CALCULATORS_TENSOR_IMAGE_TO_TENSOR_CALCULATOR_H_
