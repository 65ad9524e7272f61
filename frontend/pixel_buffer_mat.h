// A cv::Mat over the pixels of a 32-bit BGRA pixel buffer, for the front
// ends' conversions with OpenCV. The Mat shares the pixels (no copy) and
// does not keep the buffer alive; lock the buffer's base address around its
// use, as for any access to the pixels.
#ifndef VELMORA_FRONTEND_PIXEL_BUFFER_MAT_H_
#define VELMORA_FRONTEND_PIXEL_BUFFER_MAT_H_

#include "opencv2/core.hpp"
#include "platform/cv_pixel_buffer.h"

namespace velmora::frontend {

inline cv::Mat MatOverBgra(CVPixelBufferRef buffer) {
  return cv::Mat(static_cast<int>(CVPixelBufferGetHeight(buffer)),
                 static_cast<int>(CVPixelBufferGetWidth(buffer)), CV_8UC4,
                 CVPixelBufferGetBaseAddress(buffer),
                 CVPixelBufferGetBytesPerRow(buffer));
}

}  // namespace velmora::frontend

#endif  // VELMORA_FRONTEND_PIXEL_BUFFER_MAT_H_
