// RecolorCalculator: blends a colour into a frame where a mask is set.
//
// Ports (exactly one of each pair):
//   input stream  IMAGE_GPU (GpuBuffer) or IMAGE (ImageFrame): the frame,
//                 32-bit BGRA
//   input stream  MASK_GPU (GpuBuffer) or MASK (ImageFrame): the mask, of
//                 the frame's size, 32-bit BGRA or RGBA (the channel named
//                 by mask_channel holds the mask value) or 8-bit gray
//   output stream of the frame's kind (IMAGE_GPU or IMAGE): the recoloured
//                 frame, a new 32-bit BGRA image of the frame's size
// Options (RecolorCalculatorOptions): mask_channel RED (default) or ALPHA
// (UNKNOWN is refused), color (r, g, b, each 0..255; unset components are
// 0), invert_mask (default false), adjust_with_luminance (default true).
//
// Per pixel, in 8-bit integers (divisions round to nearest):
//   m = mask value (0..255); with invert_mask, m = 255 - m
//   w = round(m * l / 255) with adjust_with_luminance, where
//       l = floor((77 R + 150 G + 29 B + 128) / 256) is the frame pixel's
//       luminance; otherwise w = m
//   out_c = round((c * (255 - w) + k * w) / 255) for each colour channel c
//       (B, G, R) of the frame and the colour's component k
//   out_A = the frame's alpha
// that is, out = frame * (1 - w/255) + colour * w/255. The blend is the GPU
// layer's recolour kernel (kit/gpu/kernels/recolor.h).
//
// A frame whose mask is missing at its timestamp is passed on unchanged.
// A frame that is not BGRA, or a mask of another size or format, fails the
// stage. Output buffers come from the GPU context's pool, so the stage asks
// for the GPU service (required with the GPU ports; with the CPU ports it
// uses the pool when the service exists and plain frames otherwise).
#ifndef KIT_CALCULATORS_IMAGE_RECOLOR_CALCULATOR_H_
#define KIT_CALCULATORS_IMAGE_RECOLOR_CALCULATOR_H_

#include <memory>

#include "absl/status/status.h"
#include "kit/framework/calculator_base.h"
#include "kit/gpu/gpu_context.h"
#include "kit/gpu/kernels/recolor.h"

namespace kit {

class RecolorCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;

 private:
  std::shared_ptr<GpuContext> gpu_;
  RecolorOptions blend_;
  MaskChannel mask_channel_ = MaskChannel::kRed;
};

}  // namespace kit

#endif  // KIT_CALCULATORS_IMAGE_RECOLOR_CALCULATOR_H_
