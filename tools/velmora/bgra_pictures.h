// Pictures between OpenCV's 8-bit BGR matrices (what the picture files and
// the contact sheet use; BGRA for pictures with alpha) and the 32-bit BGRA
// pixel buffers that the segmenter takes and gives.
#ifndef VELMORA_TOOLS_VELMORA_BGRA_PICTURES_H_
#define VELMORA_TOOLS_VELMORA_BGRA_PICTURES_H_

#include "absl/status/statusor.h"
#include "frontend/frame_pools.h"
#include "opencv2/core.hpp"
#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer.h"

namespace velmora::cli {

// A buffer from `pools` holding `bgr`.
absl::StatusOr<PixelBufferRef> BgraFromBgr(frontend::FramePools& pools,
                                           const cv::Mat& bgr);
// A new BGR matrix holding `bgra`.
cv::Mat BgrFromBgra(CVPixelBufferRef bgra);
// A new BGRA matrix holding `bgra`, alpha included.
cv::Mat CopyOfBgra(CVPixelBufferRef bgra);
// `bgra` laid over a grey checkerboard, as BGR: how a picture with alpha
// looks where it is transparent.
cv::Mat OverCheckerboard(const cv::Mat& bgra);

}  // namespace velmora::cli

#endif  // VELMORA_TOOLS_VELMORA_BGRA_PICTURES_H_
