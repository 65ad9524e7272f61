/*
 * Checks the shape of image views and computes the address spans they cover; RangeOf relies on the
 * positive sizes that CheckView establishes, since a height of 0 would wrap its unsigned
 * arithmetic.
 */
#include "kit/gpu/kernels/view_checks.h"

#include "absl/strings/str_cat.h"

namespace kit {
namespace kernels_internal {

// The last row counts without its padding: 4x3 pixels of 4 bytes in 20-byte rows span 2 * 20 + 16
// = 56 bytes, not 60.
ByteRange RangeOf(const std::uint8_t* data, int width, int height,
                  std::ptrdiff_t bytes_per_row, int bytes_per_pixel) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  return {begin, begin +
                     static_cast<std::uintptr_t>(height - 1) *
                         static_cast<std::uintptr_t>(bytes_per_row) +
                     static_cast<std::uintptr_t>(width) *
                         static_cast<std::uintptr_t>(bytes_per_pixel)};
}

// Ends are exclusive, so ranges that merely touch do not overlap, while side-by-side views
// interleaved in one buffer do, even with no pixel in common.
bool Overlap(const ByteRange& a, const ByteRange& b) {
  return a.begin < b.end && b.begin < a.end;
}

absl::Status CheckView(const char* what, const std::uint8_t* data, int width,
                       int height, std::ptrdiff_t bytes_per_row,
                       int bytes_per_pixel) {
  if (data == nullptr) {
    return absl::InvalidArgumentError(absl::StrCat(what, " has no pixels"));
  }
  if (width <= 0 || height <= 0) {
    return absl::InvalidArgumentError(
        absl::StrCat(what, " has size ", width, "x", height));
  }
  // Widening before the multiply keeps large widths from overflowing int.
  if (bytes_per_row < static_cast<std::ptrdiff_t>(width) * bytes_per_pixel) {
    return absl::InvalidArgumentError(
        absl::StrCat(what, " rows of ", bytes_per_row,
                     " bytes are shorter than ", width, " pixels"));
  }
  return absl::OkStatus();
}

absl::Status CheckView(const char* what, const ConstMaskView& view) {
  return CheckView(what, view.data, view.width, view.height, view.bytes_per_row,
                   view.bytes_per_pixel);
}

}  // namespace kernels_internal
}  // namespace kit
