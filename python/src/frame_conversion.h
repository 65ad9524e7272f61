// Frames between strided 8-bit arrays (the layout NumPy arrays describe) and
// 32-bit BGRA pixel buffers, and outputs back into plain arrays.
//
// A frame that already is a C-contiguous BGRA array is wrapped as a pixel
// buffer without a copy; any other layout (BGR, strided views, negative
// strides) is converted once into a buffer (from frontend/frame_pools.h).
// Nothing here knows Python; the caller checks the array's type and shape
// first.
//
// Threads: the functions are reentrant.
#ifndef VELMORA_PYTHON_SRC_FRAME_CONVERSION_H_
#define VELMORA_PYTHON_SRC_FRAME_CONVERSION_H_

#include <cstdint>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer.h"

namespace velmora::python {

// height x width x channels bytes; strides in bytes, any sign.
struct FrameLayout {
  const std::uint8_t* data = nullptr;
  std::int64_t height = 0;
  std::int64_t width = 0;
  std::int64_t channels = 0;  // 3: B, G, R; 4: B, G, R, A
  std::int64_t row_stride = 0;
  std::int64_t column_stride = 0;
  std::int64_t channel_stride = 0;
};

// True for a C-contiguous BGRA layout: the one a pixel buffer can share.
bool CanWrap(const FrameLayout& frame);

// A pixel buffer over the frame's own memory (CanWrap must hold).
// `release(refcon)` runs exactly once, when the last reference to the buffer
// goes (on whichever thread drops it), or before an error returns.
absl::StatusOr<PixelBufferRef> WrapFrame(const FrameLayout& frame,
                                         void (*release)(void* refcon),
                                         void* refcon);

// Writes the frame as BGRA into `buffer`, which has the frame's size.
void ConvertFrame(const FrameLayout& frame, CVPixelBufferRef buffer);

// An output buffer's red channel (the mask of a mask output) into `mask`,
// width * height bytes, row after row. The buffer must be 32-bit BGRA.
void CopyRedChannel(CVPixelBufferRef buffer, std::uint8_t* mask);

// An output buffer as BGR into `bgr`, width * height * 3 bytes.
void CopyBgr(CVPixelBufferRef buffer, std::uint8_t* bgr);

// An output buffer as BGRA, alpha included, into `bgra`, width * height * 4
// bytes.
void CopyBgra(CVPixelBufferRef buffer, std::uint8_t* bgra);

}  // namespace velmora::python

#endif  // VELMORA_PYTHON_SRC_FRAME_CONVERSION_H_
