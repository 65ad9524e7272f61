/*
 * Moves pixels between strided caller memory and BGRA pixel buffers. On the way in, CanWrap tells
 * whether WrapFrame may share the memory; otherwise ConvertFrame fills a buffer the caller
 * supplies. On the way out, the copy functions write packed rows into memory the caller has sized.
 * Pixel access goes through a cv::Mat laid over the buffer, made and used between lock and unlock.
 */
#include "python/src/frame_conversion.h"

#include <cstring>

#include "absl/strings/str_cat.h"
#include "frontend/pixel_buffer_mat.h"
#include "opencv2/core.hpp"
#include "opencv2/imgproc.hpp"

namespace velmora::python {
namespace {

// The caller's callback takes one argument and the pixel buffer's takes two, so this pair travels
// as the refcon and ReleaseWrapped unpacks and deletes it.
struct WrapRelease {
  void (*release)(void* refcon);
  void* refcon;
};

void ReleaseWrapped(void* release_refcon, const void* /*base_address*/) {
  auto* wrap = static_cast<WrapRelease*>(release_refcon);
  wrap->release(wrap->refcon);
  delete wrap;
}

}  // namespace

// For a width of 640 the row stride must be exactly 2560; a 640-wide crop of a wider array is
// refused here, though ConvertFrame still takes it as packed rows.
bool CanWrap(const FrameLayout& frame) {
  return frame.channels == 4 && frame.channel_stride == 1 &&
         frame.column_stride == 4 && frame.row_stride == 4 * frame.width;
}

absl::StatusOr<PixelBufferRef> WrapFrame(const FrameLayout& frame,
                                         void (*release)(void* refcon),
                                         void* refcon) {
  CVPixelBufferRef buffer = nullptr;
  // The buffer only reads the memory; the cast is the pixel buffer API's.
  const CVReturn result = CVPixelBufferCreateWithBytes(
      static_cast<std::size_t>(frame.width),
      static_cast<std::size_t>(frame.height), kCVPixelFormatType_32BGRA,
      const_cast<std::uint8_t*>(frame.data),
      static_cast<std::size_t>(frame.row_stride), ReleaseWrapped,
      new WrapRelease{release, refcon}, nullptr, &buffer);
  if (result != kCVReturnSuccess) {
    return absl::InvalidArgumentError(absl::StrCat(
        "a ", frame.width, "x", frame.height,
        " frame cannot be held in a pixel buffer (code ", result, ")"));
  }
  return PixelBufferRef::Adopting(buffer);
}

void ConvertFrame(const FrameLayout& frame, CVPixelBufferRef buffer) {
  CVPixelBufferLockBaseAddress(buffer, 0);
  cv::Mat bgra = frontend::MatOverBgra(buffer);
  const int height = static_cast<int>(frame.height);
  const int width = static_cast<int>(frame.width);
  // A 100-wide BGR crop of a 640-wide array has strides 1920, 3 and 1, and 1920 >= 300, so it
  // qualifies. A vertical flip has row stride -1920, which cv::Mat's unsigned step cannot express,
  // and takes the loop.
  const bool packed_rows = frame.channel_stride == 1 &&
                           frame.column_stride == frame.channels &&
                           frame.row_stride >= frame.width * frame.channels;
  if (packed_rows) {
    // Rows of packed pixels (a whole array or a crop of one): OpenCV's
    // vector conversions, with the array's row length as the step.
    const cv::Mat source(height, width, frame.channels == 3 ? CV_8UC3 : CV_8UC4,
                         const_cast<std::uint8_t*>(frame.data),
                         static_cast<std::size_t>(frame.row_stride));
    // Both calls write into the buffer's memory because `bgra` already has the result's size and
    // type; with a different size OpenCV would allocate a new matrix and leave the buffer
    // untouched.
    if (frame.channels == 3) {
      cv::cvtColor(source, bgra, cv::COLOR_BGR2BGRA);
    } else {
      source.copyTo(bgra);
    }
  } else {
    // Signed strides walk backwards as well: an RGB array reversed on its last axis has channel
    // stride -1, so blue, green and red are read at in[0], in[-1] and in[-2].
    for (int y = 0; y < height; ++y) {
      const std::uint8_t* in = frame.data + y * frame.row_stride;
      std::uint8_t* out = bgra.ptr<std::uint8_t>(y);
      for (int x = 0; x < width; ++x, in += frame.column_stride, out += 4) {
        out[0] = in[0];
        out[1] = in[frame.channel_stride];
        out[2] = in[2 * frame.channel_stride];
        out[3] = frame.channels == 4 ? in[3 * frame.channel_stride] : 255;
      }
    }
  }
  CVPixelBufferUnlockBaseAddress(buffer, 0);
}

void CopyRedChannel(CVPixelBufferRef buffer, std::uint8_t* mask) {
  CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  const cv::Mat bgra = frontend::MatOverBgra(buffer);
  cv::Mat red(bgra.rows, bgra.cols, CV_8UC1, mask);
  // Index 2 is red in B, G, R, A order.
  cv::extractChannel(bgra, red, 2);
  CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
}

void CopyBgr(CVPixelBufferRef buffer, std::uint8_t* bgr) {
  CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  const cv::Mat bgra = frontend::MatOverBgra(buffer);
  cv::Mat out(bgra.rows, bgra.cols, CV_8UC3, bgr);
  cv::cvtColor(bgra, out, cv::COLOR_BGRA2BGR);
  CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
}

void CopyBgra(CVPixelBufferRef buffer, std::uint8_t* bgra) {
  CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  const cv::Mat in = frontend::MatOverBgra(buffer);
  cv::Mat out(in.rows, in.cols, CV_8UC4, bgra);
  in.copyTo(out);
  CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
}

}  // namespace velmora::python
