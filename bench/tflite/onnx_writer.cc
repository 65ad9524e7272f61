/*
 * Serialises a Network into ONNX protobuf bytes by hand. WriteOnnxModel walks the layers in
 * execution order and appends nodes and weight constants to one Graph; nodes connect purely by
 * value name, so a layer finds its inputs through the names made from their tensor ids. Messages
 * are built inside out, because a nested message is stored behind its byte length and must be
 * finished before its parent takes it. Filters and shapes are reordered to NCHW conventions on the
 * way.
 */
#include "bench/tflite/onnx_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace velmora::bench {
namespace {

// Protocol buffer wire format, as much of it as the ONNX messages need.
class Message {
 public:
  void Varint(int field, uint64_t value) {
    Key(field, 0);
    Raw(value);
  }
  void Bytes(int field, const std::string& bytes) {
    Key(field, 2);
    Raw(bytes.size());
    out_ += bytes;
  }
  // Copies the child's bytes as they are now; fields added to the child afterwards do not reach
  // this message.
  void Sub(int field, const Message& message) { Bytes(field, message.out_); }
  void Fixed32(int field, float value) {
    Key(field, 5);
    char b[4];
    // Copies the float in host byte order; the wire format expects little-endian.
    std::memcpy(b, &value, 4);
    out_.append(b, 4);
  }
  const std::string& str() const { return out_; }

 private:
  // The key is itself a varint, since fields from 16 up do not fit one byte: field 20 with wire
  // type 0 is 160, written as A0 01.
  void Key(int field, int wire) { Raw((uint64_t(field) << 3) | wire); }
  // Base-128 varint, low seven bits first, with the high bit set on every byte but the last. For
  // example 300 becomes AC 02, and 0 still writes one byte.
  void Raw(uint64_t v) {
    while (v >= 0x80) {
      out_ += char((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out_ += char(v);
  }
  std::string out_;
};

// ONNX field numbers and enum values.
constexpr int kFloatType = 1;
constexpr int kInt64Type = 7;
enum AttributeType {
  kAttrFloat = 1,
  kAttrInt = 2,
  kAttrString = 3,
  kAttrInts = 7
};

// The raw bytes must hold exactly the product of dims elements of the given type; nothing here
// checks it. Empty dims make a scalar, as the Clip bounds use.
Message Tensor(const std::string& name, const std::vector<int64_t>& dims,
               int type, const std::string& raw) {
  Message t;
  for (int64_t d : dims) t.Varint(1, uint64_t(d));
  t.Varint(2, type);
  t.Bytes(8, name);
  t.Bytes(9, raw);
  return t;
}

std::string RawFloats(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()),
                     v.size() * sizeof(float));
}
std::string RawInt64s(const std::vector<int64_t>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()),
                     v.size() * sizeof(int64_t));
}

// Describes a graph input or output, always as float with every dimension fixed.
Message ValueInfo(const std::string& name, const std::vector<int64_t>& dims) {
  Message shape;
  for (int64_t d : dims) {
    Message dim;
    dim.Varint(1, uint64_t(d));
    shape.Sub(1, dim);
  }
  Message tensor_type;
  tensor_type.Varint(1, kFloatType);
  tensor_type.Sub(2, shape);
  Message type;
  type.Sub(1, tensor_type);
  Message info;
  info.Bytes(1, name);
  info.Sub(2, type);
  return info;
}

// Accumulates nodes and initializers in one message. ONNX wants nodes in topological order and
// Node appends in call order, so a value's producer must be added before its consumers. Constants
// may land between nodes, because protobuf lets different fields interleave.
class Graph {
 public:
  void Node(const std::string& op, const std::vector<std::string>& inputs,
            const std::string& output, std::vector<Message> attributes = {}) {
    Message n;
    for (const std::string& i : inputs) n.Bytes(1, i);
    n.Bytes(2, output);
    n.Bytes(3, absl::StrCat("n", nodes_));
    n.Bytes(4, op);
    for (const Message& a : attributes) n.Sub(5, a);
    graph_.Sub(1, n);
    ++nodes_;
  }
  // Stores the weights as an initializer and returns the name to pass as a node input. Equal
  // values are not shared: each call adds a new constant.
  std::string Constant(const std::vector<int64_t>& dims,
                       const std::vector<float>& values) {
    const std::string name = absl::StrCat("c", constants_++);
    graph_.Sub(5, Tensor(name, dims, kFloatType, RawFloats(values)));
    return name;
  }
  std::string Int64Constant(const std::vector<int64_t>& values) {
    const std::string name = absl::StrCat("c", constants_++);
    graph_.Sub(5, Tensor(name, {int64_t(values.size())}, kInt64Type,
                         RawInt64s(values)));
    return name;
  }
  Message& message() { return graph_; }

 private:
  Message graph_;
  int nodes_ = 0;
  int constants_ = 0;
};

// In this and the next three helpers, field 20 states which value field the attribute uses, so it
// must match the field written above it.
Message Ints(const std::string& name, const std::vector<int64_t>& values) {
  Message a;
  a.Bytes(1, name);
  for (int64_t v : values) a.Varint(8, uint64_t(v));
  a.Varint(20, kAttrInts);
  return a;
}
Message Int(const std::string& name, int64_t value) {
  Message a;
  a.Bytes(1, name);
  a.Varint(3, uint64_t(value));
  a.Varint(20, kAttrInt);
  return a;
}
Message Float(const std::string& name, float value) {
  Message a;
  a.Bytes(1, name);
  a.Fixed32(2, value);
  a.Varint(20, kAttrFloat);
  return a;
}
Message String(const std::string& name, const std::string& value) {
  Message a;
  a.Bytes(1, name);
  a.Bytes(4, value);
  a.Varint(20, kAttrString);
  return a;
}

// The prefixes t, c and s keep network tensors, constants and scratch values from colliding in the
// graph's single namespace.
std::string TensorName(int id) { return absl::StrCat("t", id); }

// Begin and end padding of one dimension under TFLite's SAME rule.
std::pair<int, int> SamePads(int in, int kernel, int stride, int dilation) {
  // Output size is the input over the stride, rounded up. With in 224, kernel 3, stride 2 and
  // dilation 1, out is 112 and total is 111 * 2 + 3 - 224 = 1, giving pads {0, 1}. A kernel
  // smaller than the stride can make the total negative, hence the clamp to 0.
  const int out = (in + stride - 1) / stride;
  const int span = (kernel - 1) * dilation + 1;
  const int total = std::max((out - 1) * stride + span - in, 0);
  return {total / 2, total - total / 2};
}

}  // namespace

absl::StatusOr<std::string> WriteOnnxModel(const Network& net,
                                           OnnxDialect dialect) {
  Graph g;
  auto nchw = [&](int id) {
    const auto& s = net.shapes[id];
    return std::vector<int64_t>{s[0], s[3], s[1], s[2]};
  };
  // The activation after a layer, writing `out`.
  auto activate = [&](const std::string& x, const std::string& out,
                      Activation a) {
    if (a == Activation::kRelu) {
      g.Node("Relu", {x}, out);
    } else if (a == Activation::kRelu6 &&
               dialect == OnnxDialect::kBoundsAsAttributes) {
      g.Node("Clip", {x}, out, {Float("min", 0.0f), Float("max", 6.0f)});
    } else if (a == Activation::kRelu6) {
      g.Node("Clip", {x, g.Constant({}, {0.0f}), g.Constant({}, {6.0f})}, out);
    } else {
      // Without an activation a node is still needed, since later layers look for the result under
      // the name `out`.
      g.Node("Identity", {x}, out);
    }
  };
  int scratch = 0;
  auto fresh = [&] { return absl::StrCat("s", scratch++); };

  g.Node("Identity", {"input"}, TensorName(net.input));

  for (const Layer& l : net.layers) {
    const std::string out = TensorName(l.output);
    switch (l.kind) {
      case LayerKind::kConv2D:
      case LayerKind::kDepthwiseConv2D: {
        const bool depthwise = l.kind == LayerKind::kDepthwiseConv2D;
        std::string x = TensorName(l.inputs[0]);
        int in_channels = net.shapes[l.inputs[0]][3];
        if (l.inputs.size() > 1) {
          std::vector<std::string> parts;
          // Restarts from zero because the loop counts the first input again.
          in_channels = 0;
          for (int id : l.inputs) {
            parts.push_back(TensorName(id));
            in_channels += net.shapes[id][3];
          }
          x = fresh();
          // Axis 1 is the channel axis in NCHW. The parts keep the order of l.inputs, which the
          // filter's input channels follow.
          g.Node("Concat", parts, x, {Int("axis", 1)});
        }
        const int out_channels = net.shapes[l.output][3];
        const int k = l.kernel;
        // OHWI (or 1HWC) to OIHW (or C1HW).
        const int o_count = out_channels;
        // A depthwise filter has one input channel per group, so its weights become C1HW.
        const int i_count = depthwise ? 1 : in_channels;
        std::vector<float> w(size_t(o_count) * i_count * k * k);
        for (int o = 0; o < o_count; ++o) {
          for (int y = 0; y < k; ++y) {
            for (int xk = 0; xk < k; ++xk) {
              for (int i = 0; i < i_count; ++i) {
                // For a depthwise filter with 8 channels and k = 3, the weight at o = 2, y = 1, xk
                // = 0 is read from (3 + 0) * 8 + 2 = 26 and written to (2 * 3 + 1) * 3 + 0 = 21.
                const size_t src =
                    depthwise ? (size_t(y) * k + xk) * out_channels + o
                              : ((size_t(o) * k + y) * k + xk) * i_count + i;
                w[((size_t(o) * i_count + i) * k + y) * k + xk] = l.filter[src];
              }
            }
          }
        }
        // The first input's height and width serve for all, as concatenated inputs may differ only
        // in channels.
        const auto& in = net.shapes[l.inputs[0]];
        auto [top, bottom] = l.same_padding
                                 ? SamePads(in[1], k, l.stride, l.dilation)
                                 : std::pair{0, 0};
        auto [left, right] = l.same_padding
                                 ? SamePads(in[2], k, l.stride, l.dilation)
                                 : std::pair{0, 0};
        const std::string conv = fresh();
        // ONNX lists the pads of both axes' beginnings before those of their ends. A group per
        // channel makes the convolution depthwise.
        g.Node("Conv",
               {x, g.Constant({o_count, i_count, k, k}, w),
                g.Constant({out_channels}, l.bias)},
               conv,
               {Ints("kernel_shape", {k, k}),
                Ints("strides", {l.stride, l.stride}),
                Ints("dilations", {l.dilation, l.dilation}),
                Ints("pads", {top, left, bottom, right}),
                Int("group", depthwise ? out_channels : 1)});
        activate(conv, out, l.activation);
        break;
      }
      case LayerKind::kAdd: {
        const std::string sum = fresh();
        g.Node("Add", {TensorName(l.inputs[0]), TensorName(l.inputs[1])}, sum);
        activate(sum, out, l.activation);
        break;
      }
      case LayerKind::kGlobalAveragePool: {
        const std::string mean = fresh();
        g.Node("GlobalAveragePool", {TensorName(l.inputs[0])}, mean);
        activate(mean, out, l.activation);
        break;
      }
      case LayerKind::kResizeBilinear: {
        const char* rule =
            l.resize == ResizeMode::kAlignCorners       ? "align_corners"
            : l.resize == ResizeMode::kHalfPixelCenters ? "half_pixel"
                                                        : "asymmetric";
        // The target is given as the full NCHW output shape rather than as scale factors, so no
        // rounding can change the size.
        g.Node(
            "Resize",
            {TensorName(l.inputs[0]), "", "", g.Int64Constant(nchw(l.output))},
            out,
            {String("mode", "linear"),
             String("coordinate_transformation_mode", rule)});
        break;
      }
      case LayerKind::kLogistic:
        g.Node("Sigmoid", {TensorName(l.inputs[0])}, out);
        break;
      case LayerKind::kTransposeConv:
        // Returns before anything is assembled, so the caller gets no partial model.
        return absl::UnimplementedError(
            "a transposed convolution has no ONNX form here");
    }
  }
  g.Node("Identity", {TensorName(net.output)}, "output");
  Message& graph = g.message();
  graph.Bytes(2, "network");
  graph.Sub(11, ValueInfo("input", nchw(net.input)));
  graph.Sub(12, ValueInfo("output", nchw(net.output)));
  Message model;
  model.Varint(1, 7);  // IR version 7
  model.Bytes(2, "velmora-bench");
  Message opset;
  opset.Bytes(1, "");
  opset.Varint(2, 13);
  // The graph is copied into the model here, so its name, input and output must already be set.
  model.Sub(7, graph);
  model.Sub(8, opset);
  return model.str();
}

}  // namespace velmora::bench
