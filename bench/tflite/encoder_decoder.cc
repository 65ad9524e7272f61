/*
 * Generates the layer list, tensor shapes and random weights of an encoder-decoder network with
 * skip connections. Each writer operation appends one or more layers and returns the id of the
 * resulting tensor, which the next operation takes as input, so layers end up in execution order.
 * All weights come from one generator, so reordering operations changes the values as well as the
 * graph.
 */
#include "bench/tflite/encoder_decoder.h"

#include <cmath>
#include <random>

namespace velmora::bench {
namespace {

// Appends layers while tracking tensor shapes, so that the network is written
// in terms of the operations only.
class NetworkWriter {
 public:
  NetworkWriter(std::array<int, 4> input_shape, uint32_t seed) : rng_(seed) {
    net_.shapes.push_back(input_shape);
    net_.input = 0;
  }

  int Conv(int x, int out_channels, int kernel, int stride, Activation act) {
    const auto& s = net_.shapes[x];
    const int in_channels = s[3];
    Layer l = Make(LayerKind::kConv2D, {x}, kernel, stride, act);
    // The size follows the order output channel, row, column, input channel. The second argument
    // is the number of weights feeding one output value, which sets their scale.
    l.filter = Random(out_channels * kernel * kernel * in_channels,
                      kernel * kernel * in_channels);
    l.bias = Random(out_channels, 16);
    return Emit(std::move(l),
                {1, Ceil(s[1], stride), Ceil(s[2], stride), out_channels});
  }

  int Depthwise(int x, int kernel, int stride, Activation act) {
    const auto& s = net_.shapes[x];
    Layer l = Make(LayerKind::kDepthwiseConv2D, {x}, kernel, stride, act);
    l.filter = Random(kernel * kernel * s[3], kernel * kernel);
    l.bias = Random(s[3], 16);
    return Emit(std::move(l),
                {1, Ceil(s[1], stride), Ceil(s[2], stride), s[3]});
  }

  // Depthwise 3x3 then pointwise 1x1, both with RELU6.
  int Separable(int x, int out_channels, int stride) {
    // The depthwise step carries the stride and keeps the channel count; the 1x1 step then changes
    // the channels.
    return Conv(Depthwise(x, 3, stride, Activation::kRelu6), out_channels, 1, 1,
                Activation::kRelu6);
  }

  int TransposeConv(int x, int out_channels, int factor) {
    const auto& s = net_.shapes[x];
    // Kernel and stride are equal, so the windows tile the output without overlap. Each output
    // value then depends on one input position, which is why the fan-in is just s[3].
    Layer l = Make(LayerKind::kTransposeConv, {x}, factor, factor);
    l.filter = Random(out_channels * factor * factor * s[3], s[3]);
    l.bias = Random(out_channels, 16);
    return Emit(std::move(l), {1, s[1] * factor, s[2] * factor, out_channels});
  }

  int Add(int a, int b) {
    // The result takes the shape of a; b must have the same shape, which is not checked here.
    return Emit(Make(LayerKind::kAdd, {a, b}), net_.shapes[a]);
  }

  int Resize(int x, int factor) {
    const auto& s = net_.shapes[x];
    return Emit(Make(LayerKind::kResizeBilinear, {x}),
                {1, s[1] * factor, s[2] * factor, s[3]});
  }

  int Logistic(int x) {
    return Emit(Make(LayerKind::kLogistic, {x}), net_.shapes[x]);
  }

  // Moves the network out, so the writer must not be used afterwards.
  Network Finish(int output) {
    net_.output = output;
    return std::move(net_);
  }

 private:
  // Division rounded up, for positive values: a side of 5 at stride 2 gives (5 + 2 - 1) / 2 = 3.
  static int Ceil(int a, int b) { return (a + b - 1) / b; }

  static Layer Make(LayerKind kind, std::vector<int> inputs, int kernel = 1,
                    int stride = 1, Activation act = Activation::kNone) {
    Layer l;
    l.kind = kind;
    l.inputs = std::move(inputs);
    l.output = -1;
    l.kernel = kernel;
    l.stride = stride;
    l.activation = act;
    return l;
  }

  // The shape is taken by value because callers may pass an element of net_.shapes, which the
  // push_back can reallocate.
  int Emit(Layer l, std::array<int, 4> shape) {
    l.output = static_cast<int>(net_.shapes.size());
    net_.shapes.push_back(shape);
    net_.layers.push_back(std::move(l));
    return net_.layers.back().output;
  }

  // Uniform weights scaled by fan-in so that activations stay of order one
  // through the depth of the network.
  std::vector<float> Random(int count, int fan_in) {
    // A uniform range of +-limit has variance limit^2 / 3, here 1 / fan_in. A fan-in of 27 gives a
    // limit of 1/3.
    const float limit = std::sqrt(3.0f / static_cast<float>(fan_in));
    std::uniform_real_distribution<float> dist(-limit, limit);
    std::vector<float> v(count);
    for (float& x : v) x = dist(rng_);
    return v;
  }

  Network net_;
  std::mt19937 rng_;
};

}  // namespace

// With size a multiple of 16 each halving is exact and the skip additions match: 256 goes through
// 128, 64 and 32 to 16, and back up to a 256x256 single-channel output.
Network MakeEncoderDecoder(int size, int in_channels, uint32_t seed) {
  NetworkWriter w({1, size, size, in_channels}, seed);
  const auto relu6 = Activation::kRelu6;
  // Encoder: /2 stem, then three stride-2 stages.
  int x = w.Conv(/*input*/ 0, 16, 3, 2, relu6);
  const int e1 = w.Separable(x, 16, 1);                       // 1/2, 16
  const int e2 = w.Separable(w.Separable(e1, 32, 2), 32, 1);  // 1/4, 32
  const int e3 = w.Separable(w.Separable(e2, 64, 2), 64, 1);  // 1/8, 64
  x = w.Separable(e3, 128, 2);                                // 1/16, 128
  x = w.Separable(x, 128, 1);
  // Decoder: learned and bilinear upsampling in turn, each joined to the
  // encoder stage of the same size.
  x = w.Add(w.TransposeConv(x, 64, 2), e3);                 // 1/8
  // The 1x1 convolution cuts 64 channels to the 32 of e2 before upsampling, as the resize cannot
  // change channels.
  x = w.Resize(w.Conv(x, 32, 1, 1, Activation::kNone), 2);  // 1/4
  x = w.Separable(w.Add(x, e2), 32, 1);
  x = w.Add(w.TransposeConv(x, 16, 2), e1);  // 1/2
  x = w.Conv(x, 1, 1, 1, Activation::kNone);
  return w.Finish(w.Logistic(w.Resize(x, 2)));
}

}  // namespace velmora::bench
