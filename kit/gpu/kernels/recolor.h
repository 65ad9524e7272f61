// Recolouring: blends a colour into a BGRA frame where a mask says so. The
// RecolorCalculator stage runs this kernel.
//
// Definition, per pixel, exactly in 8-bit integers (all divisions round to
// the nearest integer; no ties occur, as 255 is odd):
//   m = mask value (0..255); with invert_mask, m = 255 - m.
//   With adjust_with_luminance the weight is scaled by the frame pixel's
//   luminance:
//     l = (77 R + 150 G + 29 B + 128) / 256, rounded down   (0..255;
//         the weights approximate 0.299, 0.587, 0.114 in 1/256)
//     w = round(m * l / 255)
//   otherwise w = m.
//   For each colour channel c of the frame (B, G, R) with colour value k:
//     out_c = round((c * (255 - w) + k * w) / 255)
//   that is out = frame * (1 - w/255) + colour * (w/255).
//   out_A = frame A (alpha is never blended).
// So a mask of 0 leaves the frame as it is, a mask of 255 (without luminance)
// paints the colour, and with luminance dark pixels keep more of themselves.
//
// Geometry: the mask and the output must have the frame's width and height;
// rows may be padded. The output may be the frame itself (in place) but must
// not otherwise overlap it or the mask. Violations give InvalidArgument and
// write nothing.
//
// RecolorBgra is the fast kernel (AVX2 where the CPU has it); the context
// overload splits a large frame into row bands across the context's workers.
// RecolorBgraReference is the plain per-pixel definition, for tests.
#ifndef KIT_GPU_KERNELS_RECOLOR_H_
#define KIT_GPU_KERNELS_RECOLOR_H_

#include <cstdint>

#include "absl/status/status.h"
#include "kit/gpu/gpu_context.h"
#include "kit/gpu/kernels/image_view.h"
#include "kit/gpu/kernels/kernel_path.h"

namespace kit {

struct RecolorOptions {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  bool invert_mask = false;
  bool adjust_with_luminance = true;
};

absl::Status RecolorBgra(const ConstBgraView& frame, const ConstMaskView& mask,
                         const RecolorOptions& options, const BgraView& out,
                         KernelPath path = KernelPath::kAuto);

absl::Status RecolorBgra(GpuContext& context, const ConstBgraView& frame,
                         const ConstMaskView& mask,
                         const RecolorOptions& options, const BgraView& out);

absl::Status RecolorBgraReference(const ConstBgraView& frame,
                                  const ConstMaskView& mask,
                                  const RecolorOptions& options,
                                  const BgraView& out);

}  // namespace kit

#endif  // KIT_GPU_KERNELS_RECOLOR_H_
