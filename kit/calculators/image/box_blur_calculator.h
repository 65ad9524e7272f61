// BoxBlurCalculator: a blurred copy of each frame, for background blur.
//
// Input stream IMAGE_GPU: the frame, a 32-bit BGRA GpuBuffer. Output stream
// IMAGE_GPU: a new BGRA buffer of the frame's size, at the frame's
// timestamp, holding the box blur of kit/gpu/kernels/box_blur.h (`passes`
// passes of `radius`; see BoxBlurCalculatorOptions). One output per input
// frame; a frame that is not BGRA fails the stage. Output and scratch
// buffers come from the GPU context's pools, and the kernel runs in row
// bands across the context's workers.
#ifndef KIT_CALCULATORS_IMAGE_BOX_BLUR_CALCULATOR_H_
#define KIT_CALCULATORS_IMAGE_BOX_BLUR_CALCULATOR_H_

#include <memory>

#include "absl/status/status.h"
#include "kit/framework/calculator_base.h"
#include "kit/gpu/gpu_context.h"

namespace kit {

class BoxBlurCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;

  // The radius the stage uses for a frame when its options leave it at 0.
  static int DefaultRadius(int width, int height);

 private:
  std::shared_ptr<GpuContext> gpu_;
  int radius_ = 0;
  int passes_ = 3;
};

}  // namespace kit

#endif  // KIT_CALCULATORS_IMAGE_BOX_BLUR_CALCULATOR_H_
