// Sweeps of sizes, kernels, strides, dilations and paddings, including the
// degenerate corners (1-pixel images, kernels larger than the image, strides
// larger than the kernel): whatever the interpreter accepts, the delegate
// either computes exactly as the reference kernels do or leaves to them. None
// of these may crash or fail to apply.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "tests/tflite_delegate/delegate_test_util.h"
#include "tflite/testing/model_builder.h"

namespace velmora::testing {
namespace {

using namespace tflite;  // NOLINT: operator codes and options read better.
using tflite::testing::ModelBuilder;

// Gives the output size of a forward convolution or pooling along one axis, which the sweeps use
// to declare tensor shapes. Same padding ignores the kernel and rounds in / s up; valid padding
// first widens the kernel to its dilated extent ek. With in 5, k 3, s 2, d 1, same gives (5 + 1) /
// 2 = 3 and valid gives (5 - 3) / 2 + 1 = 2; with d 2, ek is 5 and valid gives 1. Valid results
// can be zero or negative, so callers must check before building a model.
int Forward(Padding p, int in, int k, int s, int d) {
  const int ek = (k - 1) * d + 1;
  return p == Padding::kSame ? (in + s - 1) / s : (in - ek) / s + 1;
}

// Runs `model` on both paths; returns false when the interpreter refuses the
// model (the sweep then moves on).
bool ExpectSameOnBothPaths(const std::string& model, const std::string& what) {
  SCOPED_TRACE(what);
  auto reference = LoadModel(model, std::nullopt);
  // Acceptance is decided by the plain interpreter alone. Once it has taken the model, a delegate
  // that fails to apply is a test failure and not a skip.
  if (!reference.ok()) return false;
  auto delegated = LoadModel(model, KitOptions(2));
  EXPECT_TRUE(delegated.ok()) << delegated.status();
  // Still true, because the return value counts models the interpreter accepted, not comparisons
  // that passed. The checks are EXPECT_ throughout since ASSERT_ needs a function returning void.
  if (!delegated.ok()) return true;
  // The tensors hold 4-byte floats. Only input 0 and output 0 are used, so each sweep must build
  // models with one runtime input and one output, everything else being constant.
  const size_t n = (*reference)->interpreter->input_tensor(0)->bytes / 4;
  const std::vector<float> input = RandomValues(n, 42);
  (*reference)->SetInput(0, input);
  (*delegated)->SetInput(0, input);
  EXPECT_TRUE((*reference)->interpreter->TryInvoke().ok());
  EXPECT_TRUE((*delegated)->interpreter->TryInvoke().ok());
  const std::vector<float> want = (*reference)->Output(0);
  const std::vector<float> got = (*delegated)->Output(0);
  EXPECT_EQ(got.size(), want.size());
  // Bounded by both sizes because the size check above does not stop the function. The tolerance
  // is absolute plus relative: for a wanted value of 6 it is 1e-5 + 6e-5 = 7e-5. The first
  // mismatch ends the loop, so a bad model reports one element and not thousands.
  for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
    if (std::fabs(got[i] - want[i]) > 1e-5f + 1e-5f * std::fabs(want[i])) {
      ADD_FAILURE() << "element " << i << ": " << got[i] << " vs " << want[i];
      break;
    }
  }
  return true;
}

TEST(ParameterSweepTest, Convolutions) {
  int accepted = 0;
  for (bool depthwise : {false, true}) {
    for (int size : {1, 2, 5}) {
      for (int k : {1, 2, 3}) {
        for (int s : {1, 2, 3}) {
          for (int d : {1, 2}) {
            for (Padding p : {Padding::kSame, Padding::kValid}) {
              // Size 1 with k 3, s 1, d 2 under valid padding gives (1 - 5) / 1 + 1 = -3, which
              // cannot be a tensor dimension.
              const int out = Forward(p, size, k, s, d);
              if (out < 1) continue;
              ModelBuilder b;
              // The width is one more than the height, so a mix-up of the two axes changes shapes
              // or values instead of passing unnoticed.
              const int x = b.AddInput({1, size, size + 1, 2});
              // Needs no check of its own: Forward never shrinks as its input grows, so a usable
              // height implies a usable width.
              const int ow = Forward(p, size + 1, k, s, d);
              // Depthwise output channels are fixed by the 2 input channels times the depth
              // multiplier of 2 set below; the plain convolution is free to choose 3.
              const int cout = depthwise ? 4 : 3;
              const int y = b.AddTensor({1, out, ow, cout});
              const int bias = b.AddConstant({cout}, RandomValues(cout, 2));
              if (depthwise) {
                DepthwiseConv2DParams o;
                o.padding = p;
                o.stride_h = o.stride_w = s;
                o.dilation_h = o.dilation_w = d;
                o.depth_multiplier = 2;
                // Depthwise filters keep the output channels in the last dimension, after a
                // leading 1, whereas the plain convolution below puts output channels first and
                // input channels last.
                const int f = b.AddConstant({1, k, k, cout},
                                            RandomValues(k * k * cout, 1));
                b.AddOperator(BuiltinOperator_DEPTHWISE_CONV_2D, {x, f, bias},
                              {y}, o, 2);
              } else {
                Conv2DParams o;
                o.padding = p;
                o.stride_h = o.stride_w = s;
                o.dilation_h = o.dilation_w = d;
                const int f = b.AddConstant({cout, k, k, 2},
                                            RandomValues(cout * k * k * 2, 1));
                b.AddOperator(BuiltinOperator_CONV_2D, {x, f, bias}, {y}, o);
              }
              b.SetOutputs({y});
              accepted += ExpectSameOnBothPaths(
                  b.Build(),
                  absl::StrCat(depthwise ? "depthwise" : "conv", " size ", size,
                               " k ", k, " s ", s, " d ", d, " same ",
                               p == Padding::kSame));
            }
          }
        }
      }
    }
  }
  // At most 216 combinations are tried. The floor keeps the sweep from passing with nearly
  // everything refused and nothing compared.
  EXPECT_GT(accepted, 100);
}

TEST(ParameterSweepTest, Pooling) {
  int accepted = 0;
  for (auto op :
       {BuiltinOperator_AVERAGE_POOL_2D, BuiltinOperator_MAX_POOL_2D}) {
    for (int size : {1, 2, 5}) {
      // A kernel of 6 is larger than every image here, so under same padding its window always
      // reaches past the edges.
      for (int k : {1, 2, 3, 6}) {
        for (int s : {1, 2, 3}) {
          for (Padding p : {Padding::kSame, Padding::kValid}) {
            // Pooling has no dilation, hence the 1. Images and windows are square, so one result
            // serves both height and width.
            const int out = Forward(p, size, k, s, 1);
            if (out < 1) continue;
            ModelBuilder b;
            const int x = b.AddInput({1, size, size, 3});
            const int y = b.AddTensor({1, out, out, 3});
            Pool2DParams o;
            o.padding = p;
            o.filter_h = o.filter_w = k;
            o.stride_h = o.stride_w = s;
            b.AddOperator(op, {x}, {y}, o);
            b.SetOutputs({y});
            accepted += ExpectSameOnBothPaths(
                b.Build(),
                absl::StrCat(BuiltinOperatorName(op), " size ", size, " k ", k,
                             " s ", s, " same ", p == Padding::kSame));
          }
        }
      }
    }
  }
  EXPECT_GT(accepted, 50);
}

TEST(ParameterSweepTest, TransposedConvolutions) {
  int accepted = 0;
  for (int in : {1, 2, 3}) {
    for (int k : {1, 2, 3, 4}) {
      for (int s : {1, 2, 3}) {
        for (Padding p : {Padding::kSame, Padding::kValid}) {
          // Every output size whose forward convolution gives `in`.
          for (int out = 1; out <= in * s + k; ++out) {
            // Several output sizes can lead back to one input size, so each is tried. For in 2, k
            // 3, s 2, valid padding matches out 5 and 6, and same padding matches 3 and 4. The
            // loop bound is wide enough: the largest match is in * s + k - 1 for valid and in * s
            // for same.
            if (Forward(p, out, k, s, 1) != in) continue;
            ModelBuilder b;
            // The output size is ambiguous from the input alone, so the operator takes it as a
            // constant first operand. The image is the third operand, but it is still input 0 of
            // the model because the others are constants.
            const int shape = b.AddInt32Constant({4}, {1, out, out, 2});
            // Weights are ordered output channels, height, width, input channels: 2 * k * k * 3
            // values, which is the 6 * k * k requested.
            const int w =
                b.AddConstant({2, k, k, 3}, RandomValues(6 * k * k, 3));
            const int x = b.AddInput({1, in, in, 3});
            const int bias = b.AddConstant({2}, RandomValues(2, 4));
            const int y = b.AddTensor({1, out, out, 2});
            TransposeConvParams o;
            o.padding = p;
            o.stride_h = o.stride_w = s;
            b.AddOperator(BuiltinOperator_TRANSPOSE_CONV, {shape, w, x, bias},
                          {y}, o, 3);
            b.SetOutputs({y});
            accepted += ExpectSameOnBothPaths(
                b.Build(),
                absl::StrCat("transpose in ", in, " out ", out, " k ", k, " s ",
                             s, " same ", p == Padding::kSame));
          }
        }
      }
    }
  }
  EXPECT_GT(accepted, 30);
}

TEST(ParameterSweepTest, BilinearResize) {
  int accepted = 0;
  for (int in : {1, 2, 5}) {
    for (int out : {1, 2, 3, 7}) {
      for (int mode = 0; mode < 3; ++mode) {
        ModelBuilder b;
        const int x = b.AddInput({1, in, in + 1, 2});
        // Height then width. Both sides of the image change by different ratios, for example 5x6
        // to 3x5.
        const int size = b.AddInt32Constant({2}, {out, out + 2});
        const int y = b.AddTensor({1, out, out + 2, 2});
        ResizeParams o;
        // Mode 0 leaves both flags off, 1 aligns corners and 2 uses half-pixel centres; the two
        // are never set together.
        o.align_corners = mode == 1;
        o.half_pixel_centers = mode == 2;
        b.AddOperator(BuiltinOperator_RESIZE_BILINEAR, {x, size}, {y}, o);
        b.SetOutputs({y});
        accepted += ExpectSameOnBothPaths(
            b.Build(),
            absl::StrCat("resize ", in, " to ", out, " mode ", mode));
      }
    }
  }
  // Exactly 3 * 4 * 3 models, so here no refusal is tolerated, unlike the other sweeps.
  EXPECT_EQ(accepted, 36);
}

// Broadcasting between ranks 0 to 5, either side smaller, for every binary
// operator.
TEST(ParameterSweepTest, BroadcastingBinaryOperators) {
  const std::vector<std::vector<int>> shapes = {{},
                                                {1},
                                                {3},
                                                {2, 3},
                                                {2, 1},
                                                {1, 3},
                                                {4, 2, 3},
                                                {4, 1, 1},
                                                {1, 2, 3},
                                                {2, 4, 2, 3},
                                                {2, 1, 2, 1},
                                                {1, 1, 1, 3},
                                                {2, 2, 4, 2, 3},
                                                {2, 1, 1, 1, 1}};
  int accepted = 0;
  for (auto op : {BuiltinOperator_ADD, BuiltinOperator_SUB, BuiltinOperator_MUL,
                  BuiltinOperator_DIV, BuiltinOperator_MAXIMUM,
                  BuiltinOperator_MINIMUM}) {
    for (const auto& a : shapes) {
      for (const auto& c : shapes) {
        // The broadcast shape, or skip the pair.
        const size_t rank = std::max(a.size(), c.size());
        std::vector<int> out(rank, 1);
        bool ok = true;
        // Shapes are aligned at their last dimension and the shorter one is padded with leading
        // 1s. For {2, 3} by {4, 1, 1}, i = 0 pairs 1 with 4, i = 1 pairs 2 with 1 and i = 2 pairs
        // 3 with 1, giving {4, 2, 3}. Adding before comparing or subtracting keeps the unsigned
        // index from wrapping.
        for (size_t i = 0; i < rank; ++i) {
          const int da = i + a.size() < rank ? 1 : a[i + a.size() - rank];
          const int dc = i + c.size() < rank ? 1 : c[i + c.size() - rank];
          ok &= da == dc || da == 1 || dc == 1;
          out[i] = std::max(da, dc);
        }
        // All shapes listed above fit one another; this matters once one is added that does not.
        if (!ok) continue;
        ModelBuilder b;
        const int x = b.AddInput(a);
        // Starting from 1 gives a rank 0 shape its single element.
        int numel = 1;
        for (int d : c) numel *= d;
        std::vector<float> values = RandomValues(numel, 9);
        for (float& v : values) v += v < 0 ? -0.5f : 0.5f;  // safe divisors
        const int y = b.AddConstant(c, values);
        const int z = b.AddTensor(out);
        OperatorParams params;
        // Maximum and minimum keep the default params, having no fused activation. The other four
        // clamp results to 0 to 6, so both paths must apply the activation as well as the
        // arithmetic.
        if (op != BuiltinOperator_MAXIMUM && op != BuiltinOperator_MINIMUM) {
          ArithmeticParams p;
          p.activation = Activation::kRelu6;
          params = p;
        }
        b.AddOperator(op, {x, y}, {z}, params);
        b.SetOutputs({z});
        accepted += ExpectSameOnBothPaths(
            b.Build(),
            absl::StrCat(BuiltinOperatorName(op), " [", absl::StrJoin(a, ","),
                         "] by [", absl::StrJoin(c, ","), "]"));
      }
    }
  }
  EXPECT_GT(accepted, 300);
}

// Elementwise operators and reshapes over ranks 0 to 5.
TEST(ParameterSweepTest, ElementwiseOverRanks) {
  const std::vector<std::vector<int>> shapes = {
      {}, {5}, {2, 5}, {2, 1, 5}, {1, 2, 3, 5}, {2, 1, 2, 3, 2}};
  int accepted = 0;
  for (auto op : {BuiltinOperator_LOGISTIC, BuiltinOperator_HARD_SWISH,
                  BuiltinOperator_RELU, BuiltinOperator_RELU6,
                  BuiltinOperator_RELU_N1_TO_1, BuiltinOperator_SOFTMAX,
                  BuiltinOperator_LEAKY_RELU, BuiltinOperator_RESHAPE}) {
    for (const auto& shape : shapes) {
      ModelBuilder b;
      const int x = b.AddInput(shape);
      int numel = 1;
      for (int d : shape) numel *= d;
      OperatorParams params;
      std::vector<int> inputs = {x};
      // The output keeps the input's shape for every operator except reshape, which replaces it
      // below.
      std::vector<int> out = shape;
      if (op == BuiltinOperator_SOFTMAX) params = SoftmaxParams{};
      if (op == BuiltinOperator_LEAKY_RELU) {
        LeakyReluParams p;
        p.alpha = 0.25f;
        params = p;
      }
      // Reshape flattens, for example {2, 1, 5} to {10} and a scalar to {1}. The new shape is
      // given both in the params and as a second operand, and the two must stay equal to the
      // declared output.
      if (op == BuiltinOperator_RESHAPE) {
        out = {numel};
        ReshapeParams p;
        p.new_shape = out;
        params = p;
        inputs.push_back(b.AddInt32Constant({1}, {numel}));
      }
      const int y = b.AddTensor(out);
      b.AddOperator(op, inputs, {y}, params);
      b.SetOutputs({y});
      accepted += ExpectSameOnBothPaths(
          b.Build(), absl::StrCat(BuiltinOperatorName(op), " [",
                                  absl::StrJoin(shape, ","), "]"));
    }
  }
  // Eight operators over six shapes make 48 models, so up to eight may be refused.
  EXPECT_GE(accepted, 40);
}

}  // namespace
}  // namespace velmora::testing
