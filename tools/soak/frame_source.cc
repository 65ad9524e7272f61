/*
 * Feeds a soak run with BGRA frames that all show the same picture, a skin-coloured disc on a blue
 * ground. Reset paints that picture once into memory and prepares the chosen kind of frame; Next
 * then obtains a pixel buffer and has Fill copy the picture in. Reset must therefore come before
 * Next. An empty reference from Next means that no buffer could be had.
 */
#include "tools/soak/frame_source.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/cv_pixel_buffer_pool.h"

namespace velmora::soak {

// The pixels are not painted here; the caller fills them. A failed allocation gives an empty
// reference.
PixelBufferRef NewBgraFrame(int width, int height) {
  CVPixelBufferRef raw = nullptr;
  if (CVPixelBufferCreate(width, height, kCVPixelFormatType_32BGRA, nullptr,
                          &raw) != kCVReturnSuccess) {
    return PixelBufferRef();
  }
  return PixelBufferRef::Adopting(raw);
}

namespace {

// Extra bytes at the end of each row of a wrapped frame.
constexpr std::size_t kRowPadding = 96;

// Wrapped frames live in mappings of their own, so that the run's resident
// memory shows the library's allocations and not the feeder's heap.
void UnmapBytes(void* length, const void* base) {
  // munmap needs the length, which the callback is not told, so it travels in the context pointer
  // as an integer and not as an address.
  munmap(const_cast<void*>(base), reinterpret_cast<std::uintptr_t>(length));
}

}  // namespace

const char* FrameKindName(FrameKind kind) {
  switch (kind) {
    case FrameKind::kPooled:
      return "pooled";
    case FrameKind::kFresh:
      return "fresh";
    case FrameKind::kWrapped:
      return "wrapped";
  }
  return "?";
}

bool FrameSource::Reset(int width, int height, FrameKind kind) {
  width_ = width;
  height_ = height;
  kind_ = kind;
  pool_ = PixelBufferPoolRef();
  // Must be cleared along with the pool: the set holds buffer addresses, and a new pool may hand
  // out an unpainted buffer at an old address.
  painted_.clear();
  picture_.assign(static_cast<std::size_t>(width) * height * 4, 0);
  // A quarter of the shorter side, at least 1: 640x480 gives 120, and 3x3 gives 1.
  const int radius = std::max(1, std::min(width, height) / 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int dx = x - width / 2, dy = y - height / 2;
      const bool skin = dx * dx + dy * dy <= radius * radius;
      std::uint8_t* p =
          &picture_[(static_cast<std::size_t>(y) * width + x) * 4];
      // Bytes are in blue, green, red, alpha order, so the disc is red 224, green 172, blue 150.
      p[0] = skin ? 150 : 200;
      p[1] = skin ? 172 : 80;
      p[2] = skin ? 224 : 40;
      p[3] = 255;
    }
  }
  if (kind != FrameKind::kPooled) return true;
  CVPixelBufferPoolRef raw = nullptr;
  if (CVPixelBufferPoolCreate(width, height, kCVPixelFormatType_32BGRA, nullptr,
                              nullptr, &raw) != kCVReturnSuccess) {
    return false;
  }
  pool_ = PixelBufferPoolRef::Adopting(raw);
  return true;
}

void FrameSource::Fill(CVPixelBufferRef buffer) const {
  CVPixelBufferLockBaseAddress(buffer, 0);
  auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  const std::size_t stride = CVPixelBufferGetBytesPerRow(buffer);
  const std::size_t row = static_cast<std::size_t>(width_) * 4;
  for (int y = 0; y < height_; ++y) {
    // Copies row by row because the buffer's stride may exceed the picture's. At width 640 a row
    // is 2560 bytes, while a wrapped frame's stride is 2656; the padding is left as it is.
    std::memcpy(base + y * stride, &picture_[y * row], row);
  }
  CVPixelBufferUnlockBaseAddress(buffer, 0);
}

PixelBufferRef FrameSource::Next() {
  CVPixelBufferRef raw = nullptr;
  switch (kind_) {
    // Painting once relies on users of a frame not writing to it, as a recycled buffer is not
    // repainted.
    case FrameKind::kPooled: {
      if (CVPixelBufferPoolCreatePixelBuffer(pool_.get(), &raw) !=
          kCVReturnSuccess) {
        return PixelBufferRef();
      }
      PixelBufferRef frame = PixelBufferRef::Adopting(raw);
      // A reused buffer keeps its pixels: paint each buffer once.
      if (painted_.insert(raw).second) Fill(raw);
      return frame;
    }
    case FrameKind::kFresh: {
      if (CVPixelBufferCreate(width_, height_, kCVPixelFormatType_32BGRA,
                              nullptr, &raw) != kCVReturnSuccess) {
        return PixelBufferRef();
      }
      PixelBufferRef frame = PixelBufferRef::Adopting(raw);
      Fill(raw);
      return frame;
    }
    case FrameKind::kWrapped: {
      const std::size_t stride =
          static_cast<std::size_t>(width_) * 4 + kRowPadding;
      const std::size_t length = stride * height_;
      void* bytes = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (bytes == MAP_FAILED) return PixelBufferRef();
      // From here the pixel buffer owns the mapping and calls UnmapBytes when it is destroyed, so
      // `length` must be the exact size that was mapped.
      if (CVPixelBufferCreateWithBytes(
              width_, height_, kCVPixelFormatType_32BGRA, bytes, stride,
              &UnmapBytes, reinterpret_cast<void*>(length), nullptr,
              &raw) != kCVReturnSuccess) {
        return PixelBufferRef();  // the bytes were handed back
      }
      PixelBufferRef frame = PixelBufferRef::Adopting(raw);
      Fill(raw);
      return frame;
    }
  }
  return PixelBufferRef();
}

}  // namespace velmora::soak
