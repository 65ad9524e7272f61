// Temporal smoothing of a stream's masks: each new mask is blended with the
// previous output where the frame itself has not changed, and followed at
// once where it has, so a still person's mask stops shimmering and a moving
// hand leaves no ghost.
//
// Definition, exactly in integers, per pixel, with (B, G, R) the frame's
// pixel, (B', G', R') and o' the previous frame's pixel and output, m the
// new mask value:
//   d = max(|B - B'|, |G - G'|, |R - R'|),
//   w = (W * clamp(24 - d, 0, 16)) / 16 (rounded down): the history's full
//   weight while d <= 8 (a still camera's noise), none from d = 24 on,
//   o = (w o' + (256 - w) m + 128) / 256 (rounded down)
// where W = round(256 (1 - 0.05^strength)): strength 0 is off (o = m), 1
// the strongest (95% of the history where the frame is still). A pixel
// whose colour moved by 24 levels or more in any channel takes the new mask
// as it is: a dark coat passing over green grass changes green even where
// its grey level is the grass's.
//
// State: the previous frame's pixels and the previous outputs. It starts afresh
// (o = m) on the first frame, when the frame size changes, after Reset() (a
// seek), and by itself on a cut: when 60% of the pixels or more moved by 24
// levels or more, the frame is taken as a new scene and its mask is the output.
//
// TemporalSmoother is the fast form (rows vectorised on the AVX2 path);
// TemporalSmootherReference the plain per-pixel definition, for tests. Both
// give the same bytes. One object per stream; not thread-safe.
#ifndef VELMORA_FRONTEND_EFFECTS_TEMPORAL_SMOOTHING_H_
#define VELMORA_FRONTEND_EFFECTS_TEMPORAL_SMOOTHING_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "frontend/effects/plane.h"
#include "kit/gpu/kernels/image_view.h"
#include "kit/gpu/kernels/kernel_path.h"

namespace velmora::effects {

// The blend weight W of the history for a strength in [0, 1].
int SmoothingWeight(double strength);

class TemporalSmoother {
 public:
  explicit TemporalSmoother(kit::KernelPath path = kit::KernelPath::kAuto,
                            RowBands bands = nullptr)
      : path_(path), bands_(std::move(bands)) {}

  // Smooths `mask` (the frame's size) into `out` (the frame's size, apart
  // from the mask). InvalidArgument for a strength outside [0, 1] or
  // views that do not fit; the state is then left as it was.
  absl::Status Process(const kit::ConstBgraView& frame, const ConstPlane& mask,
                       double strength, const Plane& out);
  void Reset();
  // True when the last Process started afresh (first frame, new size,
  // Reset, or a cut).
  bool started_afresh() const { return afresh_; }

 private:
  kit::KernelPath path_;
  RowBands bands_;
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint32_t> pixels_;
  OwnedPlane history_;
  bool afresh_ = false;
};

class TemporalSmootherReference {
 public:
  absl::Status Process(const kit::ConstBgraView& frame, const ConstPlane& mask,
                       double strength, const Plane& out);
  void Reset();
  bool started_afresh() const { return afresh_; }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint32_t> pixels_;
  OwnedPlane history_;
  bool afresh_ = false;
};

}  // namespace velmora::effects

#endif  // VELMORA_FRONTEND_EFFECTS_TEMPORAL_SMOOTHING_H_
