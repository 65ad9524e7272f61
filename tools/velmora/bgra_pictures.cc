/*
 * Copies pictures between OpenCV matrices and BGRA pixel buffers, and blends one with alpha over a
 * grey board for viewing. A matrix laid over a buffer borrows its memory, so it is used only
 * between the lock and unlock calls.
 */
#include "tools/velmora/bgra_pictures.h"

#include <cstdint>

#include "frontend/pixel_buffer_mat.h"
#include "opencv2/imgproc.hpp"

namespace velmora::cli {
absl::StatusOr<PixelBufferRef> BgraFromBgr(frontend::FramePools& pools,
                                           const cv::Mat& bgr) {
  absl::StatusOr<PixelBufferRef> buffer = pools.Get(bgr.cols, bgr.rows);
  if (!buffer.ok()) return buffer.status();
  CVPixelBufferLockBaseAddress(buffer->get(), 0);
  cv::Mat bgra = frontend::MatOverBgra(buffer->get());
  cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
  CVPixelBufferUnlockBaseAddress(buffer->get(), 0);
  return buffer;
}

cv::Mat BgrFromBgra(CVPixelBufferRef bgra) {
  cv::Mat bgr;
  CVPixelBufferLockBaseAddress(bgra, kCVPixelBufferLock_ReadOnly);
  cv::cvtColor(frontend::MatOverBgra(bgra), bgr, cv::COLOR_BGRA2BGR);
  CVPixelBufferUnlockBaseAddress(bgra, kCVPixelBufferLock_ReadOnly);
  return bgr;
}

cv::Mat CopyOfBgra(CVPixelBufferRef bgra) {
  CVPixelBufferLockBaseAddress(bgra, kCVPixelBufferLock_ReadOnly);
  // The clone owns its pixels; without it the returned matrix would point into the buffer after
  // the unlock.
  cv::Mat copy = frontend::MatOverBgra(bgra).clone();
  CVPixelBufferUnlockBaseAddress(bgra, kCVPixelBufferLock_ReadOnly);
  return copy;
}

cv::Mat OverCheckerboard(const cv::Mat& bgra) {
  constexpr int kSquare = 8;
  cv::Mat bgr(bgra.rows, bgra.cols, CV_8UC3);
  for (int y = 0; y < bgra.rows; ++y) {
    const cv::Vec4b* in = bgra.ptr<cv::Vec4b>(y);
    cv::Vec3b* out = bgr.ptr<cv::Vec3b>(y);
    for (int x = 0; x < bgra.cols; ++x) {
      const int ground = ((x / kSquare + y / kSquare) % 2) != 0 ? 153 : 102;
      const int alpha = in[x][3];
      for (int c = 0; c < 3; ++c) {
        // Straight alpha, with 127 added so the division rounds to nearest: 200 at alpha 128 over
        // 102 gives 38681 / 255 = 151.
        out[x][c] = static_cast<std::uint8_t>(
            (in[x][c] * alpha + ground * (255 - alpha) + 127) / 255);
      }
    }
  }
  return bgr;
}

}  // namespace velmora::cli
