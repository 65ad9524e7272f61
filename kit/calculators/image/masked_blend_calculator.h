// MaskedBlendCalculator: puts each frame over a background by its mask, with
// the mask's soft edge as the weight: background blur (the background is a
// blurred copy of the frame) and background replacement (a picture).
//
// Ports:
//   input stream  IMAGE_GPU (GpuBuffer): the frame, 32-bit BGRA
//   input stream  MASK_GPU (GpuBuffer): the mask, of the frame's size,
//                 32-bit BGRA or RGBA (the channel named by mask_channel
//                 holds the mask value) or 8-bit gray
//   exactly one of
//     input stream  BACKGROUND_GPU (GpuBuffer): a BGRA background of the
//                   frame's size, one per frame
//     input side packet BACKGROUND (ImageFrame): a BGRA picture of any
//                   size, scaled to cover each frame: its centre part with
//                   the frame's aspect ratio, scaled bilinearly to the
//                   frame's size (computed once per frame size)
//   output stream IMAGE_GPU: a new BGRA buffer of the frame's size
// Options (MaskedBlendCalculatorOptions): mask_channel RED (default) or
// ALPHA, invert_mask (default false).
//
// Per pixel the output is the mask blend of kit/gpu/kernels/mask_blend.h:
// frame * m/255 + background * (1 - m/255), alpha from the frame. A frame
// whose mask or background stream packet is missing at its timestamp is
// passed on unchanged, so every frame yields one output. A frame that is
// not BGRA, or a mask or background of another size or format, fails the
// stage.
#ifndef KIT_CALCULATORS_IMAGE_MASKED_BLEND_CALCULATOR_H_
#define KIT_CALCULATORS_IMAGE_MASKED_BLEND_CALCULATOR_H_

#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "kit/framework/calculator_base.h"
#include "kit/gpu/gpu_buffer.h"
#include "kit/gpu/gpu_context.h"
#include "kit/gpu/image_frame.h"
#include "kit/gpu/kernels/image_view.h"
#include "kit/gpu/kernels/mask_blend.h"

namespace kit {

class MaskedBlendCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;

 private:
  // The picture scaled to cover a width x height frame, made on first use
  // and kept while the frames keep that size.
  absl::StatusOr<GpuBuffer> CoveringPicture(int width, int height);

  std::shared_ptr<GpuContext> gpu_;
  MaskBlendOptions blend_;
  MaskChannel mask_channel_ = MaskChannel::kRed;
  std::shared_ptr<const ImageFrame> picture_;
  GpuBuffer covering_;
};

}  // namespace kit

#endif  // KIT_CALCULATORS_IMAGE_MASKED_BLEND_CALCULATOR_H_
