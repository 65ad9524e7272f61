// Argument checks shared by the effect kernels: views that point somewhere
// with rows long enough, and sizes that agree. Thread-safe.
#ifndef VELMORA_FRONTEND_EFFECTS_EFFECT_CHECKS_H_
#define VELMORA_FRONTEND_EFFECTS_EFFECT_CHECKS_H_

#include "absl/status/status.h"
#include "frontend/effects/plane.h"
#include "kit/gpu/kernels/image_view.h"

namespace velmora::effects {

absl::Status CheckPlane(const char* what, const ConstPlane& plane);
absl::Status CheckFrame(const char* what, const kit::ConstBgraView& frame);
// Every plane has the size width x height.
absl::Status CheckSameSize(const char* stage, int width, int height,
                           const ConstPlane& a, const ConstPlane& b);
// A value in [low, high] (a NaN is not).
absl::Status CheckRange(const char* stage, const char* name, double value,
                        double low, double high);

}  // namespace velmora::effects

#endif  // VELMORA_FRONTEND_EFFECTS_EFFECT_CHECKS_H_
