/*
 * Filters a source of pictures by shape, looping until one fits the model or the inner source ends
 * or fails.
 */
#include "tools/velmora/model_split.h"

#include <utility>

#include "platform/cv_pixel_buffer.h"

namespace velmora::cli {

absl::StatusOr<bool> ModelSplitSource::Next(frontend::FramePools& pools,
                                            SourceFrame* frame) {
  while (true) {
    SourceFrame next;
    absl::StatusOr<bool> more = inner_.Next(pools, &next);
    if (!more.ok() || !*more) return more;
    const int width = static_cast<int>(CVPixelBufferGetWidth(next.bgra.get()));
    const int height =
        static_cast<int>(CVPixelBufferGetHeight(next.bgra.get()));
    if (frontend::ModelForFrame(width, height) == model_) {
      *frame = std::move(next);
      return true;
    }
    // Only the path is kept: `next` drops its hold on the decoded buffer before another picture is
    // read.
    deferred_.push_back(std::move(next.path));
  }
}

}  // namespace velmora::cli
