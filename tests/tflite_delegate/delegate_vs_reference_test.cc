// The delegate path agrees with the reference kernels on small models that
// pin each mapping onto XNNPACK (padding, dilation, groups, multipliers,
// resize modes, fused activations, broadcasting, reshapes), and operators
// XNNPACK lacks stay on the reference kernels in between. Each case also
// pins how many operators stayed behind, so a mapping that quietly fails to
// claim its operator is caught.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tests/tflite_delegate/delegate_test_util.h"
#include "tflite/testing/model_builder.h"

namespace velmora::testing {
namespace {

using namespace tflite;  // NOLINT: operator codes and options read better.
using tflite::testing::ModelBuilder;

// An empty shape gives 1, the element count of a scalar; {4, 3, 3, 3} gives 108.
int Numel(const std::vector<int>& shape) {
  int n = 1;
  for (int d : shape) n *= d;
  return n;
}

// A random constant; `offset` shifts it away from zero (for divisors).
int Const(ModelBuilder& b, std::vector<int> shape, unsigned seed,
          float offset = 0) {
  std::vector<float> v = RandomValues(Numel(shape), seed);
  // The shift follows the sign, so no value crosses zero: with offset 0.5, 0.2 becomes 0.7 and
  // -0.2 becomes -0.7, and every magnitude is at least 0.5. The default offset of 0 leaves the
  // values alone.
  for (float& x : v) x += (x < 0 ? -offset : offset);
  return b.AddConstant(std::move(shape), v);
}

// One small model and what the delegate should do with it. `build` has to add the inputs, tensors
// and operators and set the outputs on the empty builder it is handed. `name` ends up in the gtest
// test name, so it must be unique and use only letters, digits and underscores.
struct Case {
  std::string name;
  std::function<void(ModelBuilder&)> build;
  size_t reference_ops = 0;  // operators XNNPACK must leave behind
};

// Stride and dilation apply equally to height and width, so a case that needs different values per
// axis cannot use this helper.
Conv2DParams Conv(int stride, Padding padding, Activation act,
                  int dilation = 1) {
  Conv2DParams p;
  p.stride_h = p.stride_w = stride;
  p.padding = padding;
  p.activation = act;
  p.dilation_h = p.dilation_w = dilation;
  return p;
}

// Window and stride are square. A stride smaller than the filter makes windows overlap, as in
// PoolOf(3, 2, ...).
Pool2DParams PoolOf(int filter, int stride, Padding padding,
                    Activation act = Activation::kNone) {
  Pool2DParams p;
  p.filter_h = p.filter_w = filter;
  p.stride_h = p.stride_w = stride;
  p.padding = padding;
  p.activation = act;
  return p;
}

// x [shape] -> op(x, constants...) -> y.
Case Unary(std::string name, BuiltinOperator op, std::vector<int> in,
           std::vector<int> out, OperatorParams params = {}) {
  // The lambda captures by value because it runs inside the test body, long after this function's
  // arguments are gone. `reference_ops` stays 0, so the delegate is expected to claim the
  // operator.
  return {name, [=](ModelBuilder& b) {
            const int x = b.AddInput(in);
            const int y = b.AddTensor(out);
            b.AddOperator(op, {x}, {y}, params);
            b.SetOutputs({y});
          }};
}

Case ConvCase(std::string name, std::vector<int> in, std::vector<int> filter,
              std::vector<int> out, Conv2DParams p, bool bias = true) {
  // The filter is laid out as {output channels, height, width, input channels per group}. An input
  // of 4 channels with a filter depth of 2 therefore makes 2 groups, which is how the grouped case
  // is expressed without a separate parameter.
  return {name, [=](ModelBuilder& b) {
            const int x = b.AddInput(in);
            const int f = Const(b, filter, 2);
            // The bias holds one value per output channel; index -1 marks the optional input as
            // absent.
            const int bi = bias ? Const(b, {filter[0]}, 3) : -1;
            const int y = b.AddTensor(out);
            b.AddOperator(BuiltinOperator_CONV_2D, {x, f, bi}, {y}, p);
            b.SetOutputs({y});
          }};
}

Case DepthwiseCase(std::string name, std::vector<int> in, int k, int mult,
                   std::vector<int> out, DepthwiseConv2DParams p) {
  return {name, [=](ModelBuilder& b) {
            const int x = b.AddInput(in);
            // Each input channel yields `mult` outputs, so 3 channels with multiplier 2 give 6.
            // The filter's last dimension, the bias and the last dimension of `out` must all equal
            // this number.
            const int c = in[3] * mult;
            const int f = Const(b, {1, k, k, c}, 4);
            const int bi = Const(b, {c}, 5);
            const int y = b.AddTensor(out);
            b.AddOperator(BuiltinOperator_DEPTHWISE_CONV_2D, {x, f, bi}, {y}, p,
                          /*version=*/2);
            b.SetOutputs({y});
          }};
}

Case TransposeCase(std::string name, std::vector<int> in, int k,
                   std::vector<int> out, TransposeConvParams p, bool bias) {
  return {name, [=](ModelBuilder& b) {
            // This operator takes its output shape as the first input, then the filter, then the
            // image, unlike the convolution cases. The shape constant and the tensor `y` both come
            // from `out`, so they cannot disagree.
            const int shape =
                b.AddInt32Constant({4}, {out[0], out[1], out[2], out[3]});
            const int w = Const(b, {out[3], k, k, in[3]}, 6);
            const int x = b.AddInput(in);
            const int y = b.AddTensor(out);
            std::vector<int> inputs = {shape, w, x};
            // The bias is an optional fourth input. It is left out of the list altogether rather
            // than passed as -1, and the operator version passed below changes with it.
            if (bias) inputs.push_back(Const(b, {out[3]}, 7));
            b.AddOperator(BuiltinOperator_TRANSPOSE_CONV, inputs, {y}, p,
                          bias ? 3 : 1);
            b.SetOutputs({y});
          }};
}

Case BinaryCase(std::string name, BuiltinOperator op, std::vector<int> a,
                std::vector<int> bshape, bool b_constant, Activation act,
                std::vector<int> out) {
  return {name, [=](ModelBuilder& b) {
            const int x = b.AddInput(a);
            // Only a constant divisor is kept away from zero. A second graph input is filled by
            // the test with plain values from [-1, 1], so a DIV case with `b_constant` false could
            // divide by something very close to zero.
            const int other =
                b_constant
                    ? Const(b, bshape, 8, op == BuiltinOperator_DIV ? 0.5f : 0)
                    : b.AddInput(bshape);
            const int y = b.AddTensor(out);
            ArithmeticParams p;
            p.activation = act;
            b.AddOperator(op, {x, other}, {y}, p);
            b.SetOutputs({y});
          }};
}

// Batch and channels carry over from `in`; only height and width change. The size constant is
// ordered height, then width.
Case ResizeCase(std::string name, std::vector<int> in, int oh, int ow,
                bool align_corners, bool half_pixel) {
  return {name, [=](ModelBuilder& b) {
            const int x = b.AddInput(in);
            const int size = b.AddInt32Constant({2}, {oh, ow});
            const int y = b.AddTensor({in[0], oh, ow, in[3]});
            ResizeParams p;
            p.align_corners = align_corners;
            p.half_pixel_centers = half_pixel;
            b.AddOperator(BuiltinOperator_RESIZE_BILINEAR, {x, size}, {y}, p);
            b.SetOutputs({y});
          }};
}

// The input is fixed at {2, 5, 6, 3}, so `out` must follow from the axes and `keep`: axes {1, 2}
// give {2, 1, 1, 3} when dimensions are kept and {2, 3} when they are dropped. Negative axes count
// from the end, so -3 and -2 name the same two dimensions.
Case MeanCase(std::string name, std::vector<int> axes, bool keep,
              std::vector<int> out, size_t reference_ops) {
  return {name,
          [=](ModelBuilder& b) {
            const int x = b.AddInput({2, 5, 6, 3});
            const int a = b.AddInt32Constant({int(axes.size())}, axes);
            const int y = b.AddTensor(out);
            ReducerParams p;
            p.keep_dims = keep;
            b.AddOperator(BuiltinOperator_MEAN, {x, a}, {y}, p);
            b.SetOutputs({y});
          },
          reference_ops};
}

// conv -> op on the reference kernels -> conv.
Case Between(std::string name, BuiltinOperator op, OperatorParams params) {
  // The middle operator must keep the shape {1, 6, 6, 4}, since both its input and output tensors
  // have it. The count of 1 expects only that operator to stay behind, with both convolutions
  // claimed, so data has to cross from the delegate to the reference kernels and back.
  return {name,
          [=](ModelBuilder& b) {
            const int x = b.AddInput({1, 6, 6, 3});
            const int a = b.AddTensor({1, 6, 6, 4});
            const int m = b.AddTensor({1, 6, 6, 4});
            const int y = b.AddTensor({1, 6, 6, 2});
            const auto conv = Conv(1, Padding::kSame, Activation::kNone);
            b.AddOperator(BuiltinOperator_CONV_2D,
                          {x, Const(b, {4, 3, 3, 3}, 9), Const(b, {4}, 10)},
                          {a}, conv);
            b.AddOperator(op, {a}, {m}, params);
            b.AddOperator(BuiltinOperator_CONV_2D,
                          {m, Const(b, {2, 1, 1, 4}, 11), Const(b, {2}, 12)},
                          {y}, conv);
            b.SetOutputs({y});
          },
          1};
}

// Output shapes are written out by hand, so each must match its operator's shape rule; changing a
// stride, padding or filter here means recomputing the shapes of the cases that use it.
std::vector<Case> Cases() {
  const Padding kSame = Padding::kSame, kValid = Padding::kValid;
  const Activation kNone = Activation::kNone, kRelu = Activation::kRelu,
                   kRelu6 = Activation::kRelu6,
                   kReluN1 = Activation::kReluN1To1;
  // Padding keeps its default. The 8x7 image becomes 4x4, which is what SAME gives at stride 2: 8
  // / 2 = 4, and 7 / 2 rounded up is 4.
  DepthwiseConv2DParams dw2;
  dw2.stride_h = dw2.stride_w = 2;
  dw2.depth_multiplier = 2;
  dw2.activation = kReluN1;
  DepthwiseConv2DParams dw_dilated;
  dw_dilated.padding = kValid;
  // A 3-wide filter with dilation 2 spans 5 pixels, so without padding 10x11 shrinks by 4 per axis
  // to 6x7.
  dw_dilated.dilation_h = dw_dilated.dilation_w = 2;
  dw_dilated.activation = kRelu6;
  // With SAME padding, 4 rows at stride 2 and a filter of 3 spread over (4 - 1) * 2 + 3 = 9 rows,
  // and an output of 7 trims 2. With a filter of 4 they spread over 10, so 3 are trimmed and the
  // two sides cannot be equal.
  TransposeConvParams tsame;
  tsame.stride_h = tsame.stride_w = 2;
  TransposeConvParams tvalid = tsame;
  // Without padding, 3 rows at stride 2 with a filter of 3 reach only (3 - 1) * 2 + 3 = 7 rows,
  // while the case asks for 8. The 4 columns reach exactly the 9 requested, so just the rows have
  // one that no filter position covers.
  tvalid.padding = kValid;
  FullyConnectedParams fc_flat;
  FullyConnectedParams fc_keep;
  fc_keep.keep_num_dims = true;
  fc_keep.activation = kRelu;
  SoftmaxParams softmax;
  ConcatenationParams concat;
  // Axis 3 is the channel axis of the four-dimensional tensors used below.
  concat.axis = 3;

  // For SAME padding at stride 2 with a filter of 3, 8 rows give 4 outputs and need (4 - 1) * 2 +
  // 3 - 8 = 1 row of padding, which cannot be split evenly; 7 rows also give 4 but need 2, one on
  // each side. Entries that omit the last field expect no operator to stay behind.
  std::vector<Case> cases = {
      // Asymmetric SAME padding (the odd pixel goes bottom/right).
      ConvCase("conv_same_stride2_odd", {1, 7, 9, 3}, {4, 3, 3, 3},
               {1, 4, 5, 4}, Conv(2, kSame, kRelu6)),
      ConvCase("conv_same_stride2_even", {2, 8, 6, 3}, {5, 3, 3, 3},
               {2, 4, 3, 5}, Conv(2, kSame, kNone)),
      ConvCase("conv_valid_dilated", {1, 9, 10, 2}, {3, 3, 3, 2}, {1, 5, 6, 3},
               Conv(1, kValid, kRelu, 2)),
      ConvCase("conv_same_dilated", {1, 9, 8, 2}, {3, 3, 3, 2}, {1, 9, 8, 3},
               Conv(1, kSame, kNone, 2)),
      ConvCase("conv_grouped", {1, 5, 5, 4}, {6, 3, 3, 2}, {1, 5, 5, 6},
               Conv(1, kSame, kReluN1)),
      ConvCase("conv_1x1_no_bias", {1, 4, 4, 8}, {3, 1, 1, 8}, {1, 4, 4, 3},
               Conv(1, kValid, kNone), /*bias=*/false),
      DepthwiseCase("depthwise_multiplier2_stride2", {1, 8, 7, 3}, 3, 2,
                    {1, 4, 4, 6}, dw2),
      DepthwiseCase("depthwise_dilated_valid", {1, 10, 11, 4}, 3, 1,
                    {1, 6, 7, 4}, dw_dilated),
      TransposeCase("transpose_conv_same_odd_bias", {1, 4, 4, 2}, 3,
                    {1, 7, 7, 3}, tsame, true),
      TransposeCase("transpose_conv_same_odd_total_padding", {1, 4, 3, 2}, 4,
                    {1, 7, 5, 2}, tsame, true),
      TransposeCase("transpose_conv_valid_extra_row", {1, 3, 4, 2}, 3,
                    {1, 8, 9, 3}, tvalid, false),
      {"fully_connected_flattens",
       [=](ModelBuilder& b) {
         // The input has 2 * 3 * 4 = 24 values and the filter takes 12 at a time, so it is read as
         // 2 rows and gives {2, 5}.
         const int x = b.AddInput({2, 3, 4});
         const int y = b.AddTensor({2, 5});
         b.AddOperator(BuiltinOperator_FULLY_CONNECTED,
                       {x, Const(b, {5, 12}, 13), Const(b, {5}, 14)}, {y},
                       fc_flat);
         b.SetOutputs({y});
       }},
      {"fully_connected_keep_dims",
       [=](ModelBuilder& b) {
         // With `keep_num_dims` the leading dimensions survive and only the last changes, from 4
         // to 6. The -1 leaves out the bias.
         const int x = b.AddInput({1, 2, 3, 4});
         const int y = b.AddTensor({1, 2, 3, 6});
         b.AddOperator(BuiltinOperator_FULLY_CONNECTED,
                       {x, Const(b, {6, 4}, 15), -1}, {y}, fc_keep);
         b.SetOutputs({y});
       }},
      // Padded positions are not counted in the average.
      Unary("avg_pool_same_excludes_padding", BuiltinOperator_AVERAGE_POOL_2D,
            {1, 7, 6, 2}, {1, 4, 3, 2}, PoolOf(3, 2, kSame, kRelu6)),
      Unary("avg_pool_whole_image", BuiltinOperator_AVERAGE_POOL_2D,
            {1, 5, 5, 8}, {1, 1, 1, 8}, PoolOf(5, 5, kValid)),
      Unary("max_pool_valid", BuiltinOperator_MAX_POOL_2D, {1, 7, 7, 3},
            {1, 3, 3, 3}, PoolOf(2, 2, kValid)),
      Unary("max_pool_same_overlap", BuiltinOperator_MAX_POOL_2D, {1, 7, 8, 3},
            {1, 4, 4, 3}, PoolOf(3, 2, kSame)),
      BinaryCase("add_constant_channels_relu6", BuiltinOperator_ADD,
                 {1, 4, 4, 3}, {3}, true, kRelu6, {1, 4, 4, 3}),
      BinaryCase("mul_broadcast_inputs", BuiltinOperator_MUL, {1, 4, 4, 3},
                 {1, 1, 4, 1}, false, kNone, {1, 4, 4, 3}),
      BinaryCase("sub_broadcast_relu", BuiltinOperator_SUB, {2, 1, 3, 3},
                 {1, 5, 1, 3}, false, kRelu, {2, 5, 3, 3}),
      BinaryCase("div_constant", BuiltinOperator_DIV, {1, 3, 3, 2}, {1, 3, 3, 2},
                 true, kReluN1, {1, 3, 3, 2}),
      {"pad",
       [=](ModelBuilder& b) {
         const int x = b.AddInput({1, 3, 4, 2});
         // One {before, after} pair per dimension: rows grow from 3 to 1 + 3 + 2 = 6, columns from
         // 4 to 0 + 4 + 1 = 5, and batch and channels stay. Unequal sides would expose a swap of
         // before and after.
         const int pads = b.AddInt32Constant({4, 2}, {0, 0, 1, 2, 0, 1, 0, 0});
         const int y = b.AddTensor({1, 6, 5, 2});
         b.AddOperator(BuiltinOperator_PAD, {x, pads}, {y});
         b.SetOutputs({y});
       }},
      ResizeCase("resize_align_corners_up", {1, 3, 3, 2}, 7, 5, true, false),
      ResizeCase("resize_align_corners_identity", {1, 4, 5, 3}, 4, 5, true,
                 false),
      ResizeCase("resize_half_pixel_up", {1, 4, 4, 2}, 8, 6, false, true),
      ResizeCase("resize_legacy_down", {1, 5, 5, 2}, 3, 2, false, false),
      ResizeCase("resize_legacy_up", {2, 3, 2, 1}, 7, 5, false, false),
      MeanCase("mean_spatial_keep_dims", {1, 2}, true, {2, 1, 1, 3}, 0),
      MeanCase("mean_spatial_negative_axes", {-3, -2}, false, {2, 3}, 0),
      MeanCase("mean_over_channels_stays_behind", {3}, true, {2, 5, 6, 1}, 1),
      Unary("logistic", BuiltinOperator_LOGISTIC, {1, 4, 4, 3}, {1, 4, 4, 3}),
      Unary("hard_swish", BuiltinOperator_HARD_SWISH, {2, 9}, {2, 9}),
      Unary("relu", BuiltinOperator_RELU, {1, 2, 3, 4}, {1, 2, 3, 4}),
      Unary("relu6", BuiltinOperator_RELU6, {1, 2, 3, 4}, {1, 2, 3, 4}),
      Unary("relu_n1_to_1", BuiltinOperator_RELU_N1_TO_1, {3, 7}, {3, 7}),
      Unary("softmax", BuiltinOperator_SOFTMAX, {3, 10}, {3, 10}, softmax),
      {"prelu",
       [=](ModelBuilder& b) {
         const int x = b.AddInput({1, 3, 3, 4});
         const int y = b.AddTensor({1, 3, 3, 4});
         // One slope per channel, broadcast over height and width. The slopes are random in [-1,
         // 1], so some can be negative.
         b.AddOperator(BuiltinOperator_PRELU, {x, Const(b, {1, 1, 4}, 16)},
                       {y});
         b.SetOutputs({y});
       }},
      {"reshape_then_fully_connected",
       [=](ModelBuilder& b) {
         const int x = b.AddInput({1, 4, 4, 2});
         // The target shape is given both as a constant input and in the params, and the two must
         // agree: 4 * 4 * 2 = 32 values.
         const int shape = b.AddInt32Constant({2}, {1, 32});
         const int r = b.AddTensor({1, 32});
         const int y = b.AddTensor({1, 3});
         ReshapeParams p;
         p.new_shape = {1, 32};
         b.AddOperator(BuiltinOperator_RESHAPE, {x, shape}, {r}, p);
         b.AddOperator(BuiltinOperator_FULLY_CONNECTED,
                       {r, Const(b, {3, 32}, 17), Const(b, {3}, 18)}, {y},
                       fc_flat);
         b.SetOutputs({y});
       }},
      Between("tanh_between_convolutions", BuiltinOperator_TANH, {}),
      // A tensor that leaves the runtime as a graph output and is read
      // again inside it.
      {"intermediate_is_also_an_output",
       [=](ModelBuilder& b) {
         const int x = b.AddInput({1, 5, 5, 3});
         const int a = b.AddTensor({1, 5, 5, 4});
         const int y = b.AddTensor({1, 5, 5, 4});
         b.AddOperator(BuiltinOperator_CONV_2D,
                       {x, Const(b, {4, 3, 3, 3}, 23), Const(b, {4}, 24)}, {a},
                       Conv(1, Padding::kSame, Activation::kNone));
         b.AddOperator(BuiltinOperator_HARD_SWISH, {a}, {y});
         // Listing `a` as a second output makes the test compare it as well, so a delegate that
         // kept the intermediate result to itself would fail here.
         b.SetOutputs({y, a});
       }},
      {"concatenation_between_convolutions",
       [=](ModelBuilder& b) {
         const int x = b.AddInput({1, 5, 5, 3});
         const int a = b.AddTensor({1, 5, 5, 2});
         // 2 channels from the convolution plus 3 from the input make 5. The graph input is read
         // twice, by the first convolution and by the concatenation, which is the one operator
         // expected to stay behind.
         const int cat = b.AddTensor({1, 5, 5, 5});
         const int y = b.AddTensor({1, 5, 5, 2});
         const auto conv = Conv(1, Padding::kSame, Activation::kRelu);
         b.AddOperator(BuiltinOperator_CONV_2D,
                       {x, Const(b, {2, 3, 3, 3}, 19), Const(b, {2}, 20)}, {a},
                       conv);
         b.AddOperator(BuiltinOperator_CONCATENATION, {a, x}, {cat},
                       concat);
         b.AddOperator(BuiltinOperator_CONV_2D,
                       {cat, Const(b, {2, 1, 1, 5}, 21), Const(b, {2}, 22)},
                       {y}, conv);
         b.SetOutputs({y});
       },
       1},
  };
  return cases;
}

// gtest finds this by argument-dependent lookup when it prints the parameter; without it, a
// failure would show the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Adds nothing to the gtest base class; it exists so the cases can be passed in as parameters.
class DelegateVsReferenceTest : public ::testing::TestWithParam<Case> {};

// Builds the model once and loads the same bytes with and without the delegate, so the constants
// are identical and a difference in output comes from how the operators were run.
TEST_P(DelegateVsReferenceTest, OutputsAgree) {
  const Case& tc = GetParam();
  ModelBuilder b;
  tc.build(b);
  const std::string bytes = b.Build();
  auto reference = LoadModel(bytes, std::nullopt);
  ASSERT_TRUE(reference.ok()) << reference.status();
  // Runs once with a single thread and once with several, to catch results that depend on how work
  // is split. The reference interpreter is reused, while the delegated one is loaded afresh for
  // each count.
  for (int threads : {1, 3}) {
    auto delegated = LoadModel(bytes, KitOptions(threads));
    ASSERT_TRUE(delegated.ok()) << delegated.status();
    // Without this check, a model the delegate refused entirely would still pass, because both
    // sides would then run the same reference kernels.
    EXPECT_EQ((*delegated)->interpreter->reference_operators().size(),
              tc.reference_ops);
    const size_t inputs = (*reference)->interpreter->inputs().size();
    for (size_t i = 0; i < inputs; ++i) {
      // Four bytes per float: every graph input in these cases is a float tensor.
      const size_t n = (*reference)->interpreter->input_tensor(i)->bytes / 4;
      // The seed depends on the input's index, so two inputs of a binary operator get different
      // values, and both interpreters receive the same ones.
      const std::vector<float> values = RandomValues(n, 100 + i);
      (*reference)->SetInput(i, values);
      (*delegated)->SetInput(i, values);
    }
    ASSERT_TRUE((*reference)->interpreter->TryInvoke().ok());
    ASSERT_TRUE((*delegated)->interpreter->TryInvoke().ok());
    // Covers every graph output, not just the first, which matters for the case that also exposes
    // its intermediate tensor.
    for (size_t o = 0; o < (*reference)->interpreter->outputs().size(); ++o) {
      const std::vector<float> want = (*reference)->Output(o);
      const std::vector<float> got = (*delegated)->Output(o);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        // The bound is absolute near zero and grows with the value: 1e-5 for an expected 0, and
        // 1.1e-4 for an expected 10.
        ASSERT_NEAR(got[i], want[i], 1e-5f + 1e-5f * std::fabs(want[i]))
            << "output " << o << " element " << i << " with " << threads
            << " threads";
      }
    }
  }
}

// Cases() runs when gtest registers the tests, but the models are built only inside each test
// body. The lambda names each test after its case, so a single one can be picked with a gtest
// filter.
INSTANTIATE_TEST_SUITE_P(Operators, DelegateVsReferenceTest,
                         ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmora::testing
