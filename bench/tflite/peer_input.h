// The input every peer of the shipped-models benchmark runs, and the layout
// change between the network's NHWC tensors and the NCHW ones of ONNX
// runtimes.
#ifndef VELMORA_BENCH_TFLITE_PEER_INPUT_H_
#define VELMORA_BENCH_TFLITE_PEER_INPUT_H_

#include <cstddef>
#include <vector>

namespace velmora::bench {

// Values in [0, 1] that vary over the image, in NHWC order.
inline void FillPeerInput(float* input, size_t count) {
  for (size_t k = 0; k < count; ++k) input[k] = float(k % 251) / 250.0f;
}

inline std::vector<float> NhwcToNchw(const float* x, int h, int w, int c) {
  std::vector<float> out(size_t(h) * w * c);
  for (int y = 0; y < h; ++y) {
    for (int i = 0; i < w; ++i) {
      for (int k = 0; k < c; ++k) {
        out[(size_t(k) * h + y) * w + i] = x[(size_t(y) * w + i) * c + k];
      }
    }
  }
  return out;
}

}  // namespace velmora::bench

#endif  // VELMORA_BENCH_TFLITE_PEER_INPUT_H_
