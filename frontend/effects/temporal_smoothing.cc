/*
 * Steadies a mask over time by blending each pixel with the previous output, less so the more the
 * picture changed there. Both classes keep the last frame's pixels and the last output between
 * calls, so frames must be passed in order. A first frame, a new size or a cut makes the call
 * start afresh: the mask goes out unblended and becomes the history. The fast form hands rows to
 * the row kernels in bands, while the reference does the same arithmetic pixel by pixel.
 */
#include "frontend/effects/temporal_smoothing.h"

#include <algorithm>
#include <atomic>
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

// Puts the first byte lowest, the order in which x86 loads a 32-bit word. The last byte is cast
// first because shifting it by 24 as an int could reach the sign bit.
std::uint32_t WordOf(const std::uint8_t* pixel) {
  return pixel[0] | (pixel[1] << 8) | (pixel[2] << 16) |
         (static_cast<std::uint32_t>(pixel[3]) << 24);
}

// The loop stops before shift 24, so a change in the fourth byte never counts as motion.
int MovedOf(std::uint32_t a, std::uint32_t b) {
  int most = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    const int da = static_cast<int>((a >> shift) & 255u);
    const int db = static_cast<int>((b >> shift) & 255u);
    most = std::max(most, std::abs(da - db));
  }
  return most;
}

}  // namespace

// Strength 0 gives 0, 0.5 gives 199 and 1 gives 243. The weight stays below 256, so the new mask
// always keeps a share of at least 13 / 256.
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
  // After Reset the stored size is 0 x 0, which no checked frame can match, so the next call
  // starts afresh.
  afresh_ = width_ != width || height_ != height;
  if (afresh_) {
    width_ = width;
    height_ = height;
    pixels_.assign(static_cast<std::size_t>(width) * height, 0);
    history_ = OwnedPlane(width, height);
  }
  const rows::RowKernels& kernels = rows::RowsFor(path_);
  // With weight 0 the kernel's blend returns the mask exactly, while it still stores the pixels
  // and history for the next frame.
  const int weight = afresh_ ? 0 : SmoothingWeight(strength);
  const Plane history = history_.view();
  std::atomic<std::int64_t> changed{0};
  RunRows(&bands_, width, height, [&](int begin, int end) {
    std::int64_t band = 0;
    for (int y = begin; y < end; ++y) {
      band +=
          kernels.smooth(frame.row(y), mask.row(y),
                         pixels_.data() + static_cast<std::size_t>(y) * width,
                         history.row(y), out.row(y), width, weight);
    }
    changed += band;
  });
  // A cut is known only once every band has counted, so the blended rows are replaced afterwards.
  // The kernel has already stored the new pixels; only out and the history need the plain mask.
  // When starting afresh the count was taken against zeros and means nothing.
  if (!afresh_ && IsCut(changed.load(), width, height)) {
    afresh_ = true;
    for (int y = 0; y < height; ++y) {
      std::memmove(out.row(y), mask.row(y), width);
      std::memcpy(history.row(y), mask.row(y), width);
    }
  }
  return absl::OkStatus();
}

void TemporalSmoother::Reset() {
  width_ = height_ = 0;
  pixels_.clear();
  history_ = OwnedPlane();
}

absl::Status TemporalSmootherReference::Process(const kit::ConstBgraView& frame,
                                                const ConstPlane& mask,
                                                double strength,
                                                const Plane& out) {
  VELMORA_RETURN_IF_ERROR(CheckArguments(frame, mask, strength, out));
  const int width = frame.width;
  const int height = frame.height;
  afresh_ = width_ != width || height_ != height;
  if (afresh_) {
    width_ = width;
    height_ = height;
    pixels_.assign(static_cast<std::size_t>(width) * height, 0);
    history_ = OwnedPlane(width, height);
  }
  const int big_w = SmoothingWeight(strength);
  std::int64_t changed = 0;
  // Held apart from out until the whole frame has been counted, as a cut discards every blended
  // value.
  OwnedPlane result(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint32_t pixel = WordOf(frame.row(y) + 4 * x);
      // A reference into the stored frame: the motion must be measured before the assignment below
      // replaces the old word.
      std::uint32_t& previous =
          pixels_[static_cast<std::size_t>(y) * width + x];
      const int m = mask.at(x, y);
      int o = m;
      if (!afresh_) {
        const int d = MovedOf(pixel, previous);
        if (d >= rows::kMotionLevels) ++changed;
        // With big_w = 243 and d = 16 the gate opens 8 of 16, so w = 121; history 200 and mask 100
        // then give 37828 / 256 = 147.
        const int w = big_w * rows::GateOpening(d) / 16;
        o = (w * history_.view().at(x, y) + (256 - w) * m + 128) / 256;
      }
      result.view().at(x, y) = static_cast<std::uint8_t>(o);
      previous = pixel;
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
  width_ = height_ = 0;
  pixels_.clear();
  history_ = OwnedPlane();
}

}  // namespace velmora::effects
