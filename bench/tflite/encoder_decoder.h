// A MobileNet-style encoder-decoder for person segmentation at 256x256, kept
// as a plain list of layers with their weights so that the same network can be
// built directly on XNNPACK and written as a .tflite model.
//
// The network is fixed by its arguments and the seed: two calls with the same
// arguments give identical weights. Tensors are NHWC with batch 1; filters are
// stored in the TFLite layouts (OHWI for convolution and transposed
// convolution, 1HWC for depthwise convolution).
#ifndef VELMORA_BENCH_TFLITE_ENCODER_DECODER_H_
#define VELMORA_BENCH_TFLITE_ENCODER_DECODER_H_

#include <array>
#include <cstdint>
#include <vector>

namespace velmora::bench {

enum class LayerKind {
  kConv2D,           // SAME padding, bias, fused activation.
  kDepthwiseConv2D,  // SAME padding, multiplier 1, bias, fused activation.
  kTransposeConv,    // Kernel == stride, no padding, bias, no activation.
  kAdd,              // Two same-shaped inputs.
  kResizeBilinear,   // Half-pixel centres.
  kLogistic,
};

enum class Activation { kNone, kRelu, kRelu6 };

struct Layer {
  LayerKind kind;
  std::vector<int> inputs;  // Tensor ids.
  int output;               // Tensor id.
  int kernel = 1;
  int stride = 1;
  Activation activation = Activation::kNone;
  std::vector<float> filter;
  std::vector<float> bias;
};

struct Network {
  std::vector<std::array<int, 4>> shapes;  // Per tensor id, NHWC.
  std::vector<Layer> layers;               // In execution order.
  int input = 0;
  int output = 0;

  // Multiply-adds count as two operations; elementwise layers count one
  // operation per output element.
  double Flops() const;
};

// Input [1, size, size, in_channels]; output [1, size, size, 1] in (0, 1).
Network MakeEncoderDecoder(int size, int in_channels, uint32_t seed);

}  // namespace velmora::bench

#endif  // VELMORA_BENCH_TFLITE_ENCODER_DECODER_H_
