// Mask shaping, on the mask alone: a threshold with an edge softness (a
// ramp around the threshold; softness 0 cuts hard), then a feather that
// moves the edge inwards (erosion) or outwards (dilation) and softens it.
//
// Definition, exactly in integers, with T = round(255 threshold) and W =
// round(255 softness):
//   ramp   W = 0: v = 255 when m >= T, else 0;
//          W > 0: v = clamp(floor(((2m - 2T + W) 255 + W) / (2W)), 0, 255),
//          the line through (T - W/2, 0) and (T + W/2, 255); threshold 0.5
//          with softness 1 leaves the mask as it is.
//   feather F pixels (F < 0 inwards, F > 0 outwards; 0 skips this step):
//          the minimum (F < 0) or maximum (F > 0) of v over the
//          (2|F| + 1)^2 square around each pixel, clipped to the plane;
//          then a box average of radius R = (|F| + 1) / 2, horizontal then
//          vertical, each over 2R + 1 taps with the edge pixels repeated
//          outwards and rounded to 8 bits as round(sum / n) = (2 sum + n) /
//          (2n) rounded down.
//
// ShapeMask is the fast form (a lookup table, min/max over doubling
// windows, running sums; rows vectorised on the AVX2 path);
// ShapeMaskReference the plain per-pixel definition, for tests. Both give
// the same bytes. Thread-safe (no state).
#ifndef VELMORA_FRONTEND_EFFECTS_MASK_SHAPING_H_
#define VELMORA_FRONTEND_EFFECTS_MASK_SHAPING_H_

#include "absl/status/status.h"
#include "frontend/effects/plane.h"
#include "kit/gpu/kernels/kernel_path.h"

namespace velmora::effects {

inline constexpr int kMaxFeather = 100;

struct ShapingOptions {
  double threshold = 0.5;  // 0..1
  double softness = 1.0;   // 0 (hard) .. 1
  int feather = 0;         // -kMaxFeather..kMaxFeather pixels
};

// True when the options leave every mask as it is.
bool ShapingIsIdentity(const ShapingOptions& options);

// `out` is the mask's size and may be the mask itself. Its passes run in
// `bands` when given.
absl::Status ShapeMask(const ConstPlane& mask, const ShapingOptions& options,
                       const Plane& out,
                       kit::KernelPath path = kit::KernelPath::kAuto,
                       const RowBands* bands = nullptr);

absl::Status ShapeMaskReference(const ConstPlane& mask,
                                const ShapingOptions& options,
                                const Plane& out);

}  // namespace velmora::effects

#endif  // VELMORA_FRONTEND_EFFECTS_MASK_SHAPING_H_
