// Frames for long runs of the segmenter: 32-bit BGRA pictures of a
// skin-coloured disc on a blue background, of a chosen size, made the ways
// an application makes them: from a pixel-buffer pool of its own (reused
// buffers), as a fresh buffer per frame, or wrapped around memory of its own
// whose rows are longer than the picture.
//
// Not thread-safe: one feeding thread uses a source.
#ifndef VELMORA_TOOLS_SOAK_FRAME_SOURCE_H_
#define VELMORA_TOOLS_SOAK_FRAME_SOURCE_H_

#include <cstdint>
#include <set>
#include <vector>

#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer.h"

namespace velmora::soak {

enum class FrameKind { kPooled, kFresh, kWrapped };

const char* FrameKindName(FrameKind kind);

// A new 32-bit BGRA buffer of width x height, its pixels as the system
// gives them; empty when it cannot be made.
PixelBufferRef NewBgraFrame(int width, int height);

class FrameSource {
 public:
  // Frames of width x height made as `kind` from now on; the previous pool,
  // if any, is released. False when the pool cannot be made.
  bool Reset(int width, int height, FrameKind kind);
  // The next frame; empty when no buffer can be had.
  PixelBufferRef Next();

  int width() const { return width_; }
  int height() const { return height_; }
  FrameKind kind() const { return kind_; }

 private:
  void Fill(CVPixelBufferRef buffer) const;

  int width_ = 0;
  int height_ = 0;
  FrameKind kind_ = FrameKind::kPooled;
  PixelBufferPoolRef pool_;
  std::set<CVPixelBufferRef> painted_;  // buffers of the pool
  std::vector<std::uint8_t> picture_;   // width * 4 bytes per row
};

}  // namespace velmora::soak

#endif  // VELMORA_TOOLS_SOAK_FRAME_SOURCE_H_
