/*
 * Translates a TFLite graph into a Network in one pass over its operators, in graph order. A
 * mapped operator becomes one Layer, and tensors get network ids when first met, so the ids follow
 * the order of use and not the graph's numbering. A concatenation makes no layer: its inputs are
 * held back until a convolution reads it and takes them as its own inputs. Weights are copied into
 * the layers. What a Layer cannot express ends the translation with an Unimplemented status, so
 * the caller gets no partly translated network.
 */
#include "bench/tflite/graph_network.h"

#include <map>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace velmora::bench {
namespace {

absl::Status Refuse(const tflite::GraphOperator& op, const char* why) {
  return absl::UnimplementedError(absl::StrCat(op.display_name(), " (operator ",
                                               op.model_index, "): ", why));
}

// Refuses an unknown activation instead of falling back to kNone, which would build a network that
// runs but computes different values.
absl::StatusOr<Activation> ActivationOf(const tflite::GraphOperator& op,
                                        tflite::Activation a) {
  switch (a) {
    case tflite::Activation::kNone:
      return Activation::kNone;
    case tflite::Activation::kRelu:
      return Activation::kRelu;
    case tflite::Activation::kRelu6:
      return Activation::kRelu6;
    default:
      return Refuse(op, "unsupported fused activation");
  }
}

// Copies the values, so the Network stays usable after the graph is gone.
std::vector<float> Floats(const tflite::GraphTensor& t) {
  return std::vector<float>(t.floats().begin(), t.floats().end());
}

}  // namespace

absl::StatusOr<Network> NetworkFromGraph(const tflite::ModelGraph& graph) {
  if (graph.inputs.size() != 1 || graph.outputs.size() != 1) {
    return absl::UnimplementedError("needs one input and one output");
  }
  Network net;
  std::map<int, int> ids;                   // graph tensor -> network tensor
  // Keyed by the concatenation's output tensor, holding its input tensors as graph ids; they
  // become network ids when the reader is reached.
  std::map<int, std::vector<int>> concats;  // concatenations not yet read
  // Looks up a tensor's network id or, on first use, appends its shape and takes that index as the
  // id. The model input is asked for first and so gets 0, the next new tensor 1. Layer and shape
  // indices agree because shapes grows nowhere else.
  auto id_of = [&](int tensor) -> absl::StatusOr<int> {
    auto it = ids.find(tensor);
    if (it != ids.end()) return it->second;
    const auto& shape = graph.tensors[tensor].shape;
    if (shape.size() != 4) {
      return absl::UnimplementedError(
          absl::StrCat("tensor ", tensor, " is not 4D"));
    }
    net.shapes.push_back({shape[0], shape[1], shape[2], shape[3]});
    return ids[tensor] = int(net.shapes.size()) - 1;
  };
  auto input = id_of(graph.inputs[0]);
  if (!input.ok()) return input.status();
  net.input = *input;

  for (const tflite::GraphOperator& op : graph.operators) {
    Layer l;
    const int code = op.builtin_code;
    if (code == tflite::BuiltinOperator_CONCATENATION) {
      const auto* p = std::get_if<tflite::ConcatenationParams>(&op.params);
      // In a 4D NHWC tensor, axes 3 and -1 both mean channels. A fused activation is refused
      // because no layer is made here that could carry it.
      if (p == nullptr || (p->axis != 3 && p->axis != -1) ||
          p->activation != tflite::Activation::kNone) {
        return Refuse(op, "only a plain channel concatenation maps");
      }
      // The joined tensor gets no network id here; the reading convolution refers to the parts
      // directly.
      concats[op.outputs[0]] = op.inputs;
      continue;
    }
    // Inputs: activations, with a concatenation expanded into its parts.
    const int x_tensor = op.inputs.empty() ? -1 : op.inputs[0];
    if (auto it = concats.find(x_tensor); it != concats.end()) {
      if (code != tflite::BuiltinOperator_CONV_2D) {
        return Refuse(op, "reads a concatenation");
      }
      // The parts keep their order, since the filter's input channels are laid out in that order.
      for (int t : it->second) {
        auto id = id_of(t);
        if (!id.ok()) return id.status();
        l.inputs.push_back(*id);
      }
      // Removing the entry marks the concatenation as read, which the check after the loop relies
      // on.
      concats.erase(it);
    } else if (x_tensor >= 0) {
      auto id = id_of(x_tensor);
      if (!id.ok()) return id.status();
      l.inputs.push_back(*id);
    }
    auto out = id_of(op.outputs[0]);
    if (!out.ok()) return out.status();
    l.output = *out;

    switch (code) {
      case tflite::BuiltinOperator_CONV_2D: {
        const auto& p = std::get<tflite::Conv2DParams>(op.params);
        const auto& f = graph.tensors[op.inputs[1]];
        // A Layer has one number each for kernel, stride and dilation, so height and width must
        // agree. A tensor index of -1 is how TFLite marks an omitted optional input, here the
        // bias.
        if (p.stride_h != p.stride_w || p.dilation_h != p.dilation_w ||
            f.shape[1] != f.shape[2] || op.inputs.size() < 3 ||
            op.inputs[2] < 0) {
          return Refuse(op, "needs square kernels, strides and a bias");
        }
        l.kind = LayerKind::kConv2D;
        // Index 1 is the filter height in OHWI and also in the depthwise 1HWC layout; the width
        // was checked to be equal.
        l.kernel = f.shape[1];
        l.stride = p.stride_h;
        l.dilation = p.dilation_h;
        l.same_padding = p.padding == tflite::Padding::kSame;
        auto a = ActivationOf(op, p.activation);
        if (!a.ok()) return a.status();
        l.activation = *a;
        l.filter = Floats(f);
        l.bias = Floats(graph.tensors[op.inputs[2]]);
        break;
      }
      case tflite::BuiltinOperator_DEPTHWISE_CONV_2D: {
        const auto& p = std::get<tflite::DepthwiseConv2DParams>(op.params);
        const auto& f = graph.tensors[op.inputs[1]];
        // Equal input and output channels stand for multiplier 1: 32 channels in and 64 out would
        // be multiplier 2 and is refused.
        if (p.stride_h != p.stride_w || p.dilation_h != p.dilation_w ||
            f.shape[1] != f.shape[2] ||
            net.shapes[l.inputs[0]][3] != net.shapes[l.output][3] ||
            op.inputs.size() < 3 || op.inputs[2] < 0) {
          return Refuse(op, "needs square kernels, multiplier 1 and a bias");
        }
        l.kind = LayerKind::kDepthwiseConv2D;
        l.kernel = f.shape[1];
        l.stride = p.stride_h;
        l.dilation = p.dilation_h;
        l.same_padding = p.padding == tflite::Padding::kSame;
        auto a = ActivationOf(op, p.activation);
        if (!a.ok()) return a.status();
        l.activation = *a;
        l.filter = Floats(f);
        l.bias = Floats(graph.tensors[op.inputs[2]]);
        break;
      }
      case tflite::BuiltinOperator_ADD: {
        const auto& p = std::get<tflite::ArithmeticParams>(op.params);
        auto b = id_of(op.inputs[1]);
        if (!b.ok()) return b.status();
        // Shapes must match in full: adding [1, 1, 1, 256] to [1, 33, 33, 256] is valid in TFLite
        // but is refused here.
        if (net.shapes[*b] != net.shapes[l.inputs[0]]) {
          return Refuse(op, "broadcasting does not map");
        }
        l.kind = LayerKind::kAdd;
        l.inputs.push_back(*b);
        auto a = ActivationOf(op, p.activation);
        if (!a.ok()) return a.status();
        l.activation = *a;
        break;
      }
      case tflite::BuiltinOperator_AVERAGE_POOL_2D: {
        const auto& p = std::get<tflite::Pool2DParams>(op.params);
        const auto& in = net.shapes[l.inputs[0]];
        // Both tests are needed. A 3x3 window with a large stride can also give a 1x1 output while
        // skipping most of the image; the window must cover height and width as well.
        if (p.filter_h < in[1] || p.filter_w < in[2] ||
            net.shapes[l.output][1] != 1 || net.shapes[l.output][2] != 1) {
          return Refuse(op, "only a pooling over the whole image maps");
        }
        l.kind = LayerKind::kGlobalAveragePool;
        auto a = ActivationOf(op, p.activation);
        if (!a.ok()) return a.status();
        l.activation = *a;
        break;
      }
      case tflite::BuiltinOperator_RESIZE_BILINEAR: {
        const auto& p = std::get<tflite::ResizeParams>(op.params);
        l.kind = LayerKind::kResizeBilinear;
        // align_corners is tested first and wins if both flags are set. The target size is not
        // stored in the layer; it is the output tensor's shape.
        l.resize = p.align_corners        ? ResizeMode::kAlignCorners
                   : p.half_pixel_centers ? ResizeMode::kHalfPixelCenters
                                          : ResizeMode::kLegacy;
        break;
      }
      case tflite::BuiltinOperator_LOGISTIC:
        l.kind = LayerKind::kLogistic;
        break;
      // Transposed convolution lands here too, although LayerKind has a form for it.
      default:
        return Refuse(op, "has no layer form");
    }
    net.layers.push_back(std::move(l));
  }
  // Catches a concatenation that is itself the graph output, or that feeds only another
  // concatenation or the second operand of an ADD.
  if (!concats.empty()) {
    return absl::UnimplementedError("a concatenation is never read");
  }
  auto output = id_of(graph.outputs[0]);
  if (!output.ok()) return output.status();
  net.output = *output;
  return net;
}

}  // namespace velmora::bench
