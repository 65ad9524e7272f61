// DecodeImageCalculator: turns the bytes of a picture file (PNG, JPEG, BMP,
// WebP, TIFF and the other formats OpenCV reads) into a BGRA image, for
// stages that take a picture as a side packet (a replacement background).
//
// Input side packet CONTENTS (std::string): the file's bytes, as
// LocalFileContentsCalculator reads them. Output side packet IMAGE
// (ImageFrame): the picture, 32-bit BGRA, opaque unless the file carries
// alpha. Empty contents (a file that was not found reads as empty) and bytes
// that do not decode fail the stage when it opens.
#ifndef KIT_CALCULATORS_IMAGE_DECODE_IMAGE_CALCULATOR_H_
#define KIT_CALCULATORS_IMAGE_DECODE_IMAGE_CALCULATOR_H_

#include "absl/status/status.h"
#include "kit/framework/calculator_base.h"

namespace kit {

class DecodeImageCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;
};

}  // namespace kit

#endif  // KIT_CALCULATORS_IMAGE_DECODE_IMAGE_CALCULATOR_H_
