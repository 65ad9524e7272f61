// The delegate's own CPU kernels, in every form this CPU runs (plain, AVX2,
// AVX-512), against the reference kernels: single convolutions over odd
// sizes, channel counts that are no multiple of the vector width, strides,
// paddings and activations; the residual ADD folded into a 1x1 convolution
// only where that is sound; whole held models; and the thread pool that
// runs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/tflite_delegate/delegate_test_util.h"
#include "tflite/delegates/gpu/cpu_ops.h"
#include "tflite/delegates/gpu/kernel_isa.h"
#include "tflite/delegates/gpu/op_chain.h"
#include "tflite/delegates/gpu/worker_pool.h"
#include "tflite/testing/model_builder.h"

namespace velmora::testing {
namespace {

using namespace tflite;  // NOLINT: operator codes and options read better.
using tflite::gpu::KernelIsa;
using tflite::testing::ModelBuilder;

// Sets an environment variable for the scope, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

class ScopedKernels : public ScopedEnv {
 public:
  explicit ScopedKernels(const char* value)
      : ScopedEnv("VELMORA_CPU_KERNELS", value) {}
};

// How the delegate runs a model: threads, and whether consecutive
// operators of our kernels run as chains or one pool job each.
struct RunMode {
  int threads;
  bool chains;
};
const std::vector<RunMode> kDefaultModes = {{1, true}, {3, true}, {3, false}};

// The forms this CPU can run.
std::vector<KernelIsa> Forms() {
  std::vector<KernelIsa> forms = {KernelIsa::kPlain};
  if (gpu::DetectedKernelIsa() >= KernelIsa::kAvx2) {
    forms.push_back(KernelIsa::kAvx2);
  }
  if (gpu::DetectedKernelIsa() >= KernelIsa::kAvx512) {
    forms.push_back(KernelIsa::kAvx512);
  }
  return forms;
}

int Numel(const std::vector<int>& shape) {
  int n = 1;
  for (int d : shape) n *= d;
  return n;
}

int Const(ModelBuilder& b, std::vector<int> shape, unsigned seed) {
  return b.AddConstant(shape, RandomValues(Numel(shape), seed));
}

// Runs `model` on the reference kernels and through the delegate with each
// form of our kernels on 1 and 3 threads; every output element must agree
// to 1e-5 relative (and absolute near zero) .
void ExpectSameAsReference(const std::string& model, float tolerance = 1e-5f,
                           bool all_delegated = true, bool plain = true,
                           const std::vector<RunMode>& modes = kDefaultModes) {
  auto reference = LoadModel(model, std::nullopt);
  ASSERT_TRUE(reference.ok()) << reference.status();
  std::vector<std::vector<float>> inputs;
  for (size_t i = 0; i < (*reference)->interpreter->inputs().size(); ++i) {
    inputs.push_back(RandomValues(
        (*reference)->interpreter->input_tensor(i)->bytes / 4, 7 + i));
    (*reference)->SetInput(i, inputs.back());
  }
  ASSERT_TRUE((*reference)->interpreter->TryInvoke().ok());
  for (KernelIsa isa : Forms()) {
    if (isa == KernelIsa::kPlain && !plain) continue;
    for (const RunMode& mode : modes) {
      SCOPED_TRACE(std::string(gpu::KernelIsaName(isa)) + ", " +
                   std::to_string(mode.threads) + " threads" +
                   (mode.chains ? "" : ", no chains"));
      ScopedKernels kernels(gpu::KernelIsaName(isa));
      ScopedEnv chains("VELMORA_CPU_CHAINS", mode.chains ? nullptr : "off");
      auto delegated = LoadModel(model, KitOptions(mode.threads));
      ASSERT_TRUE(delegated.ok()) << delegated.status();
      if (all_delegated) {
        EXPECT_TRUE((*delegated)->interpreter->reference_operators().empty());
      }
      // First on other inputs: the compared run must not depend on what an
      // earlier one left behind.
      for (size_t i = 0; i < inputs.size(); ++i) {
        (*delegated)->SetInput(i, RandomValues(inputs[i].size(), 99 + i));
      }
      ASSERT_TRUE((*delegated)->interpreter->TryInvoke().ok());
      for (size_t i = 0; i < inputs.size(); ++i) {
        (*delegated)->SetInput(i, inputs[i]);
      }
      ASSERT_TRUE((*delegated)->interpreter->TryInvoke().ok());
      for (size_t o = 0; o < (*reference)->interpreter->outputs().size(); ++o) {
        const std::vector<float> want = (*reference)->Output(o);
        const std::vector<float> got = (*delegated)->Output(o);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
          ASSERT_NEAR(got[i], want[i], tolerance * (1 + std::fabs(want[i])))
              << "output " << o << " element " << i;
        }
      }
    }
  }
}

// Runs `op` by bands of rows (one band, two, three, and a row each) with
// every input row outside InputRows of the band set to NaN, and expects the
// band's rows as the whole operator computes them and no other row written.
// With `residual`, the operator first takes a residual of its output's
// shape.
void ExpectBandsReadOnlyTheirRows(const ModelGraph& graph, gpu::CpuOp& op,
                                  bool residual = false) {
  if (residual) op.FuseResidual(op.output(), op.output(), -1.5f, 2.5f);
  const int rows = op.OutputRows();
  ASSERT_GT(rows, 0);
  auto rows_of = [&](int t) {
    const std::vector<int>& s = graph.tensors[t].shape;
    return s.size() == 4 ? s[0] * s[1] : 1;
  };
  std::vector<std::vector<float>> inputs;
  std::vector<const float*> pointers;
  for (size_t i = 0; i < op.inputs().size(); ++i) {
    inputs.push_back(
        RandomValues(graph.tensors[op.inputs()[i]].num_elements(), 20 + i));
    pointers.push_back(inputs.back().data());
  }
  const size_t out_size = graph.tensors[op.output()].num_elements();
  const size_t out_row = out_size / rows;
  std::vector<float> want(out_size);
  op.Run(pointers.data(), want.data(), nullptr);
  for (int bands : {1, 2, 3, rows}) {
    for (int b = 0; b < bands && b < rows; ++b) {
      const int r0 = rows * b / std::min(bands, rows);
      const int r1 = rows * (b + 1) / std::min(bands, rows);
      SCOPED_TRACE("rows " + std::to_string(r0) + " to " + std::to_string(r1));
      std::vector<std::vector<float>> masked = inputs;
      std::vector<const float*> masked_pointers;
      for (size_t i = 0; i < masked.size(); ++i) {
        const auto [lo, hi] = op.InputRows(i, r0, r1);
        const size_t row = masked[i].size() / rows_of(op.inputs()[i]);
        for (size_t e = 0; e < masked[i].size(); ++e) {
          if (e < lo * row || e >= hi * row) masked[i][e] = std::nanf("");
        }
        masked_pointers.push_back(masked[i].data());
      }
      std::vector<float> got(out_size, 1234.5f);
      op.RunRows(masked_pointers.data(), got.data(), r0, r1);
      for (size_t e = 0; e < out_size; ++e) {
        const bool inside = e >= r0 * out_row && e < r1 * out_row;
        ASSERT_NEAR(got[e], inside ? want[e] : 1234.5f,
                    1e-5f * (1 + std::fabs(want[e])))
            << "element " << e;
      }
    }
  }
}

struct ConvCase {
  std::string name;
  std::vector<int> in;                   // NHWC
  int kernel = 1, stride = 1, cout = 0;  // cout 0: depthwise
  Padding padding = Padding::kSame;
  Activation activation = Activation::kNone;
  bool bias = true;
  bool ours = true;  // whether our kernels take it (else XNNPACK does)
};

std::string ConvModel(const ConvCase& c) {
  ModelBuilder b;
  const int x = b.AddInput(c.in);
  const bool depthwise = c.cout == 0;
  const int cout = depthwise ? c.in[3] : c.cout;
  const int f = depthwise ? Const(b, {1, c.kernel, c.kernel, cout}, 2)
                          : Const(b, {cout, c.kernel, c.kernel, c.in[3]}, 2);
  const int bias = c.bias ? Const(b, {cout}, 3) : -1;
  auto out_size = [&](int size) {
    return c.padding == Padding::kSame ? (size + c.stride - 1) / c.stride
                                       : (size - c.kernel) / c.stride + 1;
  };
  const int y =
      b.AddTensor({c.in[0], out_size(c.in[1]), out_size(c.in[2]), cout});
  if (depthwise) {
    DepthwiseConv2DParams p;
    p.padding = c.padding;
    p.stride_h = p.stride_w = c.stride;
    p.activation = c.activation;
    b.AddOperator(BuiltinOperator_DEPTHWISE_CONV_2D, {x, f, bias}, {y}, p, 2);
  } else {
    Conv2DParams p;
    p.padding = c.padding;
    p.stride_h = p.stride_w = c.stride;
    p.activation = c.activation;
    b.AddOperator(BuiltinOperator_CONV_2D, {x, f, bias}, {y}, p);
  }
  b.SetOutputs({y});
  return b.Build();
}

TEST(CpuKernelsTest, ConvolutionsMatchTheReferenceInEveryForm) {
  const Padding kValid = Padding::kValid;
  const Activation kRelu = Activation::kRelu, kRelu6 = Activation::kRelu6,
                   kN1 = Activation::kReluN1To1;
  const std::vector<ConvCase> cases = {
      // 1x1: pixel counts off the 12- and 6-row tiles, channel counts off
      // the 8/16/32-wide panels, long input rows.
      {"pw_single", {1, 1, 1, 1}, 1, 1, 1},
      {"pw_odd", {1, 5, 7, 3}, 1, 1, 17, Padding::kSame, kRelu6},
      {"pw_batch", {2, 9, 11, 33}, 1, 1, 40, Padding::kSame, kRelu},
      {"pw_no_bias",
       {1, 13, 3, 64},
       1,
       1,
       31,
       Padding::kSame,
       Activation::kNone,
       false},
      {"pw_wide_out", {1, 4, 4, 19}, 1, 1, 65, kValid, kN1},
      {"pw_long_rows", {1, 6, 5, 200}, 1, 1, 48, Padding::kSame, kRelu},
      {"pw_many_pixels", {1, 32, 40, 16}, 1, 1, 24, Padding::kSame, kRelu6},
      // One output channel (a model's last layer): pixels in whole vectors
      // and past them, input channels in whole vectors and past them; the
      // larger one split over the threads.
      {"pw_one_channel", {1, 40, 48, 16}, 1, 1, 1, Padding::kSame, kRelu},
      {"pw_one_channel_odd", {2, 7, 9, 37}, 1, 1, 1, Padding::kSame, kRelu6},
      // Half a vector past whole ones (8, 24, 40, 56 channels), which
      // AVX-512 computes two pixels at a time: odd pixel counts, counts off
      // its tiles, no bias.
      {"pw_8", {1, 3, 5, 9}, 1, 1, 8, Padding::kSame, kRelu},
      {"pw_24_odd", {1, 5, 7, 20}, 1, 1, 24, Padding::kSame, kRelu6},
      {"pw_40_long_rows", {1, 3, 3, 150}, 1, 1, 40, Padding::kSame, kN1},
      {"pw_56_no_bias",
       {1, 4, 5, 70},
       1,
       1,
       56,
       Padding::kSame,
       Activation::kNone,
       false},
      // Depthwise: both kernels and strides, SAME and VALID, interior runs
      // of 8 pixels and shorter ones, images smaller than the window.
      {"dw3_s1", {1, 7, 9, 5}, 3, 1, 0, Padding::kSame, kRelu},
      {"dw3_s1_wide", {1, 3, 40, 16}, 3, 1, 0, Padding::kSame, kRelu6},
      {"dw3_s2_even", {1, 8, 10, 17}, 3, 2, 0},
      {"dw3_s2_odd", {1, 9, 9, 16}, 3, 2, 0, Padding::kSame, kRelu6},
      {"dw3_valid", {1, 6, 6, 19}, 3, 1, 0, kValid, kN1},
      {"dw5_s1", {1, 6, 11, 33}, 5, 1, 0, Padding::kSame, kRelu},
      {"dw5_s2", {2, 11, 7, 24}, 5, 2, 0},
      {"dw5_s2_wide", {1, 5, 37, 20}, 5, 2, 0, Padding::kSame, kRelu6},
      {"dw5_valid", {1, 12, 13, 8}, 5, 2, 0, kValid},
      {"dw5_tiny", {1, 2, 3, 7}, 5, 1, 0, Padding::kSame, kRelu},
      {"dw3_one_pixel",
       {1, 1, 1, 3},
       3,
       2,
       0,
       Padding::kSame,
       Activation::kNone,
       false},
      // Full k x k convolutions: the stem's 3 input channels, stride 2 on
      // even and odd sizes, VALID, 5x5, runs of interior pixels longer and
      // shorter than a tile, images smaller than the window.
      {"conv1_s2", {1, 6, 7, 8}, 1, 2, 8, Padding::kSame, kRelu},
      {"conv3_stem", {1, 16, 30, 3}, 3, 2, 32, Padding::kSame, kRelu6},
      {"conv3_s2_odd", {2, 9, 11, 20}, 3, 2, 33, Padding::kSame, kRelu},
      {"conv3_s1", {1, 5, 17, 16}, 3, 1, 40},
      {"conv3_valid", {1, 7, 6, 5}, 3, 1, 17, kValid, kN1},
      {"conv5_s1", {1, 8, 9, 6}, 5, 1, 24, Padding::kSame, kRelu},
      {"conv5_tiny",
       {1, 3, 2, 4},
       5,
       2,
       9,
       Padding::kSame,
       Activation::kNone,
       false},
      // Left to XNNPACK.
      {"dw7", {1, 9, 9, 8}, 7, 1, 0, Padding::kSame, kRelu, true, false},
  };
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string model = ConvModel(c);
    auto loaded = LoadModel(model, std::nullopt);
    ASSERT_TRUE(loaded.ok()) << loaded.status();
    const ModelGraph& graph = (*loaded)->interpreter->graph();
    ASSERT_EQ(graph.operators.size(), 1u);
    for (KernelIsa isa : Forms()) {
      SCOPED_TRACE(gpu::KernelIsaName(isa));
      auto op = gpu::PlanCpuOp(graph, graph.operators[0], isa);
      EXPECT_EQ(op != nullptr, c.ours);
      if (op != nullptr) {
        ExpectBandsReadOnlyTheirRows(graph, *op, op->CanFuseResidual());
      }
    }
    EXPECT_EQ(gpu::PlanCpuOp(graph, graph.operators[0], KernelIsa::kNone),
              nullptr);
    ExpectSameAsReference(model);
  }
}

TEST(CpuKernelsTest, LeavesOperatorsItDoesNotCoverToXnnpack) {
  ModelBuilder b;
  const int x = b.AddInput({1, 7, 7, 8});
  const int y = b.AddTensor({1, 7, 7, 16});
  DepthwiseConv2DParams dilated;
  dilated.dilation_h = dilated.dilation_w = 2;
  const int m = b.AddTensor({1, 7, 7, 8});
  b.AddOperator(BuiltinOperator_DEPTHWISE_CONV_2D,
                {x, Const(b, {1, 3, 3, 8}, 1), Const(b, {8}, 2)}, {m}, dilated,
                2);
  DepthwiseConv2DParams doubled;
  doubled.depth_multiplier = 2;
  const int d = b.AddTensor({1, 7, 7, 16});
  b.AddOperator(BuiltinOperator_DEPTHWISE_CONV_2D,
                {m, Const(b, {1, 3, 3, 16}, 3), Const(b, {16}, 4)}, {d},
                doubled, 2);
  Conv2DParams conv_dilated;
  conv_dilated.dilation_h = conv_dilated.dilation_w = 2;
  b.AddOperator(BuiltinOperator_CONV_2D,
                {d, Const(b, {16, 3, 3, 16}, 5), Const(b, {16}, 6)}, {y},
                conv_dilated);
  b.SetOutputs({y});
  const std::string model = b.Build();
  auto loaded = LoadModel(model, std::nullopt);
  ASSERT_TRUE(loaded.ok()) << loaded.status();
  for (const GraphOperator& op : (*loaded)->interpreter->graph().operators) {
    EXPECT_EQ(gpu::PlanCpuOp((*loaded)->interpreter->graph(), op,
                             gpu::DetectedKernelIsa()),
              nullptr);
  }
  ExpectSameAsReference(model);
}

// x [1,6,7,C] -> 1x1 conv -> a; ADD(a, r) -> y in shapes where folding
// the ADD into the convolution is sound and where it is not: each must give
// the reference's result.
TEST(CpuKernelsTest, ResidualAddIsFoldedOnlyWhereSound) {
  constexpr int kC = 20;
  const std::vector<int> shape = {1, 6, 7, kC};
  auto conv = [&](ModelBuilder& b, int in, Activation act, unsigned seed) {
    const int out = b.AddTensor(shape);
    Conv2DParams p;
    p.activation = act;
    b.AddOperator(
        BuiltinOperator_CONV_2D,
        {in, Const(b, {kC, 1, 1, kC}, seed), Const(b, {kC}, seed + 1)}, {out},
        p);
    return out;
  };
  auto add = [&](ModelBuilder& b, int l, int r, Activation act) {
    const int out = b.AddTensor(shape);
    ArithmeticParams p;
    p.activation = act;
    b.AddOperator(BuiltinOperator_ADD, {l, r}, {out}, p);
    return out;
  };
  // x -> 1x1 convolution to `channels` -> ADD(·, another input), relu.
  auto narrow = [&](ModelBuilder& b, int channels) {
    const std::vector<int> out = {1, 6, 7, channels};
    const int x = b.AddInput(shape);
    const int a = b.AddTensor(out);
    b.AddOperator(
        BuiltinOperator_CONV_2D,
        {x, Const(b, {channels, 1, 1, kC}, 50), Const(b, {channels}, 51)}, {a},
        Conv2DParams{});
    const int y = b.AddTensor(out);
    ArithmeticParams relu;
    relu.activation = Activation::kRelu;
    b.AddOperator(BuiltinOperator_ADD, {a, b.AddInput(out)}, {y}, relu);
    b.SetOutputs({y});
  };
  struct Case {
    std::string name;
    std::function<void(ModelBuilder&)> build;
  };
  const std::vector<Case> cases = {
      {"block_input_residual_relu6",
       [&](ModelBuilder& b) {
         const int x = b.AddInput(shape);
         const int a = conv(b, x, Activation::kNone, 10);
         b.SetOutputs({add(b, x, a, Activation::kRelu6)});
       }},
      {"convolution_result_also_an_output",
       [&](ModelBuilder& b) {
         const int x = b.AddInput(shape);
         const int a = conv(b, x, Activation::kNone, 10);
         b.SetOutputs({add(b, a, x, Activation::kNone), a});
       }},
      {"convolution_result_read_twice",
       [&](ModelBuilder& b) {
         const int x = b.AddInput(shape);
         const int a = conv(b, x, Activation::kNone, 10);
         const int s = add(b, a, x, Activation::kNone);
         b.SetOutputs(
             {add(b, s, conv(b, a, Activation::kRelu, 20), Activation::kNone)});
       }},
      {"residual_made_after_the_convolution",
       [&](ModelBuilder& b) {
         const int x = b.AddInput(shape);
         const int a = conv(b, x, Activation::kNone, 10);
         const int later = conv(b, x, Activation::kRelu, 20);
         b.SetOutputs({add(b, later, a, Activation::kRelu)});
       }},
      {"convolution_with_its_own_activation",
       [&](ModelBuilder& b) {
         const int x = b.AddInput(shape);
         const int a = conv(b, x, Activation::kRelu6, 10);
         b.SetOutputs({add(b, a, x, Activation::kNone)});
       }},
      // The skip must outlive the three results made between (their
      // buffers are reused as soon as their readers are done).
      {"long_skip",
       [&](ModelBuilder& b) {
         const int x = b.AddInput(shape);
         const int skip = conv(b, x, Activation::kRelu, 10);
         const int c2 = conv(b, skip, Activation::kRelu6, 20);
         const int c3 = conv(b, c2, Activation::kRelu, 30);
         const int c4 = conv(b, c3, Activation::kNone, 40);
         b.SetOutputs({add(b, c4, skip, Activation::kNone)});
       }},
      // Outputs narrower than the block's (one channel, and 24, which
      // AVX-512 computes two pixels at a time), with their residual.
      {"one_channel_output", [&](ModelBuilder& b) { narrow(b, 1); }},
      {"half_vector_output", [&](ModelBuilder& b) { narrow(b, 24); }},
      {"second_graph_input_as_residual",
       [&](ModelBuilder& b) {
         const int x = b.AddInput(shape);
         const int r = b.AddInput(shape);
         const int a = conv(b, x, Activation::kNone, 10);
         b.SetOutputs({add(b, a, r, Activation::kReluN1To1)});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    c.build(b);
    ExpectSameAsReference(b.Build());
  }
}

// Bilinear resizes in the three sampling modes, up and down, with channel
// counts below, at and off the vector widths; alone and with the ADD that
// follows them folded in.
TEST(CpuKernelsTest, BilinearResizesMatchTheReference) {
  struct Case {
    std::vector<int> in;
    int oh, ow;
    bool align_corners, half_pixel;
    bool add;
  };
  const std::vector<Case> cases = {
      {{1, 8, 8, 64}, 16, 16, false, true, true},
      {{1, 64, 64, 1}, 128, 128, false, true, false},
      {{1, 5, 7, 1}, 11, 37, false, true, true},
      // One channel scaled down: a vector's taps are too far apart to be
      // picked from one load.
      {{1, 6, 100, 1}, 4, 20, false, true, false},
      {{1, 3, 50, 1}, 2, 40, true, false, true},
      {{1, 5, 7, 3}, 11, 9, false, true, true},
      {{2, 6, 5, 20}, 13, 4, true, false, false},
      {{1, 9, 9, 33}, 4, 17, false, false, true},
      {{1, 3, 4, 16}, 3, 4, false, true, false},
      {{1, 1, 1, 8}, 5, 3, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in) + " -> " +
                 std::to_string(c.oh) + "x" + std::to_string(c.ow));
    ModelBuilder b;
    const int x = b.AddInput(c.in);
    const std::vector<int> out = {c.in[0], c.oh, c.ow, c.in[3]};
    const int r = b.AddTensor(out);
    ResizeParams p;
    p.align_corners = c.align_corners;
    p.half_pixel_centers = c.half_pixel;
    b.AddOperator(BuiltinOperator_RESIZE_BILINEAR,
                  {x, b.AddInt32Constant({2}, {c.oh, c.ow})}, {r}, p);
    if (c.add) {
      const int skip = b.AddInput(out);
      const int y = b.AddTensor(out);
      ArithmeticParams relu;
      relu.activation = Activation::kRelu;
      b.AddOperator(BuiltinOperator_ADD, {skip, r}, {y}, relu);
      b.SetOutputs({y});
    } else {
      b.SetOutputs({r});
    }
    const std::string model = b.Build();
    auto loaded = LoadModel(model, std::nullopt);
    ASSERT_TRUE(loaded.ok()) << loaded.status();
    const ModelGraph& graph = (*loaded)->interpreter->graph();
    for (KernelIsa isa : Forms()) {
      SCOPED_TRACE(gpu::KernelIsaName(isa));
      auto op = gpu::PlanCpuOp(graph, graph.operators[0], isa);
      ASSERT_NE(op, nullptr);
      ExpectBandsReadOnlyTheirRows(graph, *op, c.add);
    }
    ExpectSameAsReference(model);
  }
}

// Builds models of consecutive operators our kernels all take, so that the
// delegate runs them as one chain, tracking each tensor's shape.
class ChainModel {
 public:
  explicit ChainModel(std::vector<int> input) { x_ = Input(input); }

  int x() const { return x_; }
  int Input(std::vector<int> shape) {
    const int t = b_.AddInput(shape);
    shapes_[t] = shape;
    return t;
  }
  // cout 0: depthwise.
  int Conv(int in, int kernel, int stride, int cout, Padding padding,
           Activation act = Activation::kNone) {
    const std::vector<int>& s = shapes_.at(in);
    const bool depthwise = cout == 0;
    const int c = depthwise ? s[3] : cout;
    auto out_size = [&](int size) {
      return padding == Padding::kSame ? (size + stride - 1) / stride
                                       : (size - kernel) / stride + 1;
    };
    const int y = Tensor({s[0], out_size(s[1]), out_size(s[2]), c});
    const int bias = Const(b_, {c}, ++seed_);
    if (depthwise) {
      DepthwiseConv2DParams p;
      p.padding = padding;
      p.stride_h = p.stride_w = stride;
      p.activation = act;
      b_.AddOperator(BuiltinOperator_DEPTHWISE_CONV_2D,
                     {in, Const(b_, {1, kernel, kernel, c}, ++seed_), bias},
                     {y}, p, 2);
    } else {
      Conv2DParams p;
      p.padding = padding;
      p.stride_h = p.stride_w = stride;
      p.activation = act;
      b_.AddOperator(BuiltinOperator_CONV_2D,
                     {in, Const(b_, {c, kernel, kernel, s[3]}, ++seed_), bias},
                     {y}, p);
    }
    return y;
  }
  int Resize(int in, int h, int w, bool align_corners, bool half_pixel) {
    const std::vector<int>& s = shapes_.at(in);
    const int y = Tensor({s[0], h, w, s[3]});
    ResizeParams p;
    p.align_corners = align_corners;
    p.half_pixel_centers = half_pixel;
    b_.AddOperator(BuiltinOperator_RESIZE_BILINEAR,
                   {in, b_.AddInt32Constant({2}, {h, w})}, {y}, p);
    return y;
  }
  int Add(int a, int b, Activation act = Activation::kNone) {
    const int y = Tensor(shapes_.at(a));
    ArithmeticParams p;
    p.activation = act;
    b_.AddOperator(BuiltinOperator_ADD, {a, b}, {y}, p);
    return y;
  }
  std::string Build(std::vector<int> outputs) {
    b_.SetOutputs(outputs);
    return b_.Build();
  }

 private:
  int Tensor(std::vector<int> shape) {
    const int t = b_.AddTensor(shape);
    shapes_[t] = shape;
    return t;
  }

  ModelBuilder b_;
  std::map<int, std::vector<int>> shapes_;
  int x_;
  unsigned seed_ = 100;
};

// Chains of our kernels over odd sizes, strides 1 and 2, SAME and VALID
// windows, batches of two, skips inside the chain and from its input, and
// images with fewer rows than threads: the bands of each operator wait for
// exactly the rows they read. 8 threads is more than the work of most.
TEST(CpuKernelsTest, ChainsMatchTheReference) {
  const Padding kSame = Padding::kSame, kValid = Padding::kValid;
  const Activation kRelu = Activation::kRelu, kRelu6 = Activation::kRelu6;
  struct Case {
    std::string name;
    std::function<std::string()> build;
  };
  const std::vector<Case> cases = {
      {"stem_then_blocks",
       [&] {
         ChainModel m({1, 23, 19, 3});
         int t = m.Conv(m.x(), 3, 2, 16, kSame, kRelu6);  // 12 x 10
         t = m.Conv(t, 1, 1, 24, kSame, kRelu);
         t = m.Conv(t, 3, 1, 0, kSame, kRelu6);
         t = m.Conv(t, 5, 2, 0, kSame, kRelu);  // 6 x 5
         t = m.Conv(t, 1, 1, 40, kSame);
         t = m.Conv(t, 3, 2, 0, kValid, kRelu);  // 2 x 2
         return m.Build({m.Conv(t, 1, 1, 8, kSame)});
       }},
      {"inverted_residuals",
       [&] {
         ChainModel m({1, 17, 13, 16});
         int e = m.Conv(m.x(), 1, 1, 48, kSame, kRelu6);
         int d = m.Conv(e, 3, 1, 0, kSame, kRelu6);
         int p = m.Add(m.Conv(d, 1, 1, 16, kSame), m.x());  // the input's
         e = m.Conv(p, 1, 1, 48, kSame, kRelu6);
         d = m.Conv(e, 5, 1, 0, kSame, kRelu6);
         p = m.Add(m.Conv(d, 1, 1, 16, kSame), p, kRelu);  // the chain's
         return m.Build({p});
       }},
      {"down_and_up_with_skips",
       [&] {
         ChainModel m({1, 21, 15, 8});
         const int a = m.Conv(m.x(), 3, 1, 16, kSame, kRelu);  // 21 x 15
         const int b = m.Conv(a, 3, 2, 0, kSame, kRelu);       // 11 x 8
         const int c = m.Conv(b, 5, 2, 24, kSame, kRelu6);     // 6 x 4
         const int up = m.Resize(c, 11, 8, false, true);
         const int u = m.Add(m.Conv(b, 1, 1, 24, kSame), up);
         const int up2 = m.Resize(u, 21, 15, true, false);
         return m.Build({m.Add(m.Conv(a, 1, 1, 24, kSame), up2, kRelu)});
       }},
      {"batch_of_two",
       [&] {
         ChainModel m({2, 9, 5, 8});
         int t = m.Conv(m.x(), 3, 2, 0, kSame, kRelu);  // 5 x 3
         t = m.Conv(t, 3, 1, 12, kValid, kRelu6);       // 3 x 1
         t = m.Resize(t, 7, 4, false, false);
         t = m.Conv(t, 5, 1, 0, kSame);
         return m.Build({m.Conv(t, 1, 1, 5, kSame, kRelu)});
       }},
      {"fewer_rows_than_threads",
       [&] {
         ChainModel m({1, 1, 3, 4});
         int t = m.Conv(m.x(), 3, 1, 8, kSame, kRelu);
         t = m.Conv(t, 5, 1, 0, kSame);
         t = m.Resize(t, 3, 5, false, true);
         return m.Build({m.Conv(t, 1, 1, 3, kSame)});
       }},
      // The chain's output and one made inside it both leave the model.
      {"two_outputs",
       [&] {
         ChainModel m({1, 10, 9, 6});
         const int a = m.Conv(m.x(), 3, 2, 16, kSame, kRelu);
         const int b = m.Conv(a, 3, 1, 0, kSame);
         return m.Build({m.Conv(b, 1, 1, 4, kSame), a});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSameAsReference(c.build(), 1e-5f, /*all_delegated=*/true,
                          /*plain=*/true,
                          {{2, true}, {3, true}, {8, true}, {3, false}});
  }
}

// The committed models and the held third-party networks give the same
// outputs (masks, logits) through our kernels as on the reference kernels.
TEST(CpuKernelsTest, HeldModelsMatchTheReference) {
  std::vector<std::string> paths;
  for (const char* name :
       {"velmora.tflite", "velmora_landscape.tflite", "velmora_accurate.tflite",
        "velmora_accurate_landscape.tflite"}) {
    paths.push_back(std::string(VELMORA_SOURCE_DIR) + "/resources/" + name);
  }
  if (SharedDirPresent()) {
    paths.push_back(ThirdPartyPath("deeplabv3.tflite"));
    paths.push_back(ThirdPartyPath("mobilenet_v1_0.25_224_1_default_1.tflite"));
  }
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    auto bytes = ReadFile(path);
    ASSERT_TRUE(bytes.ok()) << bytes.status();
    // The plain loops are slow in unoptimised builds: one network is
    // enough for them.
    ExpectSameAsReference(*bytes, 1e-4f, /*all_delegated=*/false,
                          /*plain=*/path == paths.front());
  }
}

int ProcessThreads() {
  int count = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// A delegate starts only the pools its kernels use: where ours take the
// convolutions, the operators left to XNNPACK run on the calling thread and
// XNNPACK's pool is never made; with XNNPACK alone, ours is not.
TEST(DelegatePoolsTest, StartsOnlyThePoolsItsKernelsUse) {
  auto bytes =
      ReadFile(std::string(VELMORA_SOURCE_DIR) + "/resources/velmora.tflite");
  ASSERT_TRUE(bytes.ok()) << bytes.status();
  // A runtime may start a helper thread of its own with the process's first
  // thread (the thread sanitizer does); one thread started and joined first
  // keeps it out of the counts.
  std::thread([] {}).join();
  struct Case {
    const char* kernels;
    int threads, started;
  };
  for (const Case& c : {Case{nullptr, 4, 3}, Case{"plain", 3, 2},
                        Case{"xnnpack", 4, 3}, Case{nullptr, 1, 0}}) {
    SCOPED_TRACE(std::string(c.kernels ? c.kernels : "auto") + ", " +
                 std::to_string(c.threads) + " threads");
    ScopedKernels kernels(c.kernels);
    const int before = ProcessThreads();
    auto loaded = LoadModel(*bytes, KitOptions(c.threads));
    ASSERT_TRUE(loaded.ok()) << loaded.status();
    ASSERT_TRUE((*loaded)->interpreter->TryInvoke().ok());
    EXPECT_EQ(ProcessThreads() - before, c.started);
  }
}

TEST(KernelIsaTest, EnvironmentChoosesAFormNoBetterThanTheCpu) {
  const KernelIsa best = gpu::DetectedKernelIsa();
  EXPECT_GE(best, KernelIsa::kPlain);
  const KernelIsa automatic =
      best == KernelIsa::kPlain ? KernelIsa::kNone : best;
  struct Case {
    const char* value;
    KernelIsa wanted;
  };
  for (const Case& c :
       {Case{nullptr, automatic}, Case{"auto", automatic},
        Case{"nonsense", automatic}, Case{"xnnpack", KernelIsa::kNone},
        Case{"plain", KernelIsa::kPlain}, Case{"avx2", KernelIsa::kAvx2},
        Case{"avx512", KernelIsa::kAvx512}}) {
    ScopedKernels kernels(c.value);
    EXPECT_EQ(gpu::ConfiguredKernelIsa(), std::min(c.wanted, best))
        << (c.value ? c.value : "unset");
  }
}

// A stand-in operator of one value per row, read through a window like a
// strided convolution's: y[r] = 1 + the sum over its inputs of the rows
// InputRows gives for r alone, each weighted by its position. A row read
// before it was written (NaN until then) spoils every row after it; each
// computation of a row is counted.
class RowWindowOp : public gpu::CpuOp {
 public:
  struct Input {
    int tensor, rows, stride, kernel;
  };
  RowWindowOp(std::vector<Input> in, int output, int rows, int bands)
      : in_(std::move(in)), rows_(rows), bands_(bands), runs_(rows) {
    for (const Input& i : in_) inputs_.push_back(i.tensor);
    output_ = output;
  }

  std::string Describe() const override { return "row window"; }
  void Run(const float* const* inputs, float* output,
           gpu::WorkerPool*) const override {
    RunRows(inputs, output, 0, rows_);
  }
  int OutputRows() const override { return rows_; }
  std::pair<int, int> InputRows(size_t i, int r0, int r1) const override {
    const Input& in = in_[i];
    const int pad = in.kernel / 2;
    return {std::clamp(r0 * in.stride - pad, 0, in.rows),
            std::clamp((r1 - 1) * in.stride - pad + in.kernel, 0, in.rows)};
  }
  void RunRows(const float* const* inputs, float* output, int r0,
               int r1) const override {
    if (on_band) on_band(r0);
    for (int r = r0; r < r1; ++r) {
      float sum = 1;
      for (size_t i = 0; i < in_.size(); ++i) {
        const auto [lo, hi] = InputRows(i, r, r + 1);
        for (int row = lo; row < hi; ++row) {
          sum += inputs[i][row] * float(row - lo + 1) * 0.25f;
        }
      }
      output[r] = sum;
      runs_[r].fetch_add(1, std::memory_order_relaxed);
    }
  }
  int RowBands(int) const override { return bands_; }

  // Each row computed exactly once since the last call.
  bool EachRowOnce() const {
    bool once = true;
    for (auto& r : runs_) once &= r.exchange(0) == 1;
    return once;
  }

  std::function<void(int)> on_band;  // called with r0 before each band

 private:
  std::vector<Input> in_;
  int rows_, bands_;
  mutable std::vector<std::atomic<int>> runs_;
};

// Tensors of one float per row, by tensor index.
struct RowTensors {
  std::map<int, std::vector<float>> memory;
  float* operator()(int t) { return memory.at(t).data(); }
  void Clear(int from) {
    for (auto& [t, v] : memory) {
      if (t >= from) std::fill(v.begin(), v.end(), std::nanf(""));
    }
  }
};

// Operators of different row counts and windows (stride 2, windows of 3 and
// 5, a skip from the chain's input and one inside it), with fewer bands
// than threads, as many, and more than rows would allow: over thousands of
// runs on four threads each row is computed once, after every row it reads.
TEST(OpChainTest, EachBandRunsOnceAfterTheRowsItReads) {
  using In = RowWindowOp::Input;
  std::vector<std::shared_ptr<RowWindowOp>> ops = {
      std::make_shared<RowWindowOp>(std::vector<In>{{0, 41, 2, 3}}, 1, 21, 7),
      std::make_shared<RowWindowOp>(std::vector<In>{{1, 21, 1, 5}}, 2, 21, 4),
      std::make_shared<RowWindowOp>(
          std::vector<In>{{2, 21, 1, 1}, {0, 41, 2, 1}}, 3, 21, 2),
      std::make_shared<RowWindowOp>(std::vector<In>{{3, 21, 2, 3}}, 4, 11, 1),
      std::make_shared<RowWindowOp>(
          std::vector<In>{{4, 11, 1, 3}, {1, 21, 2, 1}}, 5, 11, 40),
      std::make_shared<RowWindowOp>(std::vector<In>{{5, 11, 1, 1}}, 6, 3, 3),
  };
  RowTensors want, got;
  for (int t : {0, 1, 2, 3, 4, 5, 6}) {
    const int rows = t == 0 ? 41 : ops[t - 1]->OutputRows();
    want.memory[t] = RandomValues(rows, t);
    got.memory[t] = want.memory[t];
  }
  for (const auto& op : ops) {
    const float* in[2] = {want(op->inputs()[0]), op->inputs().size() > 1
                                                     ? want(op->inputs()[1])
                                                     : nullptr};
    op->Run(in, want(op->output()), nullptr);
    ASSERT_TRUE(op->EachRowOnce());
  }
  for (int threads : {1, 2, 4}) {
    gpu::WorkerPool pool(threads);
    gpu::OpChain chain({ops.begin(), ops.end()}, threads);
    EXPECT_EQ(chain.bands(3), 1);
    EXPECT_EQ(chain.bands(4), 11);  // no more than rows
    for (int round = 0; round < 2000; ++round) {
      got.Clear(1);
      chain.Run(got, &pool);
      for (size_t k = 0; k < ops.size(); ++k) {
        ASSERT_TRUE(ops[k]->EachRowOnce())
            << threads << " threads, round " << round << ", operator " << k;
      }
      ASSERT_EQ(got.memory, want.memory)
          << threads << " threads, round " << round;
    }
  }
}

// A worker held up inside one band (as by a core taken away) holds up only
// the bands that read it: every other band, its own later ones included,
// is taken by the other threads while it waits; when they have left, the
// held thread runs what is left alone.
TEST(OpChainTest, BandsOfAHeldUpThreadAreTakenByTheOthers) {
  constexpr int kOps = 5, kBands = 8, kRows = 16;
  for (int threads : {2, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    std::vector<std::shared_ptr<RowWindowOp>> ops;
    for (int k = 0; k < kOps; ++k) {
      ops.push_back(std::make_shared<RowWindowOp>(
          std::vector<RowWindowOp::Input>{{k, kRows, 1, 1}}, k + 1, kRows,
          kBands));
    }
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> held{false}, timed_out{false};
    std::atomic<int> others{0};
    int held_op = -1;
    std::atomic<bool> caller_started{false};
    for (int k = 0; k < kOps; ++k) {
      ops[k]->on_band = [&, k](int) {
        if (std::this_thread::get_id() == caller) {
          // The caller's first band waits for a worker to be held, so that
          // it does not run everything before the workers wake.
          if (!caller_started.exchange(true)) {
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!held.load() && std::chrono::steady_clock::now() < until) {
              std::this_thread::yield();
            }
          }
          others.fetch_add(1);
          return;
        }
        bool expected = false;
        if (!held.compare_exchange_strong(expected, true)) {
          others.fetch_add(1);
          return;
        }
        // The bands left to the others: all but this one and those of the
        // same rows after it.
        held_op = k;
        const int free = kOps * kBands - 1 - (kOps - 1 - k);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (others.load() < free) {
          if (std::chrono::steady_clock::now() > deadline) {
            timed_out = true;
            return;
          }
          std::this_thread::yield();
        }
        // Held on while the others find nothing left but what waits for
        // this band, long enough for them to leave the rest to this thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      };
    }
    RowTensors tensors;
    for (int t = 0; t <= kOps; ++t) tensors.memory[t] = RandomValues(kRows, t);
    gpu::WorkerPool pool(threads);
    gpu::OpChain chain({ops.begin(), ops.end()}, threads);
    chain.Run(tensors, &pool);
    EXPECT_TRUE(held.load());
    EXPECT_FALSE(timed_out.load()) << "held in operator " << held_op;
    EXPECT_EQ(others.load() + 1, kOps * kBands);
    for (const auto& op : ops) EXPECT_TRUE(op->EachRowOnce());
  }
}

TEST(WorkerPoolTest, RunsEveryItemExactlyOnce) {
  for (int threads : {1, 2, 4}) {
    gpu::WorkerPool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    for (int count : {0, 1, 2, 7, 100, 1000}) {
      std::vector<std::atomic<int>> hits(count);
      const int rounds = count > 100 ? 200 : 5000;
      for (int round = 0; round < rounds; ++round) {
        pool.Run(count, [&](int i) { hits[i].fetch_add(1); });
      }
      for (int i = 0; i < count; ++i) {
        ASSERT_EQ(hits[i].load(), rounds)
            << threads << " threads, " << count << " items, item " << i;
      }
    }
  }
}

// A worker held up inside one item (as by a core taken away) does not hold
// up the rest of its share: the other threads take it over, and the item
// that waits for all the others can finish.
TEST(WorkerPoolTest, ItemsOfAHeldUpThreadAreTakenByTheOthers) {
  for (int threads : {2, 4}) {
    gpu::WorkerPool pool(threads);
    constexpr int kCount = 40;
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> held{false};
    std::atomic<int> others{0};
    std::atomic<bool> timed_out{false};
    pool.Run(kCount, [&](int) {
      bool expected = false;
      if (std::this_thread::get_id() != caller &&
          held.compare_exchange_strong(expected, true)) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (others.load() < kCount - 1) {
          if (std::chrono::steady_clock::now() > deadline) {
            timed_out = true;
            return;
          }
          std::this_thread::yield();
        }
        return;
      }
      others.fetch_add(1);
    });
    EXPECT_FALSE(timed_out.load()) << threads << " threads";
    // With a worker at hand the caller may have run everything itself
    // before any worker woke; then nothing was held up.
    EXPECT_EQ(others.load() + (held.load() ? 1 : 0), kCount);
  }
}

// Two threads share one pool (as two interpreters share a delegate): the
// items of one Run never overlap those of the other, and none is lost.
TEST(WorkerPoolTest, RunsFromSeveralThreadsAreSerialised) {
  gpu::WorkerPool pool(3);
  std::atomic<int> busy[2] = {0, 0};
  std::atomic<int> overlaps{0}, total{0};
  auto caller = [&](int me) {
    for (int round = 0; round < 200; ++round) {
      pool.Run(5, [&](int) {
        busy[me].fetch_add(1);
        if (busy[1 - me].load() != 0) overlaps.fetch_add(1);
        total.fetch_add(1);
        busy[me].fetch_sub(1);
      });
    }
  };
  std::thread a(caller, 0), b(caller, 1);
  a.join();
  b.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(total.load(), 2 * 200 * 5);
}

}  // namespace
}  // namespace velmora::testing
