// Sweeps of sizes, kernels, strides, dilations and paddings, including the
// degenerate corners (1-pixel images, kernels larger than the image, strides
// larger than the kernel): whatever the interpreter accepts, the delegate
// either computes exactly as the reference kernels do or leaves to them. None
// of these may crash or fail to apply.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "absl/strings/str_cat.h"
#include "tests/tflite_delegate/delegate_test_util.h"
#include "tflite/testing/model_builder.h"

namespace velmora::testing {
namespace {

using namespace tflite;  // NOLINT: operator codes and options read better.
using tflite::testing::ModelBuilder;

int Forward(Padding p, int in, int k, int s, int d) {
  const int ek = (k - 1) * d + 1;
  return p == Padding::kSame ? (in + s - 1) / s : (in - ek) / s + 1;
}

// Runs `model` on both paths; returns false when the interpreter refuses the
// model (the sweep then moves on).
bool ExpectSameOnBothPaths(const std::string& model, const std::string& what) {
  SCOPED_TRACE(what);
  auto reference = LoadModel(model, std::nullopt);
  if (!reference.ok()) return false;
  auto delegated = LoadModel(model, KitOptions(2));
  EXPECT_TRUE(delegated.ok()) << delegated.status();
  if (!delegated.ok()) return true;
  const size_t n = (*reference)->interpreter->input_tensor(0)->bytes / 4;
  const std::vector<float> input = RandomValues(n, 42);
  (*reference)->SetInput(0, input);
  (*delegated)->SetInput(0, input);
  EXPECT_TRUE((*reference)->interpreter->TryInvoke().ok());
  EXPECT_TRUE((*delegated)->interpreter->TryInvoke().ok());
  const std::vector<float> want = (*reference)->Output(0);
  const std::vector<float> got = (*delegated)->Output(0);
  EXPECT_EQ(got.size(), want.size());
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
              const int out = Forward(p, size, k, s, d);
              if (out < 1) continue;
              ModelBuilder b;
              const int x = b.AddInput({1, size, size + 1, 2});
              const int ow = Forward(p, size + 1, k, s, d);
              const int cout = depthwise ? 4 : 3;
              const int y = b.AddTensor({1, out, ow, cout});
              const int bias = b.AddConstant({cout}, RandomValues(cout, 2));
              if (depthwise) {
                DepthwiseConv2DParams o;
                o.padding = p;
                o.stride_h = o.stride_w = s;
                o.dilation_h = o.dilation_w = d;
                o.depth_multiplier = 2;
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
  EXPECT_GT(accepted, 100);
}

TEST(ParameterSweepTest, Pooling) {
  int accepted = 0;
  for (auto op :
       {BuiltinOperator_AVERAGE_POOL_2D, BuiltinOperator_MAX_POOL_2D}) {
    for (int size : {1, 2, 5}) {
      for (int k : {1, 2, 3, 6}) {
        for (int s : {1, 2, 3}) {
          for (Padding p : {Padding::kSame, Padding::kValid}) {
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
            if (Forward(p, out, k, s, 1) != in) continue;
            ModelBuilder b;
            const int shape = b.AddInt32Constant({4}, {1, out, out, 2});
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
        const int size = b.AddInt32Constant({2}, {out, out + 2});
        const int y = b.AddTensor({1, out, out + 2, 2});
        ResizeParams o;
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
  EXPECT_EQ(accepted, 36);
}

}  // namespace
}  // namespace velmora::testing
