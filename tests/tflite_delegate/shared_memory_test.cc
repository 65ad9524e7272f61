// Shared tensor memory on the delegate path: models that run partly or
// wholly in delegate kernels give the same outputs, bit for bit, as with a
// slot of its own for each tensor, whether the delegate is applied before or
// after the tensors are allocated, and need less interpreter memory.
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/tflite_delegate/delegate_test_util.h"
#include "tflite/testing/model_builder.h"
#include "tflite/testing/skin_tone_model.h"

namespace velmora::testing {
namespace {

using tflite::TensorMemory;

// tanh (reference) -> 3x3 convolution -> relu (one delegate kernel, which
// XNNPACK may fuse into one operator reading the kernel's input while it
// writes its output) -> tanh (reference) -> add of both tanh results. The
// kernel's input dies inside the kernel and its output is born there:
// they must not share memory.
std::string MixedPlanModel() {
  tflite::testing::ModelBuilder b;
  const int x = b.AddInput({1, 12, 10, 3});
  const int t = b.AddTensor({1, 12, 10, 3});
  const int c = b.AddTensor({1, 12, 10, 3});
  const int r = b.AddTensor({1, 12, 10, 3});
  const int u = b.AddTensor({1, 12, 10, 3});
  const int y = b.AddTensor({1, 12, 10, 3});
  const int w = b.AddConstant({3, 3, 3, 3}, RandomValues(81, 3));
  const int bias = b.AddConstant({3}, {0.1f, -0.2f, 0.3f});
  b.AddOperator(tflite::BuiltinOperator_TANH, {x}, {t});
  b.AddOperator(tflite::BuiltinOperator_CONV_2D, {t, w, bias}, {c},
                tflite::Conv2DParams{});
  b.AddOperator(tflite::BuiltinOperator_RELU, {c}, {r});
  b.AddOperator(tflite::BuiltinOperator_TANH, {r}, {u});
  b.AddOperator(tflite::BuiltinOperator_ADD, {u, x}, {y},
                tflite::ArithmeticParams{});
  b.SetOutputs({y});
  return b.Build();
}

struct Result {
  std::vector<std::vector<float>> outputs;
  size_t memory_bytes = 0;
  size_t kernels = 0;
};

// Runs `model` with the delegate (one thread, so the arithmetic is the same
// in every run) applied before or after allocation, on seeded inputs.
Result RunModel(const std::string& model, TensorMemory layout, bool after) {
  Result result;
  absl::StatusOr<std::unique_ptr<LoadedModel>> m =
      after ? LoadModel(model, std::nullopt, layout)
            : LoadModel(model, KitOptions(1), layout);
  EXPECT_TRUE(m.ok()) << m.status();
  if (!m.ok()) return result;
  if (after) {
    const TFLGpuDelegateOptions options = KitOptions(1);
    (*m)->delegate = TFLGpuDelegateCreate(&options);
    const absl::Status s =
        (*m)->interpreter->TryModifyGraphWithDelegate((*m)->delegate);
    EXPECT_TRUE(s.ok()) << s;
  }
  tflite::Interpreter& interpreter = *(*m)->interpreter;
  for (size_t i = 0; i < interpreter.inputs().size(); ++i) {
    const size_t n = interpreter.input_tensor(i)->bytes / sizeof(float);
    (*m)->SetInput(static_cast<int>(i),
                   RandomValues(n, 17 + static_cast<unsigned>(i)));
  }
  for (int pass = 0; pass < 2; ++pass) {
    const absl::Status s = interpreter.TryInvoke();
    EXPECT_TRUE(s.ok()) << s;
    if (!s.ok()) return result;
  }
  for (size_t o = 0; o < interpreter.outputs().size(); ++o) {
    result.outputs.push_back((*m)->Output(static_cast<int>(o)));
  }
  result.memory_bytes = interpreter.tensor_memory_bytes();
  result.kernels = interpreter.delegate_kernel_count();
  return result;
}

void ExpectSame(const Result& a, const Result& b) {
  ASSERT_EQ(a.outputs.size(), b.outputs.size());
  for (size_t o = 0; o < a.outputs.size(); ++o) {
    ASSERT_EQ(a.outputs[o].size(), b.outputs[o].size());
    EXPECT_EQ(std::memcmp(a.outputs[o].data(), b.outputs[o].data(),
                          a.outputs[o].size() * sizeof(float)),
              0)
        << "output " << o;
  }
}

struct NamedModel {
  std::string name;
  std::string bytes;
};

std::vector<NamedModel> Models() {
  std::vector<NamedModel> models = {
      {"mixed plan", MixedPlanModel()},
      {"skin tone 256x256", tflite::testing::BuildSkinToneModel(256, 256)},
      {"skin tone 256x144", tflite::testing::BuildSkinToneModel(256, 144)}};
  if (SharedDirPresent()) {
    for (const char* file :
         {"deeplabv3.tflite", "mobilenet_v1_0.25_224_1_default_1.tflite"}) {
      absl::StatusOr<std::string> bytes = ReadFile(ThirdPartyPath(file));
      EXPECT_TRUE(bytes.ok()) << bytes.status();
      if (bytes.ok()) models.push_back({file, *std::move(bytes)});
    }
  }
  return models;
}

TEST(SharedMemoryDelegateTest, OutputsMatchSeparateSlotsBeforeAndAfter) {
  for (const NamedModel& model : Models()) {
    SCOPED_TRACE(model.name);
    const Result separate =
        RunModel(model.bytes, TensorMemory::kSeparate, false);
    ASSERT_GT(separate.kernels, 0u);
    for (bool after : {false, true}) {
      SCOPED_TRACE(after ? "delegate applied after allocation"
                         : "delegate applied before allocation");
      const Result shared = RunModel(model.bytes, TensorMemory::kShared, after);
      EXPECT_EQ(shared.kernels, separate.kernels);
      ExpectSame(shared, separate);
      EXPECT_LT(shared.memory_bytes, separate.memory_bytes);
    }
  }
}

}  // namespace
}  // namespace velmora::testing
