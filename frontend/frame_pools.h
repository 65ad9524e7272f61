// FramePools: 32-bit BGRA pixel buffers for frames of any size, taken from a
// pool per size so that a stream of frames reuses its buffers; the pools of
// the few most recent sizes are kept. Used by one thread at a time.
#ifndef VELMORA_FRONTEND_FRAME_POOLS_H_
#define VELMORA_FRONTEND_FRAME_POOLS_H_

#include <cstdint>
#include <list>
#include <utility>

#include "absl/status/statusor.h"
#include "platform/cf_holder.h"

namespace velmora::frontend {

class FramePools {
 public:
  // A buffer of that size: InvalidArgument for a size no pixel buffer can
  // hold, ResourceExhausted when memory runs out.
  absl::StatusOr<PixelBufferRef> Get(std::int64_t width, std::int64_t height);

 private:
  static constexpr std::size_t kSizesKept = 4;
  std::list<std::pair<std::pair<std::int64_t, std::int64_t>,
                      PixelBufferPoolRef>>
      pools_;  // most recent first
};

}  // namespace velmora::frontend

#endif  // VELMORA_FRONTEND_FRAME_POOLS_H_
