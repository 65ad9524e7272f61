/*
 * Serves pixel buffers from a short list of per-size pools, where each request finds or creates
 * its size's pool, moves it to the front and then allocates from the front.
 */
#include "frontend/frame_pools.h"

#include "absl/strings/str_cat.h"
#include "platform/cv_pixel_buffer.h"
#include "platform/cv_pixel_buffer_pool.h"

namespace velmora::frontend {

absl::StatusOr<PixelBufferRef> FramePools::Get(std::int64_t width,
                                               std::int64_t height) {
  const std::pair<std::int64_t, std::int64_t> size(width, height);
  auto found = pools_.begin();
  while (found != pools_.end() && found->first != size) ++found;
  if (found == pools_.end()) {
    CVPixelBufferPoolRef created = nullptr;
    // Tested before the casts, which would turn -1 into a huge size_t.
    if (width <= 0 || height <= 0 ||
        CVPixelBufferPoolCreate(static_cast<std::size_t>(width),
                                static_cast<std::size_t>(height),
                                kCVPixelFormatType_32BGRA, nullptr, nullptr,
                                &created) != kCVReturnSuccess) {
      return absl::InvalidArgumentError(absl::StrCat(
          "a ", width, "x", height, " frame cannot be held in a pixel buffer"));
    }
    pools_.emplace_front(size, PixelBufferPoolRef::Adopting(created));
    // The new pool sits at the front, so the one dropped went unused longest: after sizes A, B, C
    // and D, asking for E drops A.
    if (pools_.size() > kSizesKept) pools_.pop_back();
  } else if (found != pools_.begin()) {
    // Relinks the list node in place, so the pool and its buffers stay as they are.
    pools_.splice(pools_.begin(), pools_, found);
  }
  CVPixelBufferRef buffer = nullptr;
  if (CVPixelBufferPoolCreatePixelBuffer(pools_.front().second.get(),
                                         &buffer) != kCVReturnSuccess) {
    return absl::ResourceExhaustedError(
        absl::StrCat("no memory for a ", width, "x", height, " frame"));
  }
  return PixelBufferRef::Adopting(buffer);
}

}  // namespace velmora::frontend
