/*
 * Turns empty views, rows too short for their pixels, unequal sizes and out-of-range settings into
 * InvalidArgument statuses whose text carries the caller's label and the offending numbers.
 * CheckPlane and CheckFrame share one view test and differ only in the bytes per pixel.
 */
#include "frontend/effects/effect_checks.h"

#include "absl/strings/str_cat.h"

namespace velmora::effects {

namespace {

absl::Status CheckView(const char* what, const std::uint8_t* data, int width,
                       int height, std::ptrdiff_t bytes_per_row,
                       int bytes_per_pixel) {
  if (data == nullptr || width <= 0 || height <= 0) {
    return absl::InvalidArgumentError(
        absl::StrCat(what, ": empty view (", width, "x", height, ")"));
  }
  // Widened before the multiplication so that a huge width cannot overflow int. A 640-pixel BGRA
  // row needs 2560 bytes; longer, padded rows pass, negative strides do not.
  if (bytes_per_row < static_cast<std::ptrdiff_t>(width) * bytes_per_pixel) {
    return absl::InvalidArgumentError(
        absl::StrCat(what, ": rows of ", bytes_per_row, " bytes cannot hold ",
                     width, " pixels of ", bytes_per_pixel, " bytes"));
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status CheckPlane(const char* what, const ConstPlane& plane) {
  return CheckView(what, plane.data, plane.width, plane.height,
                   plane.bytes_per_row, 1);
}

absl::Status CheckFrame(const char* what, const kit::ConstBgraView& frame) {
  return CheckView(what, frame.data, frame.width, frame.height,
                   frame.bytes_per_row, 4);
}

absl::Status CheckSameSize(const char* stage, int width, int height,
                           const ConstPlane& a, const ConstPlane& b) {
  if (a.width == width && a.height == height && b.width == width &&
      b.height == height) {
    return absl::OkStatus();
  }
  return absl::InvalidArgumentError(absl::StrCat(
      stage, ": the frame is ", width, "x", height, " but the planes are ",
      a.width, "x", a.height, " and ", b.width, "x", b.height));
}

absl::Status CheckRange(const char* stage, const char* name, double value,
                        double low, double high) {
  // Written as a test for acceptance, so that a NaN, for which both comparisons are false, ends in
  // the error.
  if (value >= low && value <= high) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat(
      stage, ": ", name, " must lie in ", low, "..", high, ", not ", value));
}

}  // namespace velmora::effects
