// Edge refinement at full resolution: the mask, drawn up from the model's
// small grid, is filtered with the full-resolution frame as its guide (a
// guided filter on the frame's grey levels, run on a subsampled grid and
// applied at full resolution), so its edge moves onto the picture's own
// edges (hair, shoulders, fingers) instead of following a blurry outline.
//
// Definition. With I the frame's grey level / 255 ((77 R + 150 G + 29 B +
// 128) / 256), p the mask / 255, s the subsampling factor and r' =
// max(1, round(radius / s)):
//   Is, ps   block means of I and p over s x s blocks (the blocks of the
//            last row and column hold what is left of the frame)
//   mean(X)  the mean of X over the (2r'+1)^2 window around each grid point,
//            clipped to the grid
//   a = (mean(Is ps) - mean(Is) mean(ps)) / (mean(Is^2) - mean(Is)^2 + eps)
//   b = mean(ps) - a mean(Is)
//   A, B     mean(a), mean(b), drawn up to full resolution bilinearly (grid
//            point j sits at full-resolution coordinate (j + 0.5) s - 0.5,
//            edges clamped)
//   q = A I + B,  out = round(255 clamp(p + strength (q - p), 0, 1))
// s is `subsample`, or, when 0, max(1, round(min(width, height) / 180)), so
// the grid stays near 180 points on the short side and the cost is bounded
// by one pass over the frame plus a small grid.
//
// RefineMask is the fast form (running sums on the grid, rows vectorised on
// the AVX2 path, float arithmetic); RefineMaskReference the plain
// definition in double, for tests. They agree within 2 levels at every
// pixel. Thread-safe (no state).
#ifndef VELMORA_FRONTEND_EFFECTS_EDGE_REFINEMENT_H_
#define VELMORA_FRONTEND_EFFECTS_EDGE_REFINEMENT_H_

#include "absl/status/status.h"
#include "frontend/effects/plane.h"
#include "kit/gpu/kernels/image_view.h"
#include "kit/gpu/kernels/kernel_path.h"

namespace velmora::effects {

inline constexpr int kMaxRefineRadius = 64;
inline constexpr int kMaxRefineSubsample = 16;

struct RefineOptions {
  int radius = 8;         // full-resolution pixels, 1..kMaxRefineRadius
  double strength = 1.0;  // 0 (the mask as it is) .. 1
  double epsilon = 1e-3;  // > 0: how strong an edge must be to be followed
  int subsample = 0;      // 0 (by the frame size) or 1..kMaxRefineSubsample
};

// The subsampling factor for a frame of this size.
int RefineSubsample(const RefineOptions& options, int width, int height);

// `out` is the frame's size and may be the mask itself.
// Its passes over the frame run in `bands` when given.
absl::Status RefineMask(const kit::ConstBgraView& frame, const ConstPlane& mask,
                        const RefineOptions& options, const Plane& out,
                        kit::KernelPath path = kit::KernelPath::kAuto,
                        const RowBands* bands = nullptr);

absl::Status RefineMaskReference(const kit::ConstBgraView& frame,
                                 const ConstPlane& mask,
                                 const RefineOptions& options,
                                 const Plane& out);

}  // namespace velmora::effects

#endif  // VELMORA_FRONTEND_EFFECTS_EDGE_REFINEMENT_H_
