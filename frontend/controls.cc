/*
 * Validates the effect settings against the ranges declared in the header and turns switch words
 * into a bool. The range check runs through the numeric controls in a fixed order and stops at the
 * first bad one, building its message from the same constants it compared with. Nothing here keeps
 * state.
 */
#include "frontend/controls.h"

#include "absl/strings/str_cat.h"

namespace velmora::frontend {
namespace {

absl::Status OutOfRange(const char* name, double value, double low,
                        double high) {
  return absl::InvalidArgumentError(
      absl::StrCat(name, " must lie in ", low, "..", high, ", not ", value));
}

// Both ends are included, so a smoothing of exactly 0 or 1 passes.
bool Within(double value, double low, double high) {
  return value >= low && value <= high;  // false for NaN
}

}  // namespace

// The refine flag needs no check, and refine_radius is checked even when refine is off.
absl::Status CheckControls(const Controls& c) {
  if (!Within(c.smoothing, kMinSmoothing, kMaxSmoothing)) {
    return OutOfRange("smoothing", c.smoothing, kMinSmoothing, kMaxSmoothing);
  }
  if (!Within(c.refine_radius, kMinRefineRadius, kMaxRefineRadius)) {
    return OutOfRange("refine radius", c.refine_radius, kMinRefineRadius,
                      kMaxRefineRadius);
  }
  if (!Within(c.threshold, kMinThreshold, kMaxThreshold)) {
    return OutOfRange("threshold", c.threshold, kMinThreshold, kMaxThreshold);
  }
  if (!Within(c.softness, kMinSoftness, kMaxSoftness)) {
    return OutOfRange("softness", c.softness, kMinSoftness, kMaxSoftness);
  }
  if (!Within(c.feather, kMinFeather, kMaxFeather)) {
    return OutOfRange("feather", c.feather, kMinFeather, kMaxFeather);
  }
  if (!Within(c.blur_strength, kMinBlurStrength, kMaxBlurStrength)) {
    return OutOfRange("blur strength", c.blur_strength, kMinBlurStrength,
                      kMaxBlurStrength);
  }
  return absl::OkStatus();
}

// Matching is exact and case-sensitive: "On" or an empty word returns false and leaves *value
// untouched.
bool ParseSwitch(const std::string& word, bool* value) {
  if (word == "on" || word == "yes" || word == "true" || word == "1") {
    *value = true;
    return true;
  }
  if (word == "off" || word == "no" || word == "false" || word == "0") {
    *value = false;
    return true;
  }
  return false;
}

}  // namespace velmora::frontend
