// ImagePropertiesCalculator: the size of each image on a stream.
//
// Input stream: exactly one of IMAGE_GPU (a GpuBuffer) and IMAGE (the kit's
// Image, or an ImageFrame). Output stream SIZE: a std::pair<int, int>, the
// image's width then its height, at the image's timestamp. Nothing is
// copied or converted; an IMAGE packet of another type, or an empty image,
// fails the stage.
#ifndef KIT_CALCULATORS_IMAGE_IMAGE_PROPERTIES_CALCULATOR_H_
#define KIT_CALCULATORS_IMAGE_IMAGE_PROPERTIES_CALCULATOR_H_

#include "absl/status/status.h"
#include "kit/framework/calculator_base.h"

namespace kit {

class ImagePropertiesCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Process(CalculatorContext* cc) override;
};

}  // namespace kit

#endif  // KIT_CALCULATORS_IMAGE_IMAGE_PROPERTIES_CALCULATOR_H_
