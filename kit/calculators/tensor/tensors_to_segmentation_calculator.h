// TensorsToSegmentationCalculator: turns a segmentation model's output
// tensor into a mask image of the frame's size.
//
// Ports:
//   input stream  TENSORS (std::vector<Tensor>): the model's outputs; only
//                 the first is used. It must be 32-bit float, shaped
//                 [1, h, w, c] or [h, w, c], channel-last.
//   input stream  OUTPUT_SIZE (std::pair<int, int>, optional): the mask's
//                 width, then height. Without it the mask is w x h.
//   output stream MASK (Image): a 32-bit BGRA GPU buffer from the GPU
//                 context's pool, at the input timestamp.
// Options (TensorsToSegmentationCalculatorOptions):
//   activation NONE (the value is the tensor's; c must be 1), SIGMOID
//   (1 / (1 + exp(-v)); c must be 1) or SOFTMAX (c must be 2; the value is
//   the softmax weight of channel output_layer_index, 0 or 1).
//   gpu_origin TOP_LEFT keeps tensor row 0 as mask row 0; every other
//   origin (CONVENTIONAL, DEFAULT, and the option left unset) flips the
//   rows, so tensor row 0 becomes the mask's last row.
// Each tensor cell's value becomes a small mask pixel with red = alpha =
// the value limited to [0, 1] at 8 bits, green = blue = 0, and the small
// mask is drawn over the whole output with bilinear filtering and edge
// clamping (kit/gpu/kernels/tensor_to_mask.h gives the exact arithmetic).
//
// A timestamp without tensors (the frame produced none) yields no mask; with
// the default input policy the stage still runs there when OUTPUT_SIZE has a
// packet, and emits nothing. An empty tensor vector, a tensor of another
// type, rank, batch or channel count, a missing OUTPUT_SIZE packet where
// TENSORS has one, and an output size that is not positive fail the stage.
// Process keeps no state between calls.
#ifndef KIT_CALCULATORS_TENSOR_TENSORS_TO_SEGMENTATION_CALCULATOR_H_
#define KIT_CALCULATORS_TENSOR_TENSORS_TO_SEGMENTATION_CALCULATOR_H_

#include <memory>

#include "absl/status/status.h"
#include "kit/calculators/tensor/tensors_to_segmentation_calculator.pb.h"
#include "kit/framework/calculator_base.h"
#include "kit/gpu/gpu_context.h"
#include "kit/gpu/kernels/tensor_to_mask.h"

namespace kit {

class TensorsToSegmentationCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;

 private:
  std::shared_ptr<GpuContext> gpu_;
  TensorsToSegmentationCalculatorOptions::Activation activation_ =
      TensorsToSegmentationCalculatorOptions::NONE;
  int output_layer_index_ = 1;
  MaskRows rows_ = MaskRows::kAsPlane;
};

}  // namespace kit

#endif  // KIT_CALCULATORS_TENSOR_TENSORS_TO_SEGMENTATION_CALCULATOR_H_
