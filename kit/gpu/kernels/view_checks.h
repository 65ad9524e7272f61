// Argument checks shared by the kernels: views that point somewhere, rows
// long enough for their pixels, and outputs that do not overlap inputs.
#ifndef KIT_GPU_KERNELS_VIEW_CHECKS_H_
#define KIT_GPU_KERNELS_VIEW_CHECKS_H_

#include <cstddef>
#include <cstdint>

#include "absl/status/status.h"
#include "kit/gpu/kernels/image_view.h"

namespace kit {
namespace kernels_internal {

// The memory a view spans, [begin, end).
struct ByteRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

ByteRange RangeOf(const std::uint8_t* data, int width, int height,
                  std::ptrdiff_t bytes_per_row, int bytes_per_pixel);

bool Overlap(const ByteRange& a, const ByteRange& b);

// A non-empty view with non-null data and rows of at least
// width * bytes_per_pixel bytes. `what` names the view in the message.
absl::Status CheckView(const char* what, const std::uint8_t* data, int width,
                       int height, std::ptrdiff_t bytes_per_row,
                       int bytes_per_pixel);

// The same checks of a BGRA view and of a mask view.
template <typename Byte>
absl::Status CheckView(const char* what, const BasicBgraView<Byte>& view) {
  return CheckView(what, view.data, view.width, view.height, view.bytes_per_row,
                   4);
}
absl::Status CheckView(const char* what, const ConstMaskView& view);

}  // namespace kernels_internal
}  // namespace kit

#endif  // KIT_GPU_KERNELS_VIEW_CHECKS_H_
