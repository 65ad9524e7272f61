// Bilinear scaling of a 4-channel, 8-bit image (BGRA) into another size, with
// edge clamping: how a small mask is drawn over a frame-sized buffer.
//
// Definition, per output pixel (x, y) of a D_w x D_h output from a
// S_w x S_h source, exactly in integers. The sample point is the output
// pixel's centre mapped into the source, in source pixels:
//   s = ((2x + 1) S_w - D_w) / (2 D_w)
// taken to 1/128 of a pixel: t = floor(s * 128) (t = 0 when s <= 0). Then
//   i0 = t / 128, f = t % 128, i1 = i0 + 1,
// except that at the edges the sample clamps: s <= 0 gives i0 = i1 = 0, f = 0,
// and i0 >= S_w - 1 gives i0 = i1 = S_w - 1, f = 0. The same for y with
// S_h and D_h gives j0, j1 and g. Each channel is
//   out = ((p(i0, j0)(128 - g) + p(i0, j1) g)(128 - f)
//          + (p(i1, j0)(128 - g) + p(i1, j1) g) f + 8192) / 16384,
// rounded down. The four weights sum to 16384 exactly, so a region of one
// value keeps that value, and out never leaves 0..255.
//
// The output must not overlap the source (InvalidArgument otherwise, as for
// empty or null views). ScaleBgraBilinear is the fast kernel; the context
// overload splits large outputs into row bands across the context's workers;
// ScaleBgraBilinearReference is the plain per-pixel definition, for tests.
#ifndef KIT_GPU_KERNELS_BILINEAR_SCALE_H_
#define KIT_GPU_KERNELS_BILINEAR_SCALE_H_

#include "absl/status/status.h"
#include "kit/gpu/gpu_context.h"
#include "kit/gpu/kernels/image_view.h"
#include "kit/gpu/kernels/kernel_path.h"

namespace kit {

absl::Status ScaleBgraBilinear(const ConstBgraView& source,
                               const BgraView& output,
                               KernelPath path = KernelPath::kAuto);

absl::Status ScaleBgraBilinear(GpuContext& context, const ConstBgraView& source,
                               const BgraView& output);

absl::Status ScaleBgraBilinearReference(const ConstBgraView& source,
                                        const BgraView& output);

}  // namespace kit

#endif  // KIT_GPU_KERNELS_BILINEAR_SCALE_H_
