// The delegate's own CPU kernels, in every form this CPU runs (plain, AVX2,
// AVX-512), against the reference kernels: single convolutions over odd
// sizes, channel counts that are no multiple of the vector width, strides,
// paddings and activations; the residual ADD folded into a 1x1 convolution
// only where that is sound; whole held models; and the thread pool that
// runs them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/tflite_delegate/delegate_test_util.h"
#include "tflite/delegates/gpu/cpu_ops.h"
#include "tflite/delegates/gpu/kernel_isa.h"
#include "tflite/delegates/gpu/worker_pool.h"
#include "tflite/testing/model_builder.h"

namespace velmora::testing {
namespace {

using namespace tflite;  // NOLINT: operator codes and options read better.
using tflite::gpu::KernelIsa;
using tflite::testing::ModelBuilder;

// Sets VELMORA_CPU_KERNELS for the scope, then restores it.
class ScopedKernels {
 public:
  explicit ScopedKernels(const char* value) {
    if (const char* old = std::getenv(kName)) old_ = old, had_ = true;
    if (value != nullptr) {
      setenv(kName, value, 1);
    } else {
      unsetenv(kName);
    }
  }
  ~ScopedKernels() {
    if (had_) {
      setenv(kName, old_.c_str(), 1);
    } else {
      unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "VELMORA_CPU_KERNELS";
  std::string old_;
  bool had_ = false;
};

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
                           bool all_delegated = true, bool plain = true) {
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
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::string(gpu::KernelIsaName(isa)) + ", " +
                   std::to_string(threads) + " threads");
      ScopedKernels kernels(gpu::KernelIsaName(isa));
      auto delegated = LoadModel(model, KitOptions(threads));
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
      EXPECT_EQ(gpu::PlanCpuOp(graph, graph.operators[0], isa) != nullptr,
                c.ours)
          << gpu::KernelIsaName(isa);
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
    ExpectSameAsReference(b.Build());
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

TEST(WorkerPoolTest, RunsEveryItemExactlyOnce) {
  for (int threads : {1, 2, 4}) {
    gpu::WorkerPool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    for (int count : {0, 1, 2, 7, 100, 1000}) {
      std::vector<std::atomic<int>> hits(count);
      for (int round = 0; round < 20; ++round) {
        pool.Run(count, [&](int i) { hits[i].fetch_add(1); });
      }
      for (int i = 0; i < count; ++i) {
        ASSERT_EQ(hits[i].load(), 20)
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
