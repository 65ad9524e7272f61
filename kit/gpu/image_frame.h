// ImageFrame: an image in CPU memory: format, size, row length and pixels.
//
// The pixels sit behind a shared pointer: an ImageFrame made with Create owns
// 64-byte aligned, zero-filled rows of its own (each row padded to a multiple
// of 64 bytes); one made with Wrap shares memory that someone else owns (the
// pixel buffer of a GPU image, say) and keeps that owner alive. Copying an
// ImageFrame object is not offered; share it through std::shared_ptr.
// Thread-safety as for GpuBuffer: the pixels are written only before the
// frame is handed on.
#ifndef KIT_GPU_IMAGE_FRAME_H_
#define KIT_GPU_IMAGE_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "absl/status/statusor.h"
#include "kit/gpu/image_format.h"

namespace kit {

class ImageFrame {
 public:
  // Fails (InvalidArgument) for a zero or negative size, a size above 16384
  // or an unknown format.
  static absl::StatusOr<std::unique_ptr<ImageFrame>> Create(ImageFormat format,
                                                            int width,
                                                            int height);

  // A frame over memory `pixels` owns; `width_step` bytes per row. Fails
  // like Create, and for a null pointer or a row shorter than the pixels.
  static absl::StatusOr<std::unique_ptr<ImageFrame>> Wrap(
      ImageFormat format, int width, int height, std::size_t width_step,
      std::shared_ptr<std::uint8_t> pixels);

  ImageFrame(const ImageFrame&) = delete;
  ImageFrame& operator=(const ImageFrame&) = delete;

  ImageFormat format() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }
  std::size_t width_step() const { return width_step_; }
  std::size_t byte_depth() const;
  int number_of_channels() const;

  std::uint8_t* MutablePixelData() const { return pixels_.get(); }
  const std::uint8_t* PixelData() const { return pixels_.get(); }
  // The owner of the pixel memory, for views that must keep it alive.
  const std::shared_ptr<std::uint8_t>& PixelDataSharedPtr() const {
    return pixels_;
  }

 private:
  ImageFrame(ImageFormat format, int width, int height, std::size_t width_step,
             std::shared_ptr<std::uint8_t> pixels);

  ImageFormat format_;
  int width_;
  int height_;
  std::size_t width_step_;
  std::shared_ptr<std::uint8_t> pixels_;
};

}  // namespace kit

#endif  // KIT_GPU_IMAGE_FRAME_H_
