// Mask blending: puts a frame over a background where a mask says so, with
// the mask's soft edge as the weight. The MaskedBlendCalculator stage runs
// this kernel for blurred and replaced backgrounds.
//
// Definition, per pixel, exactly in 8-bit integers (divisions round to the
// nearest integer; no ties occur, as 255 is odd):
//   m = mask value (0..255); with invert_mask, m = 255 - m.
//   For each colour channel (B, G, R) of the frame f and the background b:
//     out_c = round((f_c * m + b_c * (255 - m)) / 255)
//   out_A = f_A (alpha is never blended).
// So a mask of 255 keeps the frame, 0 shows the background, and values in
// between mix the two in proportion.
//
// Geometry: the background, the mask and the output must have the frame's
// size; rows may be padded. The mask is a ConstMaskView (one byte per pixel,
// or one channel of 4-byte pixels). The output may be the frame or the
// background itself (in place) but must not otherwise overlap them or the
// mask. Violations give InvalidArgument and write nothing.
//
// BlendBgraByMask is the fast kernel (AVX2 where the CPU has it); the
// context overload splits a large frame into row bands across the context's
// workers. BlendBgraByMaskReference is the plain per-pixel definition, for
// tests.
#ifndef KIT_GPU_KERNELS_MASK_BLEND_H_
#define KIT_GPU_KERNELS_MASK_BLEND_H_

#include "absl/status/status.h"
#include "kit/gpu/gpu_context.h"
#include "kit/gpu/kernels/image_view.h"
#include "kit/gpu/kernels/kernel_path.h"

namespace kit {

struct MaskBlendOptions {
  bool invert_mask = false;
};

absl::Status BlendBgraByMask(const ConstBgraView& frame,
                             const ConstBgraView& background,
                             const ConstMaskView& mask,
                             const MaskBlendOptions& options,
                             const BgraView& out,
                             KernelPath path = KernelPath::kAuto);

absl::Status BlendBgraByMask(GpuContext& context, const ConstBgraView& frame,
                             const ConstBgraView& background,
                             const ConstMaskView& mask,
                             const MaskBlendOptions& options,
                             const BgraView& out);

absl::Status BlendBgraByMaskReference(const ConstBgraView& frame,
                                      const ConstBgraView& background,
                                      const ConstMaskView& mask,
                                      const MaskBlendOptions& options,
                                      const BgraView& out);

}  // namespace kit

#endif  // KIT_GPU_KERNELS_MASK_BLEND_H_
