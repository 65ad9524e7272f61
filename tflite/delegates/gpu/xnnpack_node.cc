#include "tflite/delegates/gpu/xnnpack_node.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "platform/status_macros.h"
#include "tflite/custom_ops.h"
#include "tflite/delegates/gpu/argmax_pooling.h"
#include "tflite/delegates/gpu/custom_op_loops.h"

namespace tflite::gpu {
namespace {

// An infinite bound means no limit on that side, which is how XNNPACK's output_min and output_max
// express an operator without a clamp.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Builds the refusal used throughout planning. The code is Unimplemented, which keeps "this
// operator is not mapped" apart from the Internal error that Check reports when XNNPACK rejects a
// node that did pass planning.
absl::Status Unsupported(const GraphOperator& op, absl::string_view why) {
  return absl::UnimplementedError(absl::StrCat(op.display_name(), " (operator ",
                                               op.model_index,
                                               ") stays off XNNPACK: ", why));
}

// Runs inside the closures, after planning has accepted the operator. XNNPACK reports only a
// status number, so `node` supplies the context for the message.
absl::Status Check(xnn_status status, const char* node) {
  if (status == xnn_status_success) return absl::OkStatus();
  return absl::InternalError(absl::StrCat("XNNPACK refused the ", node,
                                          " node (status ",
                                          static_cast<int>(status), ")"));
}

// The value range a fused activation clamps to; TANH and SIGN_BIT are not
// clamps, so XNNPACK's output_min/output_max cannot express them.
struct Range {
  // A default Range clamps nothing, so operators without a fused activation can pass r.min and
  // r.max unconditionally.
  float min = -kInf;
  float max = kInf;
};

absl::StatusOr<Range> ActivationRange(const GraphOperator& op,
                                      Activation activation) {
  switch (activation) {
    case Activation::kNone:
      return Range{};
    case Activation::kRelu:
      return Range{0.0f, kInf};
    case Activation::kReluN1To1:
      return Range{-1.0f, 1.0f};
    case Activation::kRelu6:
      return Range{0.0f, 6.0f};
    // Catches the activations that are not clamps and also enum values not listed above; the
    // number is printed because such a value may have no name.
    default:
      return Unsupported(
          op, absl::StrCat("fused activation ", static_cast<int>(activation),
                           " is not a clamp"));
  }
}

// The options are a variant, and get_if yields null when it holds another alternative than P, so
// an operator whose options are absent or of the wrong kind is refused instead of throwing. The
// result is a copy, which the closures can capture.
template <class P>
absl::StatusOr<P> ParamsOf(const GraphOperator& op) {
  if (const P* p = std::get_if<P>(&op.params)) return *p;
  return Unsupported(op, "its options are missing");
}

// Operand access with the checks every mapping needs: presence, float type,
// rank, constness. Failures name the operator.
class Operands {
 public:
  // Keeps references only, so the graph and the operator must outlive this object. Plan functions
  // therefore pull out indices and numbers before building their closure and never capture the
  // Operands.
  Operands(const ModelGraph& graph, const GraphOperator& op)
      : graph_(graph), op_(op) {}

  const GraphOperator& op() const { return op_; }
  const ModelGraph& graph() const { return graph_; }

  // An operand counts as absent in two ways: the list is too short, or its entry is negative. Both
  // are tested before the entry is used as an index into the tensors.
  absl::StatusOr<const GraphTensor*> Input(int i) const {
    if (i >= static_cast<int>(op_.inputs.size()) || op_.inputs[i] < 0) {
      return Unsupported(op_, absl::StrCat("input ", i, " is absent"));
    }
    return Float(op_.inputs[i]);
  }
  // Null for an absent optional input.
  absl::StatusOr<const GraphTensor*> OptionalInput(int i) const {
    if (i >= static_cast<int>(op_.inputs.size()) || op_.inputs[i] < 0) {
      // Absence is a success holding null, whereas a present operand of an unusable type or shape
      // is still an error from Float. Callers must test the pointer before they read through it.
      return nullptr;
    }
    return Float(op_.inputs[i]);
  }
  // Applies the same absence test and Float checks as Input, so a returned output also has only
  // positive dimensions and float type.
  absl::StatusOr<const GraphTensor*> Output(int i) const {
    if (i >= static_cast<int>(op_.outputs.size()) || op_.outputs[i] < 0) {
      return Unsupported(op_, absl::StrCat("output ", i, " is absent"));
    }
    return Float(op_.outputs[i]);
  }
  // Does no checking of its own: call it only for a position that Input, or a non-null
  // OptionalInput, has already accepted. The closures keep this index rather than the tensor
  // pointer.
  int input_index(int i) const { return op_.inputs[i]; }
  int output_index(int i) const { return op_.outputs[i]; }

  // Int32 constant side data (sizes, paddings, axes).
  absl::StatusOr<std::vector<int32_t>> IntConstant(int i) const {
    if (i >= static_cast<int>(op_.inputs.size()) || op_.inputs[i] < 0) {
      return Unsupported(op_, absl::StrCat("input ", i, " is absent"));
    }
    const GraphTensor& t = graph_.tensors[op_.inputs[i]];
    // Does not go through Float, since that would refuse int32. The contents must be known while
    // planning because they become fixed node parameters, so a tensor computed at run time, or a
    // constant without data, is refused.
    if (!t.is_constant || t.type != kTfLiteInt32 || t.int32_data == nullptr) {
      return Unsupported(
          op_, absl::StrCat("input ", i, " is not an int32 constant"));
    }
    auto s = t.int32s();
    // Copies the elements, so callers may modify the list; PlanMean normalises and sorts its axes
    // in place.
    return std::vector<int32_t>(s.begin(), s.end());
  }

  // Demands an exact rank. It has to come before code that reads shape[1] to shape[3], because
  // indexing a shorter shape would run past the vector.
  absl::Status Rank(const GraphTensor* t, size_t rank, const char* what) const {
    if (t->shape.size() == rank) return absl::OkStatus();
    return Unsupported(
        op_, absl::StrCat(what, " has rank ", t->shape.size(), ", not ", rank));
  }
  // Requires a value computed at run time, the opposite of Constant below. Inside this class the
  // name hides the Activation enum.
  absl::Status Activation(const GraphTensor* t, const char* what) const {
    if (!t->is_constant) return absl::OkStatus();
    return Unsupported(op_, absl::StrCat(what, " is a constant"));
  }
  // Being marked constant is not enough: the data pointer must be there as well, since callers go
  // on to copy or read the numbers.
  absl::Status Constant(const GraphTensor* t, const char* what) const {
    if (t->is_constant && t->float_data != nullptr) return absl::OkStatus();
    return Unsupported(op_, absl::StrCat(what, " is not a constant"));
  }
  // Compares the shapes exactly, without broadcasting: [1,4] and [4] differ here although they
  // hold as many elements.
  absl::Status SameShape(const GraphTensor* a, const GraphTensor* b) const {
    if (a->shape == b->shape) return absl::OkStatus();
    return Unsupported(
        op_, absl::StrCat("shapes [", absl::StrJoin(a->shape, ","), "] and [",
                          absl::StrJoin(b->shape, ","), "] differ"));
  }

 private:
  // The common gate for float operands. It tests only the upper bound of the index, because its
  // callers have already turned away negative entries.
  absl::StatusOr<const GraphTensor*> Float(int index) const {
    if (index >= static_cast<int>(graph_.tensors.size())) {
      return Unsupported(op_, "a tensor index is out of range");
    }
    const GraphTensor* t = &graph_.tensors[index];
    if (t->type != kTfLiteFloat32) {
      return Unsupported(op_, absl::StrCat("tensor ", index, " is ",
                                           TfLiteTypeGetName(t->type)));
    }
    // XNNPACK stores dimensions in arrays of this fixed length, so a higher rank cannot be
    // described to it.
    if (t->shape.size() > XNN_MAX_TENSOR_DIMS) {
      return Unsupported(
          op_, absl::StrCat("tensor ", index, " has rank ", t->shape.size()));
    }
    // Zero and negative dimensions both stop here. Later code relies on this when it divides by a
    // channel count or a depth, and when it treats a computed output size of 0 as one that can
    // match no tensor.
    for (int d : t->shape) {
      if (d <= 0) {
        return Unsupported(op_, absl::StrCat("tensor ", index, " is empty"));
      }
    }
    return t;
  }

  const ModelGraph& graph_;
  const GraphOperator& op_;
};

// Size of one spatial axis after a convolution or pooling by the SAME/VALID
// rule, with effective kernel (k - 1) * d + 1.
int ForwardSize(Padding padding, int in, int k, int stride, int dilation) {
  // Only the VALID branch uses the effective kernel. For in 7, k 3, dilation 2 and stride 2, ek is
  // 5 and the size is (7 - 5) / 2 + 1 = 2; with in 4 the kernel does not fit and the result is 0.
  // SAME is in / stride rounded up, so 5 with stride 2 gives 3.
  const int ek = (k - 1) * dilation + 1;
  if (padding == Padding::kSame) return (in + stride - 1) / stride;
  return in >= ek ? (in - ek) / stride + 1 : 0;
}

absl::StatusOr<Pads> CheckSpatial(const Operands& o, const GraphTensor* in,
                                  const GraphTensor* out, Padding padding,
                                  int kh, int kw, int sh, int sw, int dh,
                                  int dw) {
  if (kh < 1 || kw < 1 || sh < 1 || sw < 1 || dh < 1 || dw < 1) {
    return Unsupported(o.op(), "kernel, stride and dilation must be positive");
  }
  if (padding != Padding::kSame && padding != Padding::kValid) {
    return Unsupported(o.op(), "unknown padding");
  }
  const int oh = ForwardSize(padding, in->shape[1], kh, sh, dh);
  const int ow = ForwardSize(padding, in->shape[2], kw, sw, dw);
  if (out->shape[0] != in->shape[0] || out->shape[1] != oh ||
      out->shape[2] != ow) {
    return Unsupported(o.op(), "output size does not follow from the input");
  }
  return WindowPads(padding, in->shape[1], in->shape[2], oh, ow, kh, kw, sh, sw,
                    dh, dw);
}

// The bias as packed weights: the constant, or zeros when absent.
absl::StatusOr<uint32_t> BiasValue(ValueSource& values, int bias_index,
                                   size_t channels) {
  // Plan functions pass -1 when the model has no bias. The zeros then stand in for it, one per
  // output channel, so the define calls below always receive a bias id.
  if (bias_index >= 0) return values.PackedWeights(bias_index);
  return values.PackedStatic({channels}, std::vector<float>(channels, 0.0f));
}

absl::Status CheckBias(const Operands& o, const GraphTensor* bias,
                       int channels) {
  if (bias == nullptr) return absl::OkStatus();
  VELMORA_RETURN_IF_ERROR(o.Constant(bias, "the bias"));
  if (bias->num_elements() != static_cast<size_t>(channels)) {
    return Unsupported(o.op(), "the bias size differs from the channels");
  }
  return absl::OkStatus();
}

absl::StatusOr<NodeDefinition> PlanConv2D(const Operands& o) {
  VELMORA_ASSIGN_OR_RETURN(auto p, ParamsOf<Conv2DParams>(o.op()));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* x, o.Input(0));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* filter, o.Input(1));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* bias, o.OptionalInput(2));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* y, o.Output(0));
  VELMORA_RETURN_IF_ERROR(o.Rank(x, 4, "the input"));
  VELMORA_RETURN_IF_ERROR(o.Rank(y, 4, "the output"));
  VELMORA_RETURN_IF_ERROR(o.Rank(filter, 4, "the filter"));
  VELMORA_RETURN_IF_ERROR(o.Activation(x, "the input"));
  VELMORA_RETURN_IF_ERROR(o.Constant(filter, "the filter"));
  const int cout = filter->shape[0], kh = filter->shape[1],
            kw = filter->shape[2], group_in = filter->shape[3];
  const int cin = x->shape[3];
  if (cin % group_in != 0 || cout % (cin / group_in) != 0 ||
      y->shape[3] != cout) {
    return Unsupported(o.op(), "filter and channel counts do not agree");
  }
  const int groups = cin / group_in;
  VELMORA_RETURN_IF_ERROR(CheckBias(o, bias, cout));
  VELMORA_ASSIGN_OR_RETURN(
      Pads pad, CheckSpatial(o, x, y, p.padding, kh, kw, p.stride_h, p.stride_w,
                             p.dilation_h, p.dilation_w));
  VELMORA_ASSIGN_OR_RETURN(Range r, ActivationRange(o.op(), p.activation));
  const int xi = o.input_index(0), fi = o.input_index(1),
            yi = o.output_index(0);
  const int bi = bias ? o.input_index(2) : -1;
  return NodeDefinition([=](xnn_subgraph_t sg, ValueSource& v) -> absl::Status {
    VELMORA_ASSIGN_OR_RETURN(uint32_t in, v.Tensor(xi));
    VELMORA_ASSIGN_OR_RETURN(uint32_t f, v.PackedWeights(fi));
    VELMORA_ASSIGN_OR_RETURN(uint32_t b, BiasValue(v, bi, cout));
    VELMORA_ASSIGN_OR_RETURN(uint32_t out, v.Tensor(yi));
    return Check(xnn_define_convolution_2d(
                     sg, pad.top, pad.right, pad.bottom, pad.left, kh, kw,
                     p.stride_h, p.stride_w, p.dilation_h, p.dilation_w, groups,
                     group_in, cout / groups, r.min, r.max, in, f, b, out, 0),
                 "convolution");
  });
}

absl::StatusOr<NodeDefinition> PlanDepthwiseConv2D(const Operands& o) {
  VELMORA_ASSIGN_OR_RETURN(auto p, ParamsOf<DepthwiseConv2DParams>(o.op()));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* x, o.Input(0));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* filter, o.Input(1));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* bias, o.OptionalInput(2));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* y, o.Output(0));
  VELMORA_RETURN_IF_ERROR(o.Rank(x, 4, "the input"));
  VELMORA_RETURN_IF_ERROR(o.Rank(y, 4, "the output"));
  VELMORA_RETURN_IF_ERROR(o.Rank(filter, 4, "the filter"));
  VELMORA_RETURN_IF_ERROR(o.Activation(x, "the input"));
  VELMORA_RETURN_IF_ERROR(o.Constant(filter, "the filter"));
  const int kh = filter->shape[1], kw = filter->shape[2];
  const int cin = x->shape[3], cout = filter->shape[3];
  if (filter->shape[0] != 1 || cout % cin != 0 || y->shape[3] != cout) {
    return Unsupported(o.op(), "filter and channel counts do not agree");
  }
  // XNNPACK is told the multiplier; it must be the one the shapes imply.
  const int multiplier = cout / cin;
  if (p.depth_multiplier != 0 && p.depth_multiplier != multiplier) {
    return Unsupported(o.op(),
                       absl::StrCat("depth_multiplier ", p.depth_multiplier,
                                    " disagrees with the shapes"));
  }
  VELMORA_RETURN_IF_ERROR(CheckBias(o, bias, cout));
  VELMORA_ASSIGN_OR_RETURN(
      Pads pad, CheckSpatial(o, x, y, p.padding, kh, kw, p.stride_h, p.stride_w,
                             p.dilation_h, p.dilation_w));
  VELMORA_ASSIGN_OR_RETURN(Range r, ActivationRange(o.op(), p.activation));
  const int xi = o.input_index(0), fi = o.input_index(1),
            yi = o.output_index(0);
  const int bi = bias ? o.input_index(2) : -1;
  return NodeDefinition([=](xnn_subgraph_t sg, ValueSource& v) -> absl::Status {
    VELMORA_ASSIGN_OR_RETURN(uint32_t in, v.Tensor(xi));
    VELMORA_ASSIGN_OR_RETURN(uint32_t f, v.PackedWeights(fi));
    VELMORA_ASSIGN_OR_RETURN(uint32_t b, BiasValue(v, bi, cout));
    VELMORA_ASSIGN_OR_RETURN(uint32_t out, v.Tensor(yi));
    return Check(xnn_define_depthwise_convolution_2d(
                     sg, pad.top, pad.right, pad.bottom, pad.left, kh, kw,
                     p.stride_h, p.stride_w, p.dilation_h, p.dilation_w,
                     multiplier, cin, r.min, r.max, in, f, b, out, 0),
                 "depthwise convolution");
  });
}

// TRANSPOSE_CONV (output_shape, weights, x[, bias]) and the custom
// Convolution2DTransposeBias (x, weights, bias).
absl::StatusOr<NodeDefinition> PlanTransposeConv(const Operands& o, int x_at,
                                                 int w_at, int b_at) {
  VELMORA_ASSIGN_OR_RETURN(auto p, ParamsOf<TransposeConvParams>(o.op()));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* x, o.Input(x_at));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* w, o.Input(w_at));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* bias, o.OptionalInput(b_at));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* y, o.Output(0));
  VELMORA_RETURN_IF_ERROR(o.Rank(x, 4, "the input"));
  VELMORA_RETURN_IF_ERROR(o.Rank(y, 4, "the output"));
  VELMORA_RETURN_IF_ERROR(o.Rank(w, 4, "the weights"));
  VELMORA_RETURN_IF_ERROR(o.Activation(x, "the input"));
  VELMORA_RETURN_IF_ERROR(o.Constant(w, "the weights"));
  const int cout = w->shape[0], kh = w->shape[1], kw = w->shape[2];
  const int cin = w->shape[3];
  if (x->shape[3] != cin || y->shape[3] != cout || y->shape[0] != x->shape[0]) {
    return Unsupported(o.op(), "weights and channel counts do not agree");
  }
  if (p.stride_h < 1 || p.stride_w < 1) {
    return Unsupported(o.op(), "strides must be positive");
  }
  VELMORA_RETURN_IF_ERROR(CheckBias(o, bias, cout));
  auto h_axis =
      TransposePadding(p.padding, x->shape[1], y->shape[1], kh, p.stride_h);
  auto w_axis =
      TransposePadding(p.padding, x->shape[2], y->shape[2], kw, p.stride_w);
  if (!h_axis.ok()) return Unsupported(o.op(), h_axis.status().message());
  if (!w_axis.ok()) return Unsupported(o.op(), w_axis.status().message());
  const TransposeAxis ah = *h_axis, aw = *w_axis;
  // This XNNPACK's deconvolution reads through null pointers when an output
  // axis is shorter than the stride (measured over all small shapes).
  if (y->shape[1] < p.stride_h || y->shape[2] < p.stride_w) {
    return Unsupported(o.op(), "the output is smaller than the stride");
  }
  VELMORA_ASSIGN_OR_RETURN(Range r, ActivationRange(o.op(), p.activation));
  const int xi = o.input_index(x_at), wi = o.input_index(w_at);
  const int bi = bias ? o.input_index(b_at) : -1, yi = o.output_index(0);
  return NodeDefinition([=](xnn_subgraph_t sg, ValueSource& v) -> absl::Status {
    VELMORA_ASSIGN_OR_RETURN(uint32_t in, v.Tensor(xi));
    VELMORA_ASSIGN_OR_RETURN(uint32_t f, v.PackedWeights(wi));
    VELMORA_ASSIGN_OR_RETURN(uint32_t b, BiasValue(v, bi, cout));
    VELMORA_ASSIGN_OR_RETURN(uint32_t out, v.Tensor(yi));
    return Check(
        xnn_define_deconvolution_2d(sg, ah.before, aw.after, ah.after,
                                    aw.before, ah.adjustment, aw.adjustment, kh,
                                    kw, p.stride_h, p.stride_w, 1, 1, 1, cin,
                                    cout, r.min, r.max, in, f, b, out, 0),
        "deconvolution");
  });
}

absl::StatusOr<NodeDefinition> PlanFullyConnected(const Operands& o) {
  VELMORA_ASSIGN_OR_RETURN(auto p, ParamsOf<FullyConnectedParams>(o.op()));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* x, o.Input(0));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* w, o.Input(1));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* bias, o.OptionalInput(2));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* y, o.Output(0));
  VELMORA_RETURN_IF_ERROR(o.Activation(x, "the input"));
  VELMORA_RETURN_IF_ERROR(o.Constant(w, "the weights"));
  VELMORA_RETURN_IF_ERROR(o.Rank(w, 2, "the weights"));
  const int units = w->shape[0], depth = w->shape[1];
  VELMORA_RETURN_IF_ERROR(CheckBias(o, bias, units));
  const size_t numel = x->num_elements();
  if (x->shape.empty() || numel % depth != 0) {
    return Unsupported(o.op(), "the input does not split into rows of depth");
  }
  std::vector<int> expected;
  uint32_t flags = 0;
  if (p.keep_num_dims) {
    if (x->shape.back() != depth) {
      return Unsupported(o.op(), "keep_num_dims needs depth as the last axis");
    }
    expected = x->shape;
    expected.back() = units;
  } else {
    expected = {static_cast<int>(numel / depth), units};
    flags = XNN_FLAG_TENSORFLOW_RESHAPE_2D;
  }
  if (y->shape != expected) {
    return Unsupported(o.op(), "output shape does not follow from the input");
  }
  VELMORA_ASSIGN_OR_RETURN(Range r, ActivationRange(o.op(), p.activation));
  const int xi = o.input_index(0), wi = o.input_index(1);
  const int bi = bias ? o.input_index(2) : -1, yi = o.output_index(0);
  return NodeDefinition([=](xnn_subgraph_t sg, ValueSource& v) -> absl::Status {
    VELMORA_ASSIGN_OR_RETURN(uint32_t in, v.Tensor(xi));
    VELMORA_ASSIGN_OR_RETURN(uint32_t f, v.PackedWeights(wi));
    VELMORA_ASSIGN_OR_RETURN(uint32_t b, BiasValue(v, bi, units));
    VELMORA_ASSIGN_OR_RETURN(uint32_t out, v.Tensor(yi));
    return Check(
        xnn_define_fully_connected(sg, r.min, r.max, in, f, b, out, flags),
        "fully connected");
  });
}

absl::StatusOr<NodeDefinition> PlanPool(const Operands& o, bool average) {
  VELMORA_ASSIGN_OR_RETURN(auto p, ParamsOf<Pool2DParams>(o.op()));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* x, o.Input(0));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* y, o.Output(0));
  VELMORA_RETURN_IF_ERROR(o.Rank(x, 4, "the input"));
  VELMORA_RETURN_IF_ERROR(o.Rank(y, 4, "the output"));
  VELMORA_RETURN_IF_ERROR(o.Activation(x, "the input"));
  if (y->shape[3] != x->shape[3]) {
    return Unsupported(o.op(), "pooling changes the channel count");
  }
  VELMORA_ASSIGN_OR_RETURN(
      Pads pad, CheckSpatial(o, x, y, p.padding, p.filter_h, p.filter_w,
                             p.stride_h, p.stride_w, 1, 1));
  VELMORA_ASSIGN_OR_RETURN(Range r, ActivationRange(o.op(), p.activation));
  const int xi = o.input_index(0), yi = o.output_index(0);
  // A window over the whole image is a global average (the divisor counts
  // only pixels inside the image, as both pooling forms do).
  if (average && y->shape[1] == 1 && y->shape[2] == 1 &&
      p.filter_h >= x->shape[1] && p.filter_w >= x->shape[2]) {
    return NodeDefinition([=](xnn_subgraph_t sg,
                              ValueSource& v) -> absl::Status {
      VELMORA_ASSIGN_OR_RETURN(uint32_t in, v.Tensor(xi));
      VELMORA_ASSIGN_OR_RETURN(uint32_t out, v.Tensor(yi));
      return Check(
          xnn_define_global_average_pooling_2d(sg, r.min, r.max, in, out, 0),
          "global average pooling");
    });
  }
  // XNNPACK keeps a pointer per window position and output pixel, so a
  // window far larger than the image (options of a damaged file) would ask
  // it for more memory than the machine has; the reference kernel clips
  // such a window to the image instead. The bound (1 GiB of pointers, as
  // much as a model may hold in tensors) is far above what real networks
  // use: a 3x3 window over 3840x2160 output pixels needs 75 million
  // pointers, a 7x7 one over 112x112 pixels 614,656.
  constexpr int64_t kMaxWindowPointers = int64_t{1} << 27;
  const int64_t window = int64_t{p.filter_h} * p.filter_w;
  const int64_t pixels =
      std::max<int64_t>(int64_t{y->shape[1]} * y->shape[2], 1);
  if (window > kMaxWindowPointers / pixels) {
    return Unsupported(o.op(), "its windows are too large for XNNPACK");
  }
  if (p.filter_h == 1 && p.filter_w == 1) {
    return Unsupported(o.op(), "XNNPACK has no 1x1 pooling");
  }
  return NodeDefinition([=](xnn_subgraph_t sg, ValueSource& v) -> absl::Status {
    VELMORA_ASSIGN_OR_RETURN(uint32_t in, v.Tensor(xi));
    VELMORA_ASSIGN_OR_RETURN(uint32_t out, v.Tensor(yi));
    if (average) {
      return Check(
          xnn_define_average_pooling_2d(
              sg, pad.top, pad.right, pad.bottom, pad.left, p.filter_h,
              p.filter_w, p.stride_h, p.stride_w, r.min, r.max, in, out, 0),
          "average pooling");
    }
    return Check(
        xnn_define_max_pooling_2d(sg, pad.top, pad.right, pad.bottom, pad.left,
                                  p.filter_h, p.filter_w, p.stride_h,
                                  p.stride_w, 1, 1, r.min, r.max, in, out, 0),
        "max pooling");
  });
}

// The numpy broadcast of two shapes, or false when they do not broadcast.
bool Broadcast(const std::vector<int>& a, const std::vector<int>& b,
               std::vector<int>* out) {
  // The shorter shape is aligned at the last axis and filled with ones in front. [8,1,3] and [5,3]
  // are compared as [8,1,3] and [1,5,3], which gives [8,5,3].
  const size_t rank = std::max(a.size(), b.size());
  out->assign(rank, 1);
  for (size_t i = 0; i < rank; ++i) {
    const int da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
    const int db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
    // Past this test the sizes are equal or one of them is 1, so the larger one is the result. On
    // failure *out is only partly filled, and the caller must not use it.
    if (da != db && da != 1 && db != 1) return false;
    (*out)[i] = std::max(da, db);
  }
  return true;
}

// Selects the define call inside PlanBinary's closure; the checks on shapes and operands are
// common to all kinds.
enum class Binary { kAdd, kSub, kMul, kDiv, kMax, kMin };

absl::StatusOr<NodeDefinition> PlanBinary(const Operands& o, Binary kind) {
  Range r;
  if (kind != Binary::kMax && kind != Binary::kMin) {
    VELMORA_ASSIGN_OR_RETURN(auto p, ParamsOf<ArithmeticParams>(o.op()));
    VELMORA_ASSIGN_OR_RETURN(r, ActivationRange(o.op(), p.activation));
  }
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* a, o.Input(0));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* b, o.Input(1));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* y, o.Output(0));
  if (a->is_constant && b->is_constant) {
    return Unsupported(o.op(), "both inputs are constants");
  }
  std::vector<int> shape;
  if (!Broadcast(a->shape, b->shape, &shape) || shape != y->shape) {
    return Unsupported(o.op(), "output shape is not the broadcast shape");
  }
  const int ai = o.input_index(0), bi = o.input_index(1),
            yi = o.output_index(0);
  return NodeDefinition([=](xnn_subgraph_t sg, ValueSource& v) -> absl::Status {
    VELMORA_ASSIGN_OR_RETURN(uint32_t in1, v.Tensor(ai));
    VELMORA_ASSIGN_OR_RETURN(uint32_t in2, v.Tensor(bi));
    VELMORA_ASSIGN_OR_RETURN(uint32_t out, v.Tensor(yi));
    switch (kind) {
      case Binary::kAdd:
        return Check(xnn_define_add2(sg, r.min, r.max, in1, in2, out, 0),
                     "add");
      case Binary::kSub:
        return Check(xnn_define_subtract(sg, r.min, r.max, in1, in2, out, 0),
                     "subtract");
      case Binary::kMul:
        return Check(xnn_define_multiply2(sg, r.min, r.max, in1, in2, out, 0),
                     "multiply");
      case Binary::kDiv:
        return Check(xnn_define_divide(sg, r.min, r.max, in1, in2, out, 0),
                     "divide");
      case Binary::kMax:
        return Check(xnn_define_maximum2(sg, in1, in2, out, 0), "maximum");
      case Binary::kMin:
        return Check(xnn_define_minimum2(sg, in1, in2, out, 0), "minimum");
    }
    return absl::InternalError("unknown binary operator");
  });
}

// Elementwise operators of one input: same shape out as in.
enum class Unary { kClamp, kSigmoid, kHardSwish, kLeakyRelu, kSoftmax };

absl::StatusOr<NodeDefinition> PlanUnary(const Operands& o, Unary kind,
                                         Range clamp = {}, float alpha = 0) {
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* x, o.Input(0));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* y, o.Output(0));
  VELMORA_RETURN_IF_ERROR(o.Activation(x, "the input"));
  VELMORA_RETURN_IF_ERROR(o.SameShape(x, y));
  const int xi = o.input_index(0), yi = o.output_index(0);
  return NodeDefinition([=](xnn_subgraph_t sg, ValueSource& v) -> absl::Status {
    VELMORA_ASSIGN_OR_RETURN(uint32_t in, v.Tensor(xi));
    VELMORA_ASSIGN_OR_RETURN(uint32_t out, v.Tensor(yi));
    switch (kind) {
      case Unary::kClamp:
        return Check(xnn_define_clamp(sg, clamp.min, clamp.max, in, out, 0),
                     "clamp");
      case Unary::kSigmoid:
        return Check(xnn_define_sigmoid(sg, in, out, 0), "sigmoid");
      case Unary::kHardSwish:
        return Check(xnn_define_hardswish(sg, in, out, 0), "hardswish");
      case Unary::kLeakyRelu:
        return Check(xnn_define_leaky_relu(sg, alpha, in, out, 0),
                     "leaky relu");
      case Unary::kSoftmax:
        return Check(xnn_define_softmax(sg, in, out, 0), "softmax");
    }
    return absl::InternalError("unknown unary operator");
  });
}

absl::StatusOr<NodeDefinition> PlanSoftmax(const Operands& o) {
  VELMORA_ASSIGN_OR_RETURN(auto p, ParamsOf<SoftmaxParams>(o.op()));
  if (p.beta != 1.0f) {
    return Unsupported(o.op(), "XNNPACK's softmax has no beta");
  }
  return PlanUnary(o, Unary::kSoftmax);
}

absl::StatusOr<NodeDefinition> PlanLeakyRelu(const Operands& o) {
  VELMORA_ASSIGN_OR_RETURN(auto p, ParamsOf<LeakyReluParams>(o.op()));
  if (!std::isfinite(p.alpha)) {
    return Unsupported(o.op(), "alpha is not finite");
  }
  return PlanUnary(o, Unary::kLeakyRelu, {}, p.alpha);
}

absl::StatusOr<NodeDefinition> PlanPrelu(const Operands& o) {
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* x, o.Input(0));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* alpha, o.Input(1));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* y, o.Output(0));
  VELMORA_RETURN_IF_ERROR(o.Rank(x, 4, "the input"));
  VELMORA_RETURN_IF_ERROR(o.Activation(x, "the input"));
  VELMORA_RETURN_IF_ERROR(o.Constant(alpha, "alpha"));
  VELMORA_RETURN_IF_ERROR(o.SameShape(x, y));
  // XNNPACK takes one slope per channel: alpha must vary along the last axis
  // only.
  const int channels = x->shape[3];
  if (alpha->num_elements() != static_cast<size_t>(channels) ||
      alpha->shape.empty() || alpha->shape.back() != channels) {
    return Unsupported(o.op(), "alpha is not one slope per channel");
  }
  const int xi = o.input_index(0), yi = o.output_index(0);
  const std::vector<float> slope(alpha->floats().begin(),
                                 alpha->floats().end());
  return NodeDefinition([=](xnn_subgraph_t sg, ValueSource& v) -> absl::Status {
    VELMORA_ASSIGN_OR_RETURN(uint32_t in, v.Tensor(xi));
    VELMORA_ASSIGN_OR_RETURN(uint32_t s, v.Static({size_t(channels)}, slope));
    VELMORA_ASSIGN_OR_RETURN(uint32_t out, v.Tensor(yi));
    return Check(xnn_define_prelu(sg, in, s, out, 0), "prelu");
  });
}

// RESHAPE, SQUEEZE and EXPAND_DIMS: the output tensor's shape is the result.
absl::StatusOr<NodeDefinition> PlanReshape(const Operands& o) {
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* x, o.Input(0));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* y, o.Output(0));
  VELMORA_RETURN_IF_ERROR(o.Activation(x, "the input"));
  if (x->num_elements() != y->num_elements()) {
    return Unsupported(o.op(), "the element count changes");
  }
  const std::vector<size_t> dims = XnnpackDims(y->shape);
  const int xi = o.input_index(0), yi = o.output_index(0);
  return NodeDefinition([=](xnn_subgraph_t sg, ValueSource& v) -> absl::Status {
    VELMORA_ASSIGN_OR_RETURN(uint32_t in, v.Tensor(xi));
    VELMORA_ASSIGN_OR_RETURN(uint32_t out, v.Tensor(yi));
    return Check(
        xnn_define_static_reshape(sg, dims.size(), dims.data(), in, out, 0),
        "reshape");
  });
}

absl::StatusOr<NodeDefinition> PlanPad(const Operands& o, bool with_value) {
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* x, o.Input(0));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* y, o.Output(0));
  VELMORA_RETURN_IF_ERROR(o.Activation(x, "the input"));
  VELMORA_ASSIGN_OR_RETURN(std::vector<int32_t> pads, o.IntConstant(1));
  const size_t rank = x->shape.size();
  if (rank == 0 || pads.size() != 2 * rank || y->shape.size() != rank) {
    return Unsupported(o.op(), "paddings do not match the input rank");
  }
  std::vector<size_t> pre(rank), post(rank);
  for (size_t i = 0; i < rank; ++i) {
    if (pads[2 * i] < 0 || pads[2 * i + 1] < 0) {
      return Unsupported(o.op(), "negative padding");
    }
    pre[i] = pads[2 * i];
    post[i] = pads[2 * i + 1];
    if (int64_t{x->shape[i]} + pads[2 * i] + pads[2 * i + 1] != y->shape[i]) {
      return Unsupported(o.op(), "output shape does not follow the paddings");
    }
  }
  float value = 0.0f;
  if (with_value && o.op().inputs.size() > 2 && o.op().inputs[2] >= 0) {
    VELMORA_ASSIGN_OR_RETURN(const GraphTensor* c, o.Input(2));
    VELMORA_RETURN_IF_ERROR(o.Constant(c, "the pad value"));
    if (c->num_elements() != 1) {
      return Unsupported(o.op(), "the pad value is not one number");
    }
    value = c->float_data[0];
  }
  const int xi = o.input_index(0), yi = o.output_index(0);
  return NodeDefinition([=](xnn_subgraph_t sg, ValueSource& v) -> absl::Status {
    VELMORA_ASSIGN_OR_RETURN(uint32_t in, v.Tensor(xi));
    VELMORA_ASSIGN_OR_RETURN(uint32_t out, v.Tensor(yi));
    return Check(xnn_define_static_constant_pad(sg, pre.data(), post.data(),
                                                value, in, out, 0),
                 "constant pad");
  });
}

absl::StatusOr<NodeDefinition> PlanResizeBilinear(const Operands& o) {
  VELMORA_ASSIGN_OR_RETURN(auto p, ParamsOf<ResizeParams>(o.op()));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* x, o.Input(0));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* y, o.Output(0));
  VELMORA_RETURN_IF_ERROR(o.Rank(x, 4, "the input"));
  VELMORA_RETURN_IF_ERROR(o.Rank(y, 4, "the output"));
  VELMORA_RETURN_IF_ERROR(o.Activation(x, "the input"));
  VELMORA_ASSIGN_OR_RETURN(std::vector<int32_t> size, o.IntConstant(1));
  if (size.size() != 2 || size[0] != y->shape[1] || size[1] != y->shape[2] ||
      y->shape[0] != x->shape[0] || y->shape[3] != x->shape[3]) {
    return Unsupported(o.op(), "output shape does not follow the size input");
  }
  if (p.align_corners && p.half_pixel_centers) {
    return Unsupported(o.op(),
                       "align_corners and half_pixel_centers are both set");
  }
  // TF's legacy sampling (dst * in / out) when neither flag is set; XNNPACK's
  // default is half-pixel centres.
  const uint32_t flags = p.align_corners ? XNN_FLAG_ALIGN_CORNERS
                         : p.half_pixel_centers
                             ? 0
                             : XNN_FLAG_TENSORFLOW_LEGACY_MODE;
  const size_t oh = size[0], ow = size[1];
  const int xi = o.input_index(0), yi = o.output_index(0);
  return NodeDefinition([=](xnn_subgraph_t sg, ValueSource& v) -> absl::Status {
    VELMORA_ASSIGN_OR_RETURN(uint32_t in, v.Tensor(xi));
    VELMORA_ASSIGN_OR_RETURN(uint32_t out, v.Tensor(yi));
    return Check(
        xnn_define_static_resize_bilinear_2d(sg, oh, ow, in, out, flags),
        "bilinear resize");
  });
}

// MEAN over height and width of an NHWC tensor is a global average pooling.
absl::StatusOr<NodeDefinition> PlanMean(const Operands& o) {
  VELMORA_ASSIGN_OR_RETURN(auto p, ParamsOf<ReducerParams>(o.op()));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* x, o.Input(0));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* y, o.Output(0));
  VELMORA_RETURN_IF_ERROR(o.Rank(x, 4, "the input"));
  VELMORA_RETURN_IF_ERROR(o.Activation(x, "the input"));
  VELMORA_ASSIGN_OR_RETURN(std::vector<int32_t> axes, o.IntConstant(1));
  for (int32_t& a : axes) {
    if (a < 0) a += 4;
  }
  std::sort(axes.begin(), axes.end());
  axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
  if (axes != std::vector<int32_t>{1, 2}) {
    return Unsupported(o.op(), "only the mean over height and width maps");
  }
  const int n = x->shape[0], c = x->shape[3];
  const std::vector<int> pooled = {n, 1, 1, c};
  if (y->shape != (p.keep_dims ? pooled : std::vector<int>{n, c})) {
    return Unsupported(o.op(), "output shape does not follow the axes");
  }
  const bool keep = p.keep_dims;
  const int xi = o.input_index(0), yi = o.output_index(0);
  return NodeDefinition([=](xnn_subgraph_t sg, ValueSource& v) -> absl::Status {
    VELMORA_ASSIGN_OR_RETURN(uint32_t in, v.Tensor(xi));
    VELMORA_ASSIGN_OR_RETURN(uint32_t out, v.Tensor(yi));
    uint32_t target = out;
    if (!keep) {
      VELMORA_ASSIGN_OR_RETURN(target, v.Internal(XnnpackDims(pooled)));
    }
    VELMORA_RETURN_IF_ERROR(Check(
        xnn_define_global_average_pooling_2d(sg, -kInf, kInf, in, target, 0),
        "global average pooling"));
    if (keep) return absl::OkStatus();
    const size_t dims[2] = {size_t(n), size_t(c)};
    return Check(xnn_define_static_reshape(sg, 2, dims, target, out, 0),
                 "reshape");
  });
}

absl::StatusOr<NodeDefinition> PlanArgmaxPool(const Operands& o) {
  VELMORA_ASSIGN_OR_RETURN(auto p, ParamsOf<Pool2DParams>(o.op()));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* x, o.Input(0));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* values, o.Output(0));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* indices, o.Output(1));
  VELMORA_RETURN_IF_ERROR(o.Rank(x, 4, "the input"));
  VELMORA_RETURN_IF_ERROR(o.Rank(values, 4, "the values"));
  VELMORA_RETURN_IF_ERROR(o.SameShape(values, indices));
  VELMORA_RETURN_IF_ERROR(o.Activation(x, "the input"));
  if (p.activation != Activation::kNone) {
    return Unsupported(o.op(), "argmax pooling has no fused activation");
  }
  auto window = ArgmaxPoolWindow(o.graph(), o.op());
  if (!window.ok()) return Unsupported(o.op(), window.status().message());
  if (!window->FitsXnnpack()) {
    return Unsupported(o.op(), "its windows overlap or leave gaps");
  }
  const PoolWindow w = *window;
  const int xi = o.input_index(0), vi = o.output_index(0);
  const int ii = o.output_index(1);
  return NodeDefinition([=](xnn_subgraph_t sg, ValueSource& v) -> absl::Status {
    VELMORA_ASSIGN_OR_RETURN(uint32_t in, v.Tensor(xi));
    VELMORA_ASSIGN_OR_RETURN(uint32_t out_values, v.Tensor(vi));
    VELMORA_ASSIGN_OR_RETURN(uint32_t out_indices, v.RawIndices(ii));
    return Check(xnn_define_argmax_pooling_2d(
                     sg, w.pad_top, w.pad_right, w.pad_bottom, w.pad_left,
                     w.filter_h, w.filter_w, in, out_values, out_indices, 0),
                 "argmax pooling");
  });
}

absl::StatusOr<NodeDefinition> PlanUnpool(const Operands& o) {
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* values, o.Input(0));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* indices, o.Input(1));
  VELMORA_ASSIGN_OR_RETURN(const GraphTensor* y, o.Output(0));
  VELMORA_RETURN_IF_ERROR(o.Rank(values, 4, "the values"));
  VELMORA_RETURN_IF_ERROR(o.Rank(y, 4, "the output"));
  VELMORA_RETURN_IF_ERROR(o.SameShape(values, indices));
  VELMORA_RETURN_IF_ERROR(o.Activation(values, "the values"));
  auto window = UnpoolWindow(o.graph(), o.op());
  if (!window.ok()) return Unsupported(o.op(), window.status().message());
  if (!window->FitsXnnpack()) {
    return Unsupported(o.op(), "its windows overlap or leave gaps");
  }
  const PoolWindow w = *window;
  const int vi = o.input_index(0), ii = o.input_index(1),
            yi = o.output_index(0);
  return NodeDefinition([=](xnn_subgraph_t sg, ValueSource& v) -> absl::Status {
    VELMORA_ASSIGN_OR_RETURN(uint32_t in_values, v.Tensor(vi));
    VELMORA_ASSIGN_OR_RETURN(uint32_t in_indices, v.RawIndices(ii));
    VELMORA_ASSIGN_OR_RETURN(uint32_t out, v.Tensor(yi));
    return Check(xnn_define_unpooling_2d(
                     sg, w.pad_top, w.pad_right, w.pad_bottom, w.pad_left,
                     w.filter_h, w.filter_w, in_values, in_indices, out, 0),
                 "unpooling");
  });
}

absl::StatusOr<NodeDefinition> PlanCustom(const Operands& o) {
  const std::string& name = o.op().custom_name;
  // Custom operators are told apart only by name, so the version is tested first: another version
  // could give the same name a different meaning for its inputs or options.
  if (o.op().version != 1) {
    return Unsupported(o.op(), absl::StrCat("version ", o.op().version));
  }
  if (name == kConvolution2DTransposeBias) return PlanTransposeConv(o, 0, 1, 2);
  if (name == kMaxPoolingWithArgmax2D) return PlanArgmaxPool(o);
  if (name == kMaxUnpooling2D) return PlanUnpool(o);
  return Unsupported(o.op(), "unknown custom operator");
}

}  // namespace

// TF's SAME rule is computed here rather than left to XNNPACK's SAME flag:
// that flag mishandles a negative total padding (a stride larger than the
// kernel that overshoots nothing, e.g. size 3, kernel 2, stride 3), where TF
// pads nothing; this XNNPACK then computes with a garbage offset.
Pads WindowPads(Padding padding, int in_h, int in_w, int out_h, int out_w,
                int kh, int kw, int sh, int sw, int dh, int dw) {
  Pads pads;
  if (padding != Padding::kSame) return pads;
  const int64_t total_h = std::max<int64_t>(
      int64_t{out_h - 1} * sh + int64_t{kh - 1} * dh + 1 - in_h, 0);
  const int64_t total_w = std::max<int64_t>(
      int64_t{out_w - 1} * sw + int64_t{kw - 1} * dw + 1 - in_w, 0);
  pads.top = static_cast<uint32_t>(total_h / 2);
  pads.bottom = static_cast<uint32_t>(total_h - total_h / 2);
  pads.left = static_cast<uint32_t>(total_w / 2);
  pads.right = static_cast<uint32_t>(total_w - total_w / 2);
  return pads;
}

std::vector<size_t> XnnpackDims(const std::vector<int>& shape) {
  // A scalar has an empty shape but still holds one element, so it is described to XNNPACK as a
  // tensor of shape [1].
  if (shape.empty()) return {1};
  return std::vector<size_t>(shape.begin(), shape.end());
}

absl::StatusOr<NodeDefinition> PlanXnnpackNode(const ModelGraph& graph,
                                               const GraphOperator& op) {
  // Lives only for this call, which is enough because the returned closure holds indices and
  // copied numbers and no reference to it.
  const Operands o(graph, op);
  switch (op.builtin_code) {
    case BuiltinOperator_CONV_2D:
      return PlanConv2D(o);
    case BuiltinOperator_DEPTHWISE_CONV_2D:
      return PlanDepthwiseConv2D(o);
    case BuiltinOperator_TRANSPOSE_CONV:
      // The positions are those of the activation, the weights and the bias: the builtin has
      // output_shape at 0 and the activation at 2.
      return PlanTransposeConv(o, 2, 1, 3);
    case BuiltinOperator_FULLY_CONNECTED:
      return PlanFullyConnected(o);
    case BuiltinOperator_AVERAGE_POOL_2D:
      return PlanPool(o, /*average=*/true);
    case BuiltinOperator_MAX_POOL_2D:
      return PlanPool(o, /*average=*/false);
    case BuiltinOperator_ADD:
      return PlanBinary(o, Binary::kAdd);
    case BuiltinOperator_SUB:
      return PlanBinary(o, Binary::kSub);
    case BuiltinOperator_MUL:
      return PlanBinary(o, Binary::kMul);
    case BuiltinOperator_DIV:
      return PlanBinary(o, Binary::kDiv);
    case BuiltinOperator_MAXIMUM:
      return PlanBinary(o, Binary::kMax);
    case BuiltinOperator_MINIMUM:
      return PlanBinary(o, Binary::kMin);
    case BuiltinOperator_RELU:
      // The standalone activations become clamp nodes with the same bounds that ActivationRange
      // gives to the fused ones; change both together.
      return PlanUnary(o, Unary::kClamp, {0.0f, kInf});
    case BuiltinOperator_RELU6:
      return PlanUnary(o, Unary::kClamp, {0.0f, 6.0f});
    case BuiltinOperator_RELU_N1_TO_1:
      return PlanUnary(o, Unary::kClamp, {-1.0f, 1.0f});
    case BuiltinOperator_LOGISTIC:
      return PlanUnary(o, Unary::kSigmoid);
    case BuiltinOperator_HARD_SWISH:
      return PlanUnary(o, Unary::kHardSwish);
    case BuiltinOperator_LEAKY_RELU:
      return PlanLeakyRelu(o);
    case BuiltinOperator_SOFTMAX:
      return PlanSoftmax(o);
    case BuiltinOperator_PRELU:
      return PlanPrelu(o);
    case BuiltinOperator_RESHAPE:
    case BuiltinOperator_SQUEEZE:
    case BuiltinOperator_EXPAND_DIMS:
      return PlanReshape(o);
    case BuiltinOperator_PAD:
      return PlanPad(o, /*with_value=*/false);
    case BuiltinOperator_PADV2:
      return PlanPad(o, /*with_value=*/true);
    case BuiltinOperator_RESIZE_BILINEAR:
      return PlanResizeBilinear(o);
    case BuiltinOperator_MEAN:
      return PlanMean(o);
    case BuiltinOperator_CUSTOM:
      return PlanCustom(o);
    default:
      return Unsupported(op, "XNNPACK has no node for it");
  }
}

}  // namespace tflite::gpu
