/*
 * Makes image frames either over zeroed memory allocated here or over memory the caller shares.
 * Both factories run the same geometry check before they reach the private constructor, so a
 * finished frame has sides in 1..kMaxSide and a format with a non-zero pixel size. The channel
 * arithmetic at the end builds on that.
 */
#include "kit/gpu/image_frame.h"

#include <cstdlib>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "platform/cv_pixel_buffer.h"
#include "platform/status_macros.h"

namespace kit {
namespace {

constexpr int kMaxSide = static_cast<int>(kCVPixelBufferMaxDimension);

absl::Status CheckGeometry(ImageFormat format, int width, int height) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
    return absl::InvalidArgumentError(
        absl::StrCat("Invalid image size ", width, "x", height));
  }
  if (BytesPerPixel(format) == 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Unknown image format ", static_cast<std::uint32_t>(format)));
  }
  return absl::OkStatus();
}

}  // namespace

ImageFrame::ImageFrame(ImageFormat format, int width, int height,
                       std::size_t width_step,
                       std::shared_ptr<std::uint8_t> pixels)
    : format_(format),
      width_(width),
      height_(height),
      width_step_(width_step),
      pixels_(std::move(pixels)) {}

absl::StatusOr<std::unique_ptr<ImageFrame>> ImageFrame::Create(
    ImageFormat format, int width, int height) {
  VELMORA_RETURN_IF_ERROR(CheckGeometry(format, width, height));
  // Rounds the row up to a multiple of 64 bytes: a 100 pixel BGRA row is 400 bytes, and (400 + 63)
  // / 64 * 64 gives 448. It also makes the total size a multiple of the alignment, as
  // aligned_alloc expects.
  const std::size_t width_step =
      (static_cast<std::size_t>(width) * BytesPerPixel(format) + 63) / 64 * 64;
  const std::size_t size = width_step * static_cast<std::size_t>(height);
  auto* memory = static_cast<std::uint8_t*>(std::aligned_alloc(64, size));
  if (memory == nullptr) {
    return absl::ResourceExhaustedError(
        absl::StrCat("Cannot allocate ", size, " bytes for an image"));
  }
  std::memset(memory, 0, size);
  // Memory from aligned_alloc must go back through free, so the default delete would be wrong
  // here.
  std::shared_ptr<std::uint8_t> pixels(memory,
                                       [](std::uint8_t* p) { std::free(p); });
  return std::unique_ptr<ImageFrame>(
      new ImageFrame(format, width, height, width_step, std::move(pixels)));
}

absl::StatusOr<std::unique_ptr<ImageFrame>> ImageFrame::Wrap(
    ImageFormat format, int width, int height, std::size_t width_step,
    std::shared_ptr<std::uint8_t> pixels) {
  VELMORA_RETURN_IF_ERROR(CheckGeometry(format, width, height));
  // Only the unpadded row length is required, so tightly packed rows pass. The caller must ensure
  // that the memory really spans all the rows.
  if (pixels == nullptr ||
      width_step < static_cast<std::size_t>(width) * BytesPerPixel(format)) {
    return absl::InvalidArgumentError(
        "An image frame needs pixels and rows at least as long as its width");
  }
  return std::unique_ptr<ImageFrame>(
      new ImageFrame(format, width, height, width_step, std::move(pixels)));
}

// Bytes per channel, not per pixel. The default branch serves the formats with 8-bit channels.
std::size_t ImageFrame::byte_depth() const {
  switch (format_) {
    case ImageFormat::kGrayFloat32:
    case ImageFormat::kRGBAFloat128:
      return 4;
    case ImageFormat::kRGBAHalf64:
      return 2;
    default:
      return 1;
  }
}

// Derived rather than stored: a 16-byte float pixel with 4-byte channels gives 4.
int ImageFrame::number_of_channels() const {
  return static_cast<int>(BytesPerPixel(format_) / byte_depth());
}

}  // namespace kit
