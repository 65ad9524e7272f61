// Creating, configuring and applying the delegate: options and their
// validation, application before or after tensor allocation, a model the
// delegate takes nothing from, results no one reads, pooling windows larger
// than the image, and one delegate serving two interpreters that invoke at
// the same time from different threads.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "tests/tflite_delegate/delegate_test_util.h"
#include "tflite/custom_ops.h"
#include "tflite/interpreter_builder.h"
#include "tflite/kernels/register.h"
#include "tflite/testing/model_builder.h"

namespace velmora::testing {
namespace {

using tflite::testing::ModelBuilder;

// x [1,8,8,3] -> CONV_2D 3x3 -> TANH -> CONV_2D 1x1 -> y [1,8,8,2]: two
// delegate kernels around one reference operator.
std::string SplitModel() {
  ModelBuilder b;
  const int x = b.AddInput({1, 8, 8, 3});
  const int a = b.AddTensor({1, 8, 8, 4});
  const int t = b.AddTensor({1, 8, 8, 4});
  const int y = b.AddTensor({1, 8, 8, 2});
  tflite::Conv2DParams conv;
  b.AddOperator(tflite::BuiltinOperator_CONV_2D,
                {x, b.AddConstant({4, 3, 3, 3}, RandomValues(108, 1)),
                 b.AddConstant({4}, RandomValues(4, 2))},
                {a}, conv);
  b.AddOperator(tflite::BuiltinOperator_TANH, {a}, {t});
  b.AddOperator(tflite::BuiltinOperator_CONV_2D,
                {t, b.AddConstant({2, 1, 1, 4}, RandomValues(8, 3)),
                 b.AddConstant({2}, RandomValues(2, 4))},
                {y}, conv);
  b.SetOutputs({y});
  return b.Build();
}

std::vector<float> InvokeOn(LoadedModel& m, const std::vector<float>& input) {
  m.SetInput(0, input);
  EXPECT_TRUE(m.interpreter->TryInvoke().ok());
  return m.Output(0);
}

void ExpectNear(const std::vector<float>& got, const std::vector<float>& want,
                float tolerance) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], tolerance) << "element " << i;
  }
}

TEST(DelegateOptionsTest, DefaultsAndRefusals) {
  const TFLGpuDelegateOptions d = TFLGpuDelegateOptionsDefault();
  EXPECT_FALSE(d.allow_precision_loss);
  EXPECT_EQ(d.wait_type, TFLGpuDelegateWaitTypePassive);
  EXPECT_TRUE(d.enable_quantization);
  EXPECT_EQ(d.num_threads, 0);

  TfLiteDelegate* with_defaults = TFLGpuDelegateCreate(nullptr);
  EXPECT_NE(with_defaults, nullptr);
  TFLGpuDelegateDelete(with_defaults);
  TFLGpuDelegateDelete(nullptr);

  TFLGpuDelegateOptions bad_threads = d;
  bad_threads.num_threads = -1;
  EXPECT_EQ(TFLGpuDelegateCreate(&bad_threads), nullptr);
  TFLGpuDelegateOptions bad_wait = d;
  bad_wait.wait_type = static_cast<TFLGpuDelegateWaitType>(7);
  EXPECT_EQ(TFLGpuDelegateCreate(&bad_wait), nullptr);
}

// Every combination of options computes the same model.
TEST(DelegateOptionsTest, EveryOptionSetGivesTheReferenceResult) {
  const std::string model = SplitModel();
  const std::vector<float> input = RandomValues(8 * 8 * 3, 5);
  auto reference = LoadModel(model, std::nullopt);
  ASSERT_TRUE(reference.ok()) << reference.status();
  const std::vector<float> want = InvokeOn(**reference, input);
  for (TFLGpuDelegateWaitType wait :
       {TFLGpuDelegateWaitTypePassive, TFLGpuDelegateWaitTypeActive,
        TFLGpuDelegateWaitTypeDoNotWait, TFLGpuDelegateWaitTypeAggressive}) {
    for (bool precision_loss : {false, true}) {
      for (int threads : {0, 1, 2}) {
        TFLGpuDelegateOptions o = TFLGpuDelegateOptionsDefault();
        o.wait_type = wait;
        o.allow_precision_loss = precision_loss;
        o.num_threads = threads;
        auto m = LoadModel(model, o);
        ASSERT_TRUE(m.ok()) << m.status();
        EXPECT_EQ((*m)->interpreter->delegate_kernel_count(), 2u);
        // Half-precision arithmetic, where the CPU has it, stays within
        // this bound on outputs of this size.
        ExpectNear(InvokeOn(**m, input), want, precision_loss ? 1e-2f : 1e-5f);
      }
    }
  }
}

// Applied after AllocateTensors, the kernels bind to the existing memory;
// allocating again afterwards rebinds them.
TEST(DelegateApplicationTest, AfterAllocationAndReallocation) {
  const std::string model = SplitModel();
  const std::vector<float> input = RandomValues(8 * 8 * 3, 6);
  auto reference = LoadModel(model, std::nullopt);
  ASSERT_TRUE(reference.ok());
  const std::vector<float> want = InvokeOn(**reference, input);

  auto m = LoadModel(model, std::nullopt);  // allocated, no delegate yet
  ASSERT_TRUE(m.ok());
  // The default thread count follows the interpreter's.
  (*m)->interpreter->SetNumThreads(2);
  (*m)->delegate = TFLGpuDelegateCreate(nullptr);
  ASSERT_TRUE(
      (*m)->interpreter->TryModifyGraphWithDelegate((*m)->delegate).ok());
  EXPECT_EQ((*m)->interpreter->delegate_kernel_count(), 2u);
  ExpectNear(InvokeOn(**m, input), want, 1e-5f);
  ASSERT_TRUE((*m)->interpreter->TryAllocateTensors().ok());
  ExpectNear(InvokeOn(**m, input), want, 1e-5f);
}

// A model of operators XNNPACK lacks runs entirely on the reference path.
TEST(DelegateApplicationTest, ModelWithNothingToTake) {
  ModelBuilder b;
  const int x = b.AddInput({2, 5});
  const int y = b.AddTensor({2, 5});
  b.AddOperator(tflite::BuiltinOperator_TANH, {x}, {y});
  b.SetOutputs({y});
  auto m = LoadModel(b.Build(), KitOptions(2));
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_EQ((*m)->interpreter->delegate_kernel_count(), 0u);
  const std::vector<float> input = RandomValues(10, 7);
  const std::vector<float> got = InvokeOn(**m, input);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], std::tanh(input[i]), 1e-6f);
  }
}

// An operator whose result no one reads (no later operator, not a graph
// output), beside the one that makes the output: the delegate still runs it
// somewhere harmless, and the output is right.
TEST(DelegateApplicationTest, ResultsNoOneReadsStillRun) {
  struct Case {
    const char* name;
    tflite::BuiltinOperator op;
    bool binary;
  };
  const Case cases[] = {
      {"ADD", tflite::BuiltinOperator_ADD, true},
      {"MUL", tflite::BuiltinOperator_MUL, true},
      {"DIV", tflite::BuiltinOperator_DIV, true},
      {"MAX_POOL_2D", tflite::BuiltinOperator_MAX_POOL_2D, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    const int x = b.AddInput({1, 2, 3, 1});
    const int dead = b.AddTensor({1, 2, 3, 1});
    const int y = b.AddTensor({1, 2, 3, 1});
    if (c.binary) {
      b.AddOperator(c.op, {x, b.AddConstant({1}, {2.0f})}, {dead},
                    tflite::ArithmeticParams{});
    } else {
      b.AddOperator(c.op, {x}, {dead},
                    tflite::Pool2DParams{tflite::Padding::kSame, 1, 1, 1, 1,
                                         tflite::Activation::kNone});
    }
    b.AddOperator(tflite::BuiltinOperator_RELU, {x}, {y});
    b.SetOutputs({y});
    auto m = LoadModel(b.Build(), KitOptions(1));
    ASSERT_TRUE(m.ok()) << m.status();
    EXPECT_EQ((*m)->interpreter->delegate_kernel_count(), 1u);
    const std::vector<float> input = {-1, 2, -3, 4, -5, 6};
    ExpectNear(InvokeOn(**m, input), {0, 2, 0, 4, 0, 6}, 0.0f);
  }
}

// Pooling windows far larger than the image (as a damaged file can ask
// for) stay on the reference kernel, which clips them to the image: every
// window here covers the whole 3x3 image.
TEST(DelegateApplicationTest, HugePoolingWindowsStayOnTheReferenceKernel) {
  const std::vector<float> input = {1, -2, 3, 4, 5, -6, 7, 8, 0};
  struct Case {
    const char* name;
    tflite::BuiltinOperator op;
    float expected;
  };
  const Case cases[] = {
      {"AVERAGE_POOL_2D", tflite::BuiltinOperator_AVERAGE_POOL_2D, 20.0f / 9},
      {"MAX_POOL_2D", tflite::BuiltinOperator_MAX_POOL_2D, 8.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    const int x = b.AddInput({1, 3, 3, 1});
    const int y = b.AddTensor({1, 2, 2, 1});
    b.AddOperator(c.op, {x}, {y},
                  tflite::Pool2DParams{tflite::Padding::kSame, 2, 2, 1 << 20,
                                       1 << 20, tflite::Activation::kNone});
    b.SetOutputs({y});
    auto m = LoadModel(b.Build(), KitOptions(1));
    ASSERT_TRUE(m.ok()) << m.status();
    EXPECT_EQ((*m)->interpreter->delegate_kernel_count(), 0u);
    ExpectNear(InvokeOn(**m, input), std::vector<float>(4, c.expected), 1e-6f);
  }
}

// One delegate (one thread pool) applied to two interpreters that invoke
// concurrently: each keeps computing its own inputs correctly.
TEST(DelegateConcurrencyTest, TwoInterpretersShareOneDelegate) {
  const std::string model = SplitModel();
  auto flat = tflite::FlatBufferModel::VerifyAndBuildFromBuffer(model.data(),
                                                                model.size());
  ASSERT_TRUE(flat.ok());
  tflite::ops::builtin::BuiltinOpResolver resolver;
  tflite::AddGpuOnlyCustomOps(&resolver);
  const TFLGpuDelegateOptions options = KitOptions(3);
  TfLiteDelegate* delegate = TFLGpuDelegateCreate(&options);
  std::vector<std::unique_ptr<tflite::Interpreter>> interpreters;
  std::vector<std::vector<float>> inputs, wants;
  auto reference = LoadModel(model, std::nullopt);
  ASSERT_TRUE(reference.ok());
  for (unsigned i = 0; i < 2; ++i) {
    auto interpreter = tflite::InterpreterBuilder(**flat, resolver).Build();
    ASSERT_TRUE(interpreter.ok());
    ASSERT_TRUE((*interpreter)->TryModifyGraphWithDelegate(delegate).ok());
    ASSERT_TRUE((*interpreter)->TryAllocateTensors().ok());
    interpreters.push_back(*std::move(interpreter));
    inputs.push_back(RandomValues(8 * 8 * 3, 10 + i));
    wants.push_back(InvokeOn(**reference, inputs.back()));
  }
  std::vector<int> mismatches(2, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      tflite::Interpreter& it = *interpreters[i];
      for (int round = 0; round < 25; ++round) {
        std::copy(inputs[i].begin(), inputs[i].end(),
                  it.typed_input_tensor<float>(0));
        if (!it.TryInvoke().ok()) {
          ++mismatches[i];
          continue;
        }
        const float* out = it.typed_output_tensor<float>(0);
        for (size_t k = 0; k < wants[i].size(); ++k) {
          if (std::fabs(out[k] - wants[i][k]) > 1e-5f) {
            ++mismatches[i];
            break;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>({0, 0}));
  interpreters.clear();
  TFLGpuDelegateDelete(delegate);
}

}  // namespace
}  // namespace velmora::testing
