/*
 * Builds the benchmark's input image as NHWC floats, from a photo or a fallback pattern, and
 * converts NHWC to NCHW.
 */
#include "bench/tflite/peer_input.h"

#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"

namespace velmora::bench {

std::vector<float> PeerInput(int h, int w, int c) {
  std::vector<float> x(size_t(h) * w * c, 0.0f);
  cv::Mat photo =
      cv::imread("/usr/share/doc/opencv-doc/examples/data/messi5.jpg");
  if (photo.empty()) {
    // Ramps from 0 to 1 and restarts every 251 values.
    for (size_t k = 0; k < x.size(); ++k) x[k] = float(k % 251) / 250.0f;
    return x;
  }
  cv::Mat small;
  cv::resize(photo, small, cv::Size(w, h), 0, 0, cv::INTER_AREA);
  for (int y = 0; y < h; ++y) {
    const cv::Vec3b* row = small.ptr<cv::Vec3b>(y);
    for (int i = 0; i < w; ++i) {
      float* p = &x[(size_t(y) * w + i) * c];
      // OpenCV loads pixels as BGR, so index 2 - k yields red first.
      for (int k = 0; k < c && k < 3; ++k) p[k] = row[i][2 - k] / 255.0f;
    }
  }
  return x;
}

std::vector<float> NhwcToNchw(const float* x, int h, int w, int c) {
  std::vector<float> out(size_t(h) * w * c);
  for (int y = 0; y < h; ++y) {
    for (int i = 0; i < w; ++i) {
      for (int k = 0; k < c; ++k) {
        // With h = 2, w = 3, c = 2, element y = 1, i = 0, k = 1 moves from 7 to 9.
        out[(size_t(k) * h + y) * w + i] = x[(size_t(y) * w + i) * c + k];
      }
    }
  }
  return out;
}

}  // namespace velmora::bench
