// cv::Mat views of CPU image frames, for stages that use OpenCV on the CPU
// path. The Mat shares the frame's pixels (no copy) and does not keep them
// alive: hold the frame (or its Image) while the Mat is in use.
#ifndef KIT_GPU_IMAGE_OPENCV_H_
#define KIT_GPU_IMAGE_OPENCV_H_

#include "kit/gpu/image_frame.h"
#include "opencv2/core.hpp"

namespace kit {

// The OpenCV element type of a format; -1 for kUnknown.
inline int OpenCvTypeOf(ImageFormat format) {
  switch (format) {
    case ImageFormat::kBGRA32:
    case ImageFormat::kRGBA32:
    case ImageFormat::kARGB32:
      return CV_8UC4;
    case ImageFormat::kGray8:
      return CV_8UC1;
    case ImageFormat::kGrayFloat32:
      return CV_32FC1;
    case ImageFormat::kRGBAHalf64:
      return CV_16FC4;
    case ImageFormat::kRGBAFloat128:
      return CV_32FC4;
    case ImageFormat::kUnknown:
      break;
  }
  return -1;
}

inline cv::Mat MatView(const ImageFrame& frame) {
  return cv::Mat(frame.height(), frame.width(), OpenCvTypeOf(frame.format()),
                 frame.MutablePixelData(), frame.width_step());
}

}  // namespace kit

#endif  // KIT_GPU_IMAGE_OPENCV_H_
