#include "tools/velmora/bgra_pictures.h"

#include "opencv2/imgproc.hpp"

namespace velmora::cli {
namespace {

cv::Mat MatOver(CVPixelBufferRef buffer) {
  return cv::Mat(static_cast<int>(CVPixelBufferGetHeight(buffer)),
                 static_cast<int>(CVPixelBufferGetWidth(buffer)), CV_8UC4,
                 CVPixelBufferGetBaseAddress(buffer),
                 CVPixelBufferGetBytesPerRow(buffer));
}

}  // namespace

absl::StatusOr<PixelBufferRef> BgraFromBgr(frontend::FramePools& pools,
                                           const cv::Mat& bgr) {
  absl::StatusOr<PixelBufferRef> buffer = pools.Get(bgr.cols, bgr.rows);
  if (!buffer.ok()) return buffer.status();
  CVPixelBufferLockBaseAddress(buffer->get(), 0);
  cv::Mat bgra = MatOver(buffer->get());
  cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
  CVPixelBufferUnlockBaseAddress(buffer->get(), 0);
  return buffer;
}

cv::Mat BgrFromBgra(CVPixelBufferRef bgra) {
  cv::Mat bgr;
  CVPixelBufferLockBaseAddress(bgra, kCVPixelBufferLock_ReadOnly);
  cv::cvtColor(MatOver(bgra), bgr, cv::COLOR_BGRA2BGR);
  CVPixelBufferUnlockBaseAddress(bgra, kCVPixelBufferLock_ReadOnly);
  return bgr;
}

}  // namespace velmora::cli
