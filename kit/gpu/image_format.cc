/*
 * The platform's bytes-per-pixel lookup decides which codes are known: a code with zero bytes
 * becomes kUnknown.
 */
#include "kit/gpu/image_format.h"

namespace kit {

ImageFormat ImageFormatForPixelFormat(OSType pixel_format) {
  return CVPixelFormatTypeBytesPerPixel(pixel_format) != 0
             ? static_cast<ImageFormat>(pixel_format)
             : ImageFormat::kUnknown;
}

std::size_t BytesPerPixel(ImageFormat format) {
  return CVPixelFormatTypeBytesPerPixel(static_cast<OSType>(format));
}

}  // namespace kit
