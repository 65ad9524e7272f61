/*
 * Translates a Network description into an XNNPACK subgraph, compiles it to a runtime and runs
 * that on buffers the object owns. Create first defines a value for every tensor, then adds nodes
 * layer by layer, looking up their operands by tensor id. Weights go in as pointers, so they must
 * sit in network_ or storage_, both of which outlive the runtime. Input and output are bound once
 * during Create, after which Invoke can be repeated: the caller fills input(), invokes, and reads
 * output(). Every XNNPACK status passes through Check, and the first failure ends the build.
 */
#include "bench/tflite/direct_xnnpack.h"

#include <cmath>
#include <deque>
#include <limits>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace velmora::bench {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Activations are expressed as output clamps on the XNNPACK nodes: kNone gives the range -inf to
// +inf, which clamps nothing, and kRelu6 gives 0 to 6.
float Min(Activation a) { return a == Activation::kNone ? -kInf : 0.0f; }
float Max(Activation a) { return a == Activation::kRelu6 ? 6.0f : kInf; }

absl::Status Check(xnn_status status, const char* what) {
  if (status == xnn_status_success) return absl::OkStatus();
  return absl::InternalError(
      absl::StrCat("XNNPACK ", what, " failed with status ", status));
}

struct SubgraphDeleter {
  void operator()(xnn_subgraph_t s) const { xnn_delete_subgraph(s); }
};

// Defines every tensor of the network; returns XNNPACK value ids by tensor id.
absl::StatusOr<std::vector<uint32_t>> DefineTensors(const Network& net,
                                                    xnn_subgraph_t sg) {
  std::vector<uint32_t> ids(net.shapes.size(), XNN_INVALID_VALUE_ID);
  for (size_t t = 0; t < net.shapes.size(); ++t) {
    const size_t dims[4] = {size_t(net.shapes[t][0]), size_t(net.shapes[t][1]),
                            size_t(net.shapes[t][2]), size_t(net.shapes[t][3])};
    uint32_t external = XNN_INVALID_VALUE_ID, flags = 0;
    // External ids 0 and 1 must agree with the io table and the external value count of 2 in
    // Create. Other tensors keep XNN_INVALID_VALUE_ID, which makes XNNPACK assign an id itself.
    if (int(t) == net.input) {
      external = 0;
      flags = XNN_VALUE_FLAG_EXTERNAL_INPUT;
    } else if (int(t) == net.output) {
      external = 1;
      flags = XNN_VALUE_FLAG_EXTERNAL_OUTPUT;
    }
    auto s = Check(xnn_define_tensor_value(sg, xnn_datatype_fp32, 4, dims,
                                           nullptr, external, flags, &ids[t]),
                   "define tensor");
    if (!s.ok()) return s;
  }
  return ids;
}

// Only the pointer to data reaches the subgraph, so a temporary vector must not be passed here.
absl::StatusOr<uint32_t> DefineStatic(xnn_subgraph_t sg,
                                      std::vector<size_t> dims,
                                      const std::vector<float>& data) {
  uint32_t id;
  auto s = Check(
      xnn_define_tensor_value(sg, xnn_datatype_fp32, dims.size(), dims.data(),
                              data.data(), XNN_INVALID_VALUE_ID, 0, &id),
      "define weights");
  if (!s.ok()) return s;
  return id;
}

// With the flag set XNNPACK works out the padding from the input size, and it requires the
// explicit paddings to be zero, as the callers pass them. Without it those zeros mean no padding.
uint32_t PaddingFlags(const Layer& l) {
  return l.same_padding ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0;
}

// Makes a value for a partial result that has no tensor id in the Network.
absl::StatusOr<uint32_t> DefineInternal(xnn_subgraph_t sg,
                                        const std::array<int, 4>& shape) {
  const size_t dims[4] = {size_t(shape[0]), size_t(shape[1]), size_t(shape[2]),
                          size_t(shape[3])};
  uint32_t id;
  auto s = Check(xnn_define_tensor_value(sg, xnn_datatype_fp32, 4, dims,
                                         nullptr, XNN_INVALID_VALUE_ID, 0, &id),
                 "define internal value");
  if (!s.ok()) return s;
  return id;
}

// A convolution over the channel concatenation of several inputs is the sum
// of convolutions over each input with its slice of the filter, since this
// XNNPACK has no concatenation node.
absl::Status DefineConv(const Network& net, const Layer& l,
                        const std::vector<uint32_t>& ids, xnn_subgraph_t sg,
                        std::deque<std::vector<float>>& storage) {
  const auto& out = net.shapes[l.output];
  const size_t k = l.kernel, cout = out[3];
  const bool single = l.inputs.size() == 1;
  size_t total_in = 0;
  for (int t : l.inputs) total_in += net.shapes[t][3];
  std::vector<uint32_t> parts;
  size_t first_channel = 0;
  for (size_t i = 0; i < l.inputs.size(); ++i) {
    const size_t cin = net.shapes[l.inputs[i]][3];
    const std::vector<float>* filter = &l.filter;
    if (!single) {
      std::vector<float>& slice = storage.emplace_back(cout * k * k * cin);
      // o runs over output channel, kernel row and kernel column flattened together, since input
      // channels vary fastest in the filter. With inputs of 2 and 3 channels, total_in is 5 and
      // the second slice starts at first_channel 2, so its element o = 1, c = 0 is copied from
      // l.filter[7] to slice[3].
      for (size_t o = 0; o < cout * k * k; ++o) {
        for (size_t c = 0; c < cin; ++c) {
          slice[o * cin + c] = l.filter[o * total_in + first_channel + c];
        }
      }
      filter = &slice;
    }
    first_channel += cin;
    // Only the first part carries the real bias; the others get zeros, or the sum would add it
    // once per input. Appending to the deque leaves references to its elements valid, so filter
    // still points at the slice made above.
    const std::vector<float>& bias =
        i == 0 ? l.bias : storage.emplace_back(cout, 0.0f);
    auto f = DefineStatic(sg, {cout, k, k, cin}, *filter);
    auto b = DefineStatic(sg, {cout}, bias);
    auto y = single ? absl::StatusOr<uint32_t>(ids[l.output])
                    : DefineInternal(sg, out);
    if (!f.ok()) return f.status();
    if (!b.ok()) return b.status();
    if (!y.ok()) return y.status();
    // Partial convolutions stay unclamped because clamping does not distribute over a sum: parts
    // of -2 and 5 total 3, but clamping each at 0 first would give 5. A single input has no sum to
    // follow, so it takes the activation here and writes straight to the layer's output.
    auto s =
        Check(xnn_define_convolution_2d(
                  sg, 0, 0, 0, 0, k, k, l.stride, l.stride, l.dilation,
                  l.dilation, 1, cin, cout, single ? Min(l.activation) : -kInf,
                  single ? Max(l.activation) : kInf, ids[l.inputs[i]], *f, *b,
                  *y, PaddingFlags(l)),
              "convolution");
    if (!s.ok()) return s;
    parts.push_back(*y);
  }
  // Sum the partial convolutions; the activation applies to the total.
  uint32_t acc = parts[0];
  // N parts take N - 1 additions, the last writing the layer's output. For three inputs, parts 0
  // and 1 go to an internal value, and adding part 2 to that gives the output. With one input the
  // loop does not run.
  for (size_t i = 1; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    auto target = last ? absl::StatusOr<uint32_t>(ids[l.output])
                       : DefineInternal(sg, out);
    if (!target.ok()) return target.status();
    auto s = Check(xnn_define_add2(sg, last ? Min(l.activation) : -kInf,
                                   last ? Max(l.activation) : kInf, acc,
                                   parts[i], *target, 0),
                   "add");
    if (!s.ok()) return s;
    acc = *target;
  }
  return absl::OkStatus();
}

absl::Status DefineLayer(const Network& net, const Layer& l,
                         const std::vector<uint32_t>& ids, xnn_subgraph_t sg,
                         std::deque<std::vector<float>>& storage) {
  const auto& in = net.shapes[l.inputs[0]];
  const auto& out = net.shapes[l.output];
  const uint32_t x = ids[l.inputs[0]], y = ids[l.output];
  const uint32_t k = l.kernel, st = l.stride;
  switch (l.kind) {
    case LayerKind::kConv2D:
      return DefineConv(net, l, ids, sg, storage);
    case LayerKind::kDepthwiseConv2D: {
      // The depth multiplier is 1, so the filter holds one k by k kernel per input channel and the
      // output has as many channels as the input.
      auto f = DefineStatic(sg, {1, k, k, size_t(in[3])}, l.filter);
      auto b = DefineStatic(sg, {size_t(in[3])}, l.bias);
      if (!f.ok()) return f.status();
      if (!b.ok()) return b.status();
      return Check(xnn_define_depthwise_convolution_2d(
                       sg, 0, 0, 0, 0, k, k, st, st, l.dilation, l.dilation, 1,
                       in[3], Min(l.activation), Max(l.activation), x, *f, *b,
                       y, PaddingFlags(l)),
                   "depthwise convolution");
    }
    case LayerKind::kTransposeConv: {
      auto f =
          DefineStatic(sg, {size_t(out[3]), k, k, size_t(in[3])}, l.filter);
      auto b = DefineStatic(sg, {size_t(out[3])}, l.bias);
      if (!f.ok()) return f.status();
      if (!b.ok()) return b.status();
      // Paddings and adjustments are zero, so a side of n becomes (n - 1) * st + k: 8 becomes 16
      // with k = st = 2. The shape recorded for the output tensor has to agree with this.
      return Check(xnn_define_deconvolution_2d(sg, 0, 0, 0, 0, 0, 0, k, k, st,
                                               st, 1, 1, 1, in[3], out[3],
                                               -kInf, kInf, x, *f, *b, y, 0),
                   "deconvolution");
    }
    case LayerKind::kAdd:
      return Check(xnn_define_add2(sg, Min(l.activation), Max(l.activation), x,
                                   ids[l.inputs[1]], y, 0),
                   "add");
    case LayerKind::kResizeBilinear: {
      // The target size comes from the output tensor's shape, not from a scale factor. A resize
      // mode other than the two named passes no flag.
      const uint32_t flags =
          l.resize == ResizeMode::kAlignCorners ? XNN_FLAG_ALIGN_CORNERS
          : l.resize == ResizeMode::kLegacy ? XNN_FLAG_TENSORFLOW_LEGACY_MODE
                                            : 0;
      return Check(
          xnn_define_static_resize_bilinear_2d(sg, out[1], out[2], x, y, flags),
          "resize");
    }
    case LayerKind::kGlobalAveragePool:
      return Check(xnn_define_global_average_pooling_2d(
                       sg, Min(l.activation), Max(l.activation), x, y, 0),
                   "global average pooling");
    case LayerKind::kLogistic:
      return Check(xnn_define_sigmoid(sg, x, y, 0), "sigmoid");
  }
  return absl::InternalError("unknown layer kind");
}

// Widening the first factor makes the whole product size_t arithmetic, so it does not overflow
// int.
size_t Elements(const std::array<int, 4>& s) {
  return size_t(s[0]) * s[1] * s[2] * s[3];
}

}  // namespace

absl::StatusOr<std::unique_ptr<DirectXnnpackNetwork>>
DirectXnnpackNetwork::Create(const Network& network, int threads) {
  auto s = Check(xnn_initialize(nullptr), "initialisation");
  if (!s.ok()) return s;
  std::unique_ptr<DirectXnnpackNetwork> self(new DirectXnnpackNetwork);
  self->network_ = network;
  // From here on the object's own copy is used, not the argument, because the static values point
  // into its layers' weights.
  const Network& net = self->network_;
  // Both buffers get their final size now, since the runtime is later given their addresses;
  // resizing them afterwards would leave it with stale pointers.
  self->input_.assign(Elements(net.shapes[net.input]) + kSlack, 0.0f);
  self->output_.assign(Elements(net.shapes[net.output]) + kSlack, 0.0f);

  xnn_subgraph_t raw = nullptr;
  s = Check(xnn_create_subgraph(2, 0, &raw), "create subgraph");
  if (!s.ok()) return s;
  std::unique_ptr<xnn_subgraph, SubgraphDeleter> sg(raw);
  auto ids = DefineTensors(net, sg.get());
  if (!ids.ok()) return ids.status();
  // Nodes are added in list order, so a layer must come after the layers that produce its inputs.
  for (const Layer& l : net.layers) {
    s = DefineLayer(net, l, *ids, sg.get(), self->storage_);
    if (!s.ok()) return s;
  }
  // The pool has to exist before the runtime, which is created with it. On any early return the
  // destructor releases whichever of the two was made.
  if (threads > 1) self->pool_ = pthreadpool_create(threads);
  s = Check(xnn_create_runtime_v2(sg.get(), self->pool_, 0, &self->runtime_),
            "create runtime");
  if (!s.ok()) return s;
  const xnn_external_value io[2] = {{0, self->input_.data()},
                                    {1, self->output_.data()}};
  s = Check(xnn_setup_runtime(self->runtime_, 2, io), "setup");
  if (!s.ok()) return s;
  return self;
}

DirectXnnpackNetwork::~DirectXnnpackNetwork() {
  // The runtime uses the pool, so it goes first. The weight and buffer members are destroyed after
  // this body, hence after the runtime.
  if (runtime_ != nullptr) xnn_delete_runtime(runtime_);
  if (pool_ != nullptr) pthreadpool_destroy(pool_);
}

absl::Status DirectXnnpackNetwork::Invoke() {
  return Check(xnn_invoke_runtime(runtime_), "invoke");
}

}  // namespace velmora::bench
