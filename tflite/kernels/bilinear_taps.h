// The sampling rule of RESIZE_BILINEAR along one axis, shared by the
// reference kernel and the delegate's own: for each output index, the two
// input indices it blends and the weight of the second. Pure; any thread.
#ifndef VELMORA_TFLITE_KERNELS_BILINEAR_TAPS_H_
#define VELMORA_TFLITE_KERNELS_BILINEAR_TAPS_H_

#include <vector>

namespace tflite::kernels {

struct BilinearTap {
  int lo, hi;
  float weight;
};

// Scale in / out, or (in - 1) / (out - 1) with align_corners when out > 1;
// src = (dst + 0.5) * scale - 0.5 with half_pixel_centers, else
// dst * scale; lo = max(floor(src), 0), hi = min(ceil(src), in - 1),
// weight src - lo.
std::vector<BilinearTap> BilinearTaps(int in, int out, bool align_corners,
                                      bool half_pixel_centers);

}  // namespace tflite::kernels

#endif  // VELMORA_TFLITE_KERNELS_BILINEAR_TAPS_H_
