#include "frontend/effects/temporal_smoothing.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "frontend/effects/effect_checks.h"
#include "frontend/effects/effect_rows.h"
#include "platform/status_macros.h"

namespace velmora::effects {
namespace {

constexpr char kStage[] = "TemporalSmoothing";

absl::Status CheckArguments(const kit::ConstBgraView& frame,
                            const ConstPlane& mask, double strength,
                            const Plane& out) {
  VELMORA_RETURN_IF_ERROR(CheckFrame("TemporalSmoothing frame", frame));
  VELMORA_RETURN_IF_ERROR(CheckPlane("TemporalSmoothing mask", mask));
  VELMORA_RETURN_IF_ERROR(CheckPlane("TemporalSmoothing output", AsConst(out)));
  VELMORA_RETURN_IF_ERROR(
      CheckSameSize(kStage, frame.width, frame.height, mask, AsConst(out)));
  return CheckRange(kStage, "strength", strength, 0.0, 1.0);
}

// A cut: 60% of the pixels or more moved.
bool IsCut(std::int64_t changed, int width, int height) {
  return changed * 5 >= static_cast<std::int64_t>(width) * height * 3;
}

std::uint8_t GreyOf(const std::uint8_t* pixel) {
  return static_cast<std::uint8_t>(
      (77u * pixel[2] + 150u * pixel[1] + 29u * pixel[0] + 128u) >> 8);
}

}  // namespace

int SmoothingWeight(double strength) {
  // 256 (1 - 0.05^strength): the history's share rises slowly at first and
  // reaches 95% at 1, so that each step of the control halves the time the
  // mask of a still pixel takes to settle about equally.
  return static_cast<int>(
      std::lround(256.0 * (1.0 - std::pow(0.05, strength))));
}

absl::Status TemporalSmoother::Process(const kit::ConstBgraView& frame,
                                       const ConstPlane& mask, double strength,
                                       const Plane& out) {
  VELMORA_RETURN_IF_ERROR(CheckArguments(frame, mask, strength, out));
  const int width = frame.width;
  const int height = frame.height;
  afresh_ = grey_.width() != width || grey_.height() != height;
  if (afresh_) {
    grey_ = OwnedPlane(width, height);
    history_ = OwnedPlane(width, height);
  }
  const rows::RowKernels& kernels = rows::RowsFor(path_);
  const int weight = afresh_ ? 0 : SmoothingWeight(strength);
  const Plane grey = grey_.view();
  const Plane history = history_.view();
  std::int64_t changed = 0;
  for (int y = 0; y < height; ++y) {
    changed += kernels.smooth(frame.row(y), mask.row(y), grey.row(y),
                              history.row(y), out.row(y), width, weight);
  }
  if (!afresh_ && IsCut(changed, width, height)) {
    afresh_ = true;
    for (int y = 0; y < height; ++y) {
      std::memmove(out.row(y), mask.row(y), width);
      std::memcpy(history.row(y), mask.row(y), width);
    }
  }
  return absl::OkStatus();
}

void TemporalSmoother::Reset() {
  grey_ = OwnedPlane();
  history_ = OwnedPlane();
}

absl::Status TemporalSmootherReference::Process(const kit::ConstBgraView& frame,
                                                const ConstPlane& mask,
                                                double strength,
                                                const Plane& out) {
  VELMORA_RETURN_IF_ERROR(CheckArguments(frame, mask, strength, out));
  const int width = frame.width;
  const int height = frame.height;
  afresh_ = grey_.width() != width || grey_.height() != height;
  if (afresh_) {
    grey_ = OwnedPlane(width, height);
    history_ = OwnedPlane(width, height);
  }
  const int big_w = SmoothingWeight(strength);
  std::int64_t changed = 0;
  OwnedPlane result(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int g = GreyOf(frame.row(y) + 4 * x);
      const int m = mask.at(x, y);
      int o = m;
      if (!afresh_) {
        const int d = std::abs(g - grey_.view().at(x, y));
        if (d >= rows::kMotionLevels) ++changed;
        const int w =
            big_w * std::max(0, rows::kMotionLevels - d) / rows::kMotionLevels;
        o = (w * history_.view().at(x, y) + (256 - w) * m + 128) / 256;
      }
      result.view().at(x, y) = static_cast<std::uint8_t>(o);
      grey_.view().at(x, y) = static_cast<std::uint8_t>(g);
    }
  }
  if (!afresh_ && IsCut(changed, width, height)) {
    afresh_ = true;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        result.view().at(x, y) = mask.at(x, y);
      }
    }
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      out.at(x, y) = result.view().at(x, y);
      history_.view().at(x, y) = result.view().at(x, y);
    }
  }
  return absl::OkStatus();
}

void TemporalSmootherReference::Reset() {
  grey_ = OwnedPlane();
  history_ = OwnedPlane();
}

}  // namespace velmora::effects
