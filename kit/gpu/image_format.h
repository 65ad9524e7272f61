// The pixel formats of the kit's images, shared by GPU buffers and CPU image
// frames so that one can be viewed as the other without conversion. Each
// value is the four-character pixel-format code of the platform's pixel
// buffers, so static_cast<uint32_t>(format) is the format's number.
#ifndef KIT_GPU_IMAGE_FORMAT_H_
#define KIT_GPU_IMAGE_FORMAT_H_

#include <cstddef>
#include <cstdint>

#include "platform/cv_pixel_buffer.h"

namespace kit {

enum class ImageFormat : std::uint32_t {
  kUnknown = 0,
  kBGRA32 = kCVPixelFormatType_32BGRA,  // Bytes B, G, R, A.
  kRGBA32 = kCVPixelFormatType_32RGBA,
  kARGB32 = kCVPixelFormatType_32ARGB,
  kGray8 = kCVPixelFormatType_OneComponent8,
  kGrayFloat32 = kCVPixelFormatType_OneComponent32Float,
  kRGBAHalf64 = kCVPixelFormatType_64RGBAHalf,
  kRGBAFloat128 = kCVPixelFormatType_128RGBAFloat,
};

// The GPU side names the same formats.
using GpuBufferFormat = ImageFormat;

// The format for a pixel-buffer format code; kUnknown for codes the kit does
// not know.
ImageFormat ImageFormatForPixelFormat(OSType pixel_format);

// Bytes per pixel; 0 for kUnknown.
std::size_t BytesPerPixel(ImageFormat format);

}  // namespace kit

#endif  // KIT_GPU_IMAGE_FORMAT_H_
