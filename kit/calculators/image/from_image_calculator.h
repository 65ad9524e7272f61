// FromImageCalculator: unwraps the kit's Image into its GPU buffer or its
// CPU frame, without copying pixels.
//
// Input stream IMAGE: an Image. Output stream: exactly one of IMAGE_GPU (the
// image's GpuBuffer: the same pixel buffer for a GPU image, a buffer over
// the frame's memory for a CPU image) and IMAGE_CPU (an ImageFrame sharing
// the image's memory), at the image's timestamp. An empty image fails the
// stage.
#ifndef KIT_CALCULATORS_IMAGE_FROM_IMAGE_CALCULATOR_H_
#define KIT_CALCULATORS_IMAGE_FROM_IMAGE_CALCULATOR_H_

#include "absl/status/status.h"
#include "kit/framework/calculator_base.h"

namespace kit {

class FromImageCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Process(CalculatorContext* cc) override;
};

}  // namespace kit

#endif  // KIT_CALCULATORS_IMAGE_FROM_IMAGE_CALCULATOR_H_
