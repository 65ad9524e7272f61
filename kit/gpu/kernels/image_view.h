// Views of pixel memory for the kit's CPU kernels: pointers and geometry, no
// ownership. A view is valid while the memory it points into lives (hold the
// GpuBuffer, or its read/write view, for that long).
#ifndef KIT_GPU_KERNELS_IMAGE_VIEW_H_
#define KIT_GPU_KERNELS_IMAGE_VIEW_H_

#include <cstddef>
#include <cstdint>

#include "kit/gpu/gpu_buffer.h"
#include "kit/gpu/image_frame.h"

namespace kit {

// A width x height rectangle of 4-byte pixels (B, G, R, A for BGRA buffers);
// row y starts at data + y * bytes_per_row.
template <typename Byte>
struct BasicBgraView {
  Byte* data = nullptr;
  int width = 0;
  int height = 0;
  std::ptrdiff_t bytes_per_row = 0;

  Byte* row(int y) const { return data + y * bytes_per_row; }
  // Rows [begin, end) as a view of their own.
  BasicBgraView Rows(int begin, int end) const {
    return {row(begin), width, end - begin, bytes_per_row};
  }
};

using BgraView = BasicBgraView<std::uint8_t>;
using ConstBgraView = BasicBgraView<const std::uint8_t>;

// An 8-bit mask: the byte at offset `channel` of each pixel of
// `bytes_per_pixel` bytes (1 or 4). A one-channel 8-bit buffer has
// bytes_per_pixel 1 and channel 0; the red channel of a BGRA buffer has 4 and
// 2 (of an RGBA buffer 4 and 0), the alpha channel 4 and 3.
struct ConstMaskView {
  const std::uint8_t* data = nullptr;  // Pixel (0, 0), not the channel byte.
  int width = 0;
  int height = 0;
  std::ptrdiff_t bytes_per_row = 0;
  int bytes_per_pixel = 1;
  int channel = 0;

  std::uint8_t at(int x, int y) const {
    return data[y * bytes_per_row + x * bytes_per_pixel + channel];
  }
  ConstMaskView Rows(int begin, int end) const {
    return {data + begin * bytes_per_row,
            width,
            end - begin,
            bytes_per_row,
            bytes_per_pixel,
            channel};
  }
};

enum class MaskChannel { kRed, kAlpha };

inline ConstMaskView MaskOfBgra(const ConstBgraView& view,
                                MaskChannel channel) {
  return {view.data,          view.width, view.height,
          view.bytes_per_row, 4,          channel == MaskChannel::kRed ? 2 : 3};
}

inline ConstMaskView MaskOfGray8(const std::uint8_t* data, int width,
                                 int height, std::ptrdiff_t bytes_per_row) {
  return {data, width, height, bytes_per_row, 1, 0};
}

inline ConstBgraView ViewOf(const GpuBufferReadView& view) {
  return {view.data(), view.width(), view.height(),
          static_cast<std::ptrdiff_t>(view.bytes_per_row())};
}

inline BgraView ViewOf(const GpuBufferWriteView& view) {
  return {view.data(), view.width(), view.height(),
          static_cast<std::ptrdiff_t>(view.bytes_per_row())};
}

// Views of a CPU frame with 4-byte pixels (BGRA, RGBA or ARGB).
inline ConstBgraView ViewOf(const ImageFrame& frame) {
  return {frame.PixelData(), frame.width(), frame.height(),
          static_cast<std::ptrdiff_t>(frame.width_step())};
}

inline BgraView MutableViewOf(const ImageFrame& frame) {
  return {frame.MutablePixelData(), frame.width(), frame.height(),
          static_cast<std::ptrdiff_t>(frame.width_step())};
}

inline ConstBgraView AsConst(const BgraView& view) {
  return {view.data, view.width, view.height, view.bytes_per_row};
}

}  // namespace kit

#endif  // KIT_GPU_KERNELS_IMAGE_VIEW_H_
