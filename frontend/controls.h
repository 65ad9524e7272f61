// The effect controls every front end offers, with the same names, ranges
// and defaults: the command's options (--smoothing S, --refine on|off,
// --refine-radius PX, --threshold T, --softness W, --feather PX,
// --blur-strength PX), the element's properties and Python's keyword
// arguments (smoothing, refine, refine_radius, threshold, softness,
// feather, blur_strength). CheckControls is the one check all three run;
// its message names the control and its range on one line. Plain values;
// thread-safe.
#ifndef VELMORA_FRONTEND_CONTROLS_H_
#define VELMORA_FRONTEND_CONTROLS_H_

#include <string>

#include "absl/status/status.h"

namespace velmora::frontend {

// The ranges. Defaults are the members' initialisers below.
inline constexpr double kMinSmoothing = 0, kMaxSmoothing = 1;
inline constexpr int kMinRefineRadius = 1, kMaxRefineRadius = 64;
inline constexpr double kMinThreshold = 0, kMaxThreshold = 1;
inline constexpr double kMinSoftness = 0, kMaxSoftness = 1;
inline constexpr int kMinFeather = -100, kMaxFeather = 100;
inline constexpr int kMinBlurStrength = 0, kMaxBlurStrength = 1024;

struct Controls {
  // Temporal smoothing, 0 (off) to 1 (strongest). 0.9 is the weakest
  // setting (in tenths) that makes a still person's mask flip side at least
  // 4 times less often on the real clip with the shipped model
  // (bench/frontend/effects_quality_bench.cc).
  double smoothing = 0.9;
  // Edge refinement guided by the frame, and its window radius in pixels.
  // Off by default: on the person photos it gains little (boundary F-score
  // +0.007, IoU +0.006) for 1.6 ms a 720p frame, and where the person's grey
  // levels meet the background's it softens the mask inside the person.
  bool refine = false;
  int refine_radius = 8;
  // The mask value at the middle of the edge ramp, and the ramp's width (0
  // cuts hard; 0.5 with 1 keeps the mask's own soft edge).
  double threshold = 0.5;
  double softness = 1.0;
  // Pixels the edge moves: negative inwards, positive outwards, softened.
  int feather = 0;
  // The blur view's box radius in pixels; 0 derives it from the frame size
  // (the longer side / 48).
  int blur_strength = 0;
};

// InvalidArgument naming the first control out of its range.
absl::Status CheckControls(const Controls& controls);

// "on"/"off" words of the refine control, as the command and Python take
// them: true for on, yes, true, 1; false for off, no, false, 0.
bool ParseSwitch(const std::string& word, bool* value);

}  // namespace velmora::frontend

#endif  // VELMORA_FRONTEND_CONTROLS_H_
