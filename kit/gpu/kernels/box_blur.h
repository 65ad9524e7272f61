// Box blurring of a BGRA frame: the blurred copy behind a background blur.
// Repeated box passes approach a Gaussian blur (three passes come close).
//
// Definition, exactly in integers. One pass of radius r over an image p is a
// horizontal box average followed by a vertical one, each over n = 2r + 1
// taps, each rounded to 8 bits:
//   h(x, y)_c = round(sum_{k=-r..r} p(clamp_x(x + k), y)_c / n)
//   v(x, y)_c = round(sum_{k=-r..r} h(x, clamp_y(y + k))_c / n)
// where clamp_x and clamp_y keep the index inside the image (the edge pixels
// repeat outwards) and round(s / n) is (2s + n) / (2n) rounded down (n is
// odd, so no ties occur). All four channels are averaged, alpha included, so
// an opaque frame stays opaque. The output is `passes` such passes applied
// one after another to the source.
//
// Geometry: the output has the source's size; rows may be padded. `scratch`
// is a caller-provided image of the same size for the horizontal results.
// The output may be the source itself (in place); the scratch must overlap
// neither. radius must lie in 0..kMaxBoxBlurRadius (0 copies the source)
// and passes in 1..kMaxBoxBlurPasses. Violations give InvalidArgument and
// write nothing.
//
// BoxBlurBgra is the fast kernel: running sums whatever the radius, AVX2
// where the CPU has it; the context overload splits each half-pass into row
// bands across the context's workers. BoxBlurBgraReference is the plain
// per-pixel definition, for tests (its cost grows with the radius).
#ifndef KIT_GPU_KERNELS_BOX_BLUR_H_
#define KIT_GPU_KERNELS_BOX_BLUR_H_

#include "absl/status/status.h"
#include "kit/gpu/gpu_context.h"
#include "kit/gpu/kernels/image_view.h"
#include "kit/gpu/kernels/kernel_path.h"

namespace kit {

inline constexpr int kMaxBoxBlurRadius = 1024;
inline constexpr int kMaxBoxBlurPasses = 8;

struct BoxBlurOptions {
  int radius = 1;
  int passes = 3;
};

absl::Status BoxBlurBgra(const ConstBgraView& source,
                         const BoxBlurOptions& options, const BgraView& scratch,
                         const BgraView& out,
                         KernelPath path = KernelPath::kAuto);

absl::Status BoxBlurBgra(GpuContext& context, const ConstBgraView& source,
                         const BoxBlurOptions& options, const BgraView& scratch,
                         const BgraView& out);

absl::Status BoxBlurBgraReference(const ConstBgraView& source,
                                  const BoxBlurOptions& options,
                                  const BgraView& out);

}  // namespace kit

#endif  // KIT_GPU_KERNELS_BOX_BLUR_H_
