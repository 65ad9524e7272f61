// The input every peer of the shipped-models benchmark runs, and the layout
// change between the network's NHWC tensors and the NCHW ones of ONNX
// runtimes.
#ifndef VELMORA_BENCH_TFLITE_PEER_INPUT_H_
#define VELMORA_BENCH_TFLITE_PEER_INPUT_H_

#include <cstddef>
#include <vector>

namespace velmora::bench {

// A photo of a person (opencv-doc's messi5.jpg) stretched to h x w, red,
// green and blue in 0..1 and any further channel 0, in NHWC order, so that
// the model's mask has both sides and the peers' differences mean
// something; a pattern of values in 0..1 when the photo is missing.
std::vector<float> PeerInput(int h, int w, int c);

std::vector<float> NhwcToNchw(const float* x, int h, int w, int c);

}  // namespace velmora::bench

#endif  // VELMORA_BENCH_TFLITE_PEER_INPUT_H_
