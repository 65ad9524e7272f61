// A feed-forward image network as a plain list of layers with their
// weights: the form in which the benchmark builds networks directly on
// XNNPACK (DirectXnnpackNetwork) and writes them as .tflite models.
//
// Tensors are NHWC with batch 1; filters are in the TFLite layouts (OHWI for
// convolution and transposed convolution, 1HWC for depthwise convolution).
#ifndef VELMORA_BENCH_TFLITE_NETWORK_H_
#define VELMORA_BENCH_TFLITE_NETWORK_H_

#include <array>
#include <cstdint>
#include <vector>

namespace velmora::bench {

enum class LayerKind {
  // Bias and fused activation. With several inputs, the convolution runs
  // over their channel concatenation (the filter spans all their channels).
  kConv2D,
  kDepthwiseConv2D,  // Multiplier 1, bias, fused activation.
  kTransposeConv,    // Kernel == stride, no padding, bias, no activation.
  kAdd,              // Two same-shaped inputs, fused activation.
  kResizeBilinear,
  kGlobalAveragePool,
  kLogistic,
};

enum class Activation { kNone, kRelu, kRelu6 };

enum class ResizeMode { kHalfPixelCenters, kAlignCorners, kLegacy };

struct Layer {
  LayerKind kind = LayerKind::kConv2D;
  std::vector<int> inputs;  // Tensor ids.
  int output = -1;          // Tensor id.
  int kernel = 1;
  int stride = 1;
  int dilation = 1;
  bool same_padding = true;  // else VALID
  Activation activation = Activation::kNone;
  ResizeMode resize = ResizeMode::kHalfPixelCenters;
  std::vector<float> filter;
  std::vector<float> bias;
};

struct Network {
  std::vector<std::array<int, 4>> shapes;  // Per tensor id.
  std::vector<Layer> layers;               // In execution order.
  int input = 0;
  int output = 0;

  // Multiply-adds count as two operations, elementwise and pooling layers
  // one per element they read or write.
  double Flops() const;
};

}  // namespace velmora::bench

#endif  // VELMORA_BENCH_TFLITE_NETWORK_H_
