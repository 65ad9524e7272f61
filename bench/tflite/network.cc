/*
 * Estimates the cost of one run from layer kinds and tensor shapes alone, leaving out biases and
 * activations.
 */
#include "bench/tflite/network.h"

namespace velmora::bench {
namespace {

double Elements(const std::array<int, 4>& s) {
  // The first factor is made a double so that the whole product is computed in floating point and
  // cannot overflow int.
  return double(s[0]) * s[1] * s[2] * s[3];
}

}  // namespace

double Network::Flops() const {
  double flops = 0;
  for (const Layer& l : layers) {
    const auto& in = shapes[l.inputs[0]];
    const double out = Elements(shapes[l.output]);
    switch (l.kind) {
      case LayerKind::kConv2D: {
        int channels = 0;
        for (int t : l.inputs) channels += shapes[t][3];
        // A 3x3 convolution from 16 channels to a 64x64x32 output: 2 * 131072 * 9 * 16 = 37748736.
        flops += 2.0 * out * l.kernel * l.kernel * channels;
        break;
      }
      case LayerKind::kDepthwiseConv2D:
        flops += 2.0 * out * l.kernel * l.kernel;
        break;
      case LayerKind::kTransposeConv:
        // Each input pixel scatters kernel x kernel x out_channels products.
        flops += 2.0 * Elements(in) * l.kernel * l.kernel * shapes[l.output][3];
        break;
      case LayerKind::kResizeBilinear:
        // Counted as a flat four operations per output element.
        flops += 4.0 * out;
        break;
      case LayerKind::kGlobalAveragePool:
        flops += Elements(in);
        break;
      case LayerKind::kAdd:
      case LayerKind::kLogistic:
        flops += out;
        break;
    }
  }
  return flops;
}

}  // namespace velmora::bench
