// Image: the kit's image packet payload, backed either by GPU memory (a
// GpuBuffer) or by CPU memory (an ImageFrame).
//
// An Image is a cheap, copyable handle; copies share the same backing. It
// never converts by itself: a stage asks for the side it needs. Because GPU
// memory is ordinary memory here, either side can be had from the other
// without copying pixels:
//   - GetGpuBuffer() of a CPU image wraps the frame's memory in a pixel
//     buffer that keeps the frame alive;
//   - GetImageFrameSharedPtr() of a GPU image is a frame over the pixel
//     buffer's memory that keeps the buffer alive.
// Both return the same memory the image holds, so a writer of one sees
// the other change; images are written only before they are sent on.
#ifndef KIT_GPU_IMAGE_H_
#define KIT_GPU_IMAGE_H_

#include <memory>

#include "kit/gpu/gpu_buffer.h"
#include "kit/gpu/image_format.h"
#include "kit/gpu/image_frame.h"

namespace kit {

class Image {
 public:
  Image() = default;
  explicit Image(GpuBuffer gpu_buffer);
  explicit Image(std::shared_ptr<ImageFrame> image_frame);

  // True for a GPU-backed image.
  bool UsesGpu() const { return static_cast<bool>(gpu_buffer_); }

  // The GPU buffer: the image's own, or a pixel buffer over a CPU image's
  // memory. Empty for an empty image.
  GpuBuffer GetGpuBuffer() const;

  // The CPU frame: the image's own, or a frame over a GPU image's memory.
  // Null for an empty image.
  std::shared_ptr<ImageFrame> GetImageFrameSharedPtr() const;

  int width() const;
  int height() const;
  ImageFormat format() const;

  explicit operator bool() const {
    return static_cast<bool>(gpu_buffer_) || image_frame_ != nullptr;
  }

 private:
  GpuBuffer gpu_buffer_;
  std::shared_ptr<ImageFrame> image_frame_;
};

}  // namespace kit

#endif  // KIT_GPU_IMAGE_H_
