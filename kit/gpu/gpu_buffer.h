// GpuBuffer: the kit's GPU image buffer, a handle that shares one pixel
// buffer. On this platform GPU memory is ordinary memory, so a GpuBuffer is
// the pixel buffer itself: constructing one takes a reference (never a copy),
// copies of a GpuBuffer share the same pixels, and the pixel buffer lives as
// long as any handle (or anyone else) holds it.
//
// Read and write views lock the buffer's base address for the life of the
// view and give typed access to its rows. The pixels are not guarded against
// concurrent writers: by the kit's convention a buffer is written only by the
// stage that made it, before it is sent on; afterwards it is read-only.
//
// A GpuBuffer is as thread-safe as a std::shared_ptr: distinct handles may be
// used on distinct threads.
#ifndef KIT_GPU_GPU_BUFFER_H_
#define KIT_GPU_GPU_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "kit/gpu/image_format.h"
#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer.h"

namespace kit {

template <bool kWritable>
class GpuBufferView {
 public:
  using Byte = std::conditional_t<kWritable, std::uint8_t, const std::uint8_t>;

  explicit GpuBufferView(PixelBufferRef buffer) : buffer_(std::move(buffer)) {
    CVPixelBufferLockBaseAddress(buffer_.get(), kLockFlags);
  }
  ~GpuBufferView() {
    if (buffer_) CVPixelBufferUnlockBaseAddress(buffer_.get(), kLockFlags);
  }
  GpuBufferView(GpuBufferView&& other) = default;
  GpuBufferView& operator=(GpuBufferView&&) = delete;
  GpuBufferView(const GpuBufferView&) = delete;
  GpuBufferView& operator=(const GpuBufferView&) = delete;

  // Null for a view of an empty GpuBuffer.
  Byte* data() const {
    return static_cast<Byte*>(CVPixelBufferGetBaseAddress(buffer_.get()));
  }
  Byte* row(int y) const {
    return data() + static_cast<std::size_t>(y) * bytes_per_row();
  }
  std::size_t bytes_per_row() const {
    return CVPixelBufferGetBytesPerRow(buffer_.get());
  }
  int width() const {
    return static_cast<int>(CVPixelBufferGetWidth(buffer_.get()));
  }
  int height() const {
    return static_cast<int>(CVPixelBufferGetHeight(buffer_.get()));
  }

 private:
  static constexpr CVPixelBufferLockFlags kLockFlags =
      kWritable ? 0 : kCVPixelBufferLock_ReadOnly;
  PixelBufferRef buffer_;
};

using GpuBufferReadView = GpuBufferView<false>;
using GpuBufferWriteView = GpuBufferView<true>;

class GpuBuffer {
 public:
  // An empty handle.
  GpuBuffer() = default;
  // Shares `pixel_buffer` with a reference of its own (a null buffer gives an
  // empty handle).
  explicit GpuBuffer(CVPixelBufferRef pixel_buffer)
      : buffer_(PixelBufferRef::Retaining(pixel_buffer)) {}
  explicit GpuBuffer(PixelBufferRef pixel_buffer)
      : buffer_(std::move(pixel_buffer)) {}

  int width() const {
    return static_cast<int>(CVPixelBufferGetWidth(buffer_.get()));
  }
  int height() const {
    return static_cast<int>(CVPixelBufferGetHeight(buffer_.get()));
  }
  GpuBufferFormat format() const {
    return ImageFormatForPixelFormat(
        CVPixelBufferGetPixelFormatType(buffer_.get()));
  }

  // The shared pixel buffer, valid while this handle lives (retain it to keep
  // it longer). Null for an empty handle.
  CVPixelBufferRef GetCVPixelBufferRef() const { return buffer_.get(); }

  GpuBufferReadView GetReadView() const { return GpuBufferReadView(buffer_); }
  GpuBufferWriteView GetWriteView() const {
    return GpuBufferWriteView(buffer_);
  }

  explicit operator bool() const { return static_cast<bool>(buffer_); }
  // Same pixel buffer.
  friend bool operator==(const GpuBuffer& a, const GpuBuffer& b) {
    return a.buffer_ == b.buffer_;
  }

 private:
  PixelBufferRef buffer_;
};

}  // namespace kit

#endif  // KIT_GPU_GPU_BUFFER_H_
