/*
 * Serializes a Network to .tflite bytes by replaying its layers, in order, into a ModelBuilder. A
 * table maps network tensor ids to builder ids; a layer adds its output tensor, then its
 * constants, then the operator that links them. Most layers become one operator, while a
 * convolution with several inputs becomes a concatenation followed by a convolution.
 */
#include "bench/tflite/network_model.h"

#include <vector>

#include "tflite/testing/model_builder.h"

namespace velmora::bench {
namespace {

tflite::Activation ToTflite(Activation a) {
  switch (a) {
    case Activation::kRelu:
      return tflite::Activation::kRelu;
    case Activation::kRelu6:
      return tflite::Activation::kRelu6;
    case Activation::kNone:
      break;
  }
  return tflite::Activation::kNone;
}

tflite::Padding Padding(const Layer& l) {
  return l.same_padding ? tflite::Padding::kSame : tflite::Padding::kValid;
}

std::vector<int> Shape(const std::array<int, 4>& s) {
  return {s[0], s[1], s[2], s[3]};
}

}  // namespace

std::string WriteTfliteModel(const Network& net) {
  tflite::testing::ModelBuilder b;
  // Stays -1 until a tensor is created. The layers must therefore be in execution order: a layer
  // placed before the producer of its input would pass -1 to the builder.
  std::vector<int> tensor(net.shapes.size(), -1);
  tensor[net.input] = b.AddInput(Shape(net.shapes[net.input]), "input");
  for (const Layer& l : net.layers) {
    const auto& in = net.shapes[l.inputs[0]];
    const auto& out = net.shapes[l.output];
    tensor[l.output] = b.AddTensor(Shape(out));
    const int x = tensor[l.inputs[0]], y = tensor[l.output];
    switch (l.kind) {
      case LayerKind::kConv2D: {
        // Several inputs: their channel concatenation, written out.
        int conv_in = x;
        int channels = in[3];
        if (l.inputs.size() > 1) {
          std::vector<int> parts;
          channels = 0;
          for (int t : l.inputs) {
            parts.push_back(tensor[t]);
            channels += net.shapes[t][3];
          }
          // This joined tensor exists only in the written model, so it gets no entry in the table.
          // Parts of 24 and 64 channels give 88, which is also the filter's last dimension below.
          conv_in = b.AddTensor({in[0], in[1], in[2], channels});
          tflite::ConcatenationParams c;
          c.axis = 3;
          b.AddOperator(tflite::BuiltinOperator_CONCATENATION, parts, {conv_in},
                        c);
        }
        tflite::Conv2DParams p;
        p.stride_h = p.stride_w = l.stride;
        p.dilation_h = p.dilation_w = l.dilation;
        p.padding = Padding(l);
        p.activation = ToTflite(l.activation);
        const int f =
            b.AddConstant({out[3], l.kernel, l.kernel, channels}, l.filter);
        const int bias = b.AddConstant({out[3]}, l.bias);
        b.AddOperator(tflite::BuiltinOperator_CONV_2D, {conv_in, f, bias}, {y},
                      p);
        break;
      }
      case LayerKind::kDepthwiseConv2D: {
        tflite::DepthwiseConv2DParams p;
        p.stride_h = p.stride_w = l.stride;
        p.dilation_h = p.dilation_w = l.dilation;
        p.padding = Padding(l);
        p.activation = ToTflite(l.activation);
        // With multiplier 1 the input's channel count sizes both the filter and the bias.
        const int f = b.AddConstant({1, l.kernel, l.kernel, in[3]}, l.filter);
        const int bias = b.AddConstant({in[3]}, l.bias);
        // Dilation was added to this operator in version 2, so a dilated layer must declare it;
        // others stay at version 1.
        b.AddOperator(tflite::BuiltinOperator_DEPTHWISE_CONV_2D, {x, f, bias},
                      {y}, p, l.dilation > 1 ? 2 : 1);
        break;
      }
      case LayerKind::kTransposeConv: {
        tflite::TransposeConvParams p;
        p.stride_h = p.stride_w = l.stride;
        // TFLite's transposed convolution takes the output shape as its first input, ahead of the
        // filter and the activations. The optional bias came with version 3.
        const int shape = b.AddInt32Constant({4}, Shape(out));
        const int f =
            b.AddConstant({out[3], l.kernel, l.kernel, in[3]}, l.filter);
        const int bias = b.AddConstant({out[3]}, l.bias);
        b.AddOperator(tflite::BuiltinOperator_TRANSPOSE_CONV,
                      {shape, f, x, bias}, {y}, p, /*version=*/3);
        break;
      }
      case LayerKind::kAdd: {
        tflite::ArithmeticParams p;
        p.activation = ToTflite(l.activation);
        b.AddOperator(tflite::BuiltinOperator_ADD, {x, tensor[l.inputs[1]]},
                      {y}, p);
        break;
      }
      case LayerKind::kGlobalAveragePool: {
        tflite::Pool2DParams p;
        p.padding = tflite::Padding::kValid;
        // Window and stride both equal the image size, so with VALID padding there is exactly one
        // window position and the output is 1x1.
        p.filter_h = p.stride_h = in[1];
        p.filter_w = p.stride_w = in[2];
        p.activation = ToTflite(l.activation);
        b.AddOperator(tflite::BuiltinOperator_AVERAGE_POOL_2D, {x}, {y}, p);
        break;
      }
      case LayerKind::kResizeBilinear: {
        tflite::ResizeParams p;
        // kLegacy leaves both flags false.
        p.align_corners = l.resize == ResizeMode::kAlignCorners;
        p.half_pixel_centers = l.resize == ResizeMode::kHalfPixelCenters;
        // The target height and width come from the output tensor's shape, as the layer itself
        // holds no size.
        const int size = b.AddInt32Constant({2}, {out[1], out[2]});
        b.AddOperator(tflite::BuiltinOperator_RESIZE_BILINEAR, {x, size}, {y},
                      p);
        break;
      }
      case LayerKind::kLogistic:
        b.AddOperator(tflite::BuiltinOperator_LOGISTIC, {x}, {y});
        break;
    }
  }
  // Goes through the table, since the builder's ids differ from the network's once constants are
  // added.
  b.SetOutputs({tensor[net.output]});
  return b.Build();
}

}  // namespace velmora::bench
