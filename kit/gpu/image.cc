/*
 * Builds the missing side of an image as a view over the same memory and ties the owner's lifetime
 * to that view. Towards the GPU, a heap-held shared_ptr travels with the pixel buffer until its
 * release callback; towards the CPU, a buffer reference lives in the control block of the frame's
 * pixel pointer. Neither view is stored in the image, so each such call builds a new one.
 */
#include "kit/gpu/image.h"

#include <utility>

namespace kit {
namespace {

// Drops the frame reference a wrapping pixel buffer held.
void ReleaseFrame(void* frame, const void* /*base*/) {
  delete static_cast<std::shared_ptr<ImageFrame>*>(frame);
}

}  // namespace

Image::Image(GpuBuffer gpu_buffer) : gpu_buffer_(std::move(gpu_buffer)) {}

Image::Image(std::shared_ptr<ImageFrame> image_frame)
    : image_frame_(std::move(image_frame)) {}

GpuBuffer Image::GetGpuBuffer() const {
  if (gpu_buffer_ || image_frame_ == nullptr) return gpu_buffer_;
  // The callback receives a bare void*, so the frame's shared ownership goes on the heap;
  // ReleaseFrame deletes it, which drops that count.
  auto* owner = new std::shared_ptr<ImageFrame>(image_frame_);
  CVPixelBufferRef wrapped = nullptr;
  // On failure the callback has already dropped `owner`.
  if (CVPixelBufferCreateWithBytes(
          image_frame_->width(), image_frame_->height(),
          static_cast<OSType>(image_frame_->format()),
          image_frame_->MutablePixelData(), image_frame_->width_step(),
          ReleaseFrame, owner, nullptr, &wrapped) != kCVReturnSuccess) {
    return GpuBuffer();
  }
  return GpuBuffer(PixelBufferRef::Adopting(wrapped));
}

std::shared_ptr<ImageFrame> Image::GetImageFrameSharedPtr() const {
  if (image_frame_ != nullptr || !gpu_buffer_) return image_frame_;
  CVPixelBufferRef buffer = gpu_buffer_.GetCVPixelBufferRef();
  // The frame's pixel pointer shares ownership of a reference to the buffer.
  auto holder =
      std::make_shared<PixelBufferRef>(PixelBufferRef::Retaining(buffer));
  // The aliasing constructor points at the pixels but counts references on holder.
  std::shared_ptr<std::uint8_t> pixels(
      holder, static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer)));
  absl::StatusOr<std::unique_ptr<ImageFrame>> frame = ImageFrame::Wrap(
      gpu_buffer_.format(), gpu_buffer_.width(), gpu_buffer_.height(),
      CVPixelBufferGetBytesPerRow(buffer), std::move(pixels));
  // Null can therefore also mean that Wrap refused the buffer's geometry or format.
  if (!frame.ok()) return nullptr;
  return std::shared_ptr<ImageFrame>(*std::move(frame));
}

int Image::width() const {
  return gpu_buffer_ ? gpu_buffer_.width()
                     : (image_frame_ ? image_frame_->width() : 0);
}

int Image::height() const {
  return gpu_buffer_ ? gpu_buffer_.height()
                     : (image_frame_ ? image_frame_->height() : 0);
}

ImageFormat Image::format() const {
  return gpu_buffer_
             ? gpu_buffer_.format()
             : (image_frame_ ? image_frame_->format() : ImageFormat::kUnknown);
}

}  // namespace kit
