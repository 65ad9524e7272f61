// Constant weights behind DEQUANTIZE are expanded when the interpreter is
// built; the arithmetic is defined for every scale and zero point a file can
// hold, the extremes of int64 and float included.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/tflite/test_util.h"
#include "tflite/interpreter.h"
#include "tflite/testing/model_builder.h"

namespace tflite::testing {
namespace {

// input [1, 1] -> FULLY_CONNECTED with the 1x1 weight DEQUANTIZE(q) -> the
// output [1, 1]: the output is the input times the dequantised weight.
std::string OneWeightModel(TensorType type, int64_t stored, float scale,
                           int64_t zero_point) {
  ModelBuilder b;
  const int x = b.AddInput({1, 1});
  TensorDescription q;
  q.shape = {1, 1};
  q.type = type;
  std::string raw;
  // The value is copied as its two bytes in host order. The cast narrows the int64, so the caller
  // must pass a value that fits the type.
  if (type == TensorType::kInt16) {
    const int16_t v = static_cast<int16_t>(stored);
    raw.assign(reinterpret_cast<const char*>(&v), sizeof v);
  } else {
    // One byte serves both int8 and uint8: a stored 255 becomes the byte 0xFF, which reads back as
    // 255 when the tensor type is unsigned.
    raw.push_back(static_cast<char>(stored));
  }
  q.buffer = b.AddBuffer(raw);
  q.has_quantization = true;
  q.quantization.scale = {scale};
  q.quantization.zero_point = {zero_point};
  const int wq = b.AddTensorDescription(q);
  const int w = b.AddTensor({1, 1});
  const int y = b.AddTensor({1, 1});
  // DEQUANTIZE comes first because it writes w, which FULLY_CONNECTED reads as its weight. The -1
  // in the next operator stands for an absent bias.
  b.AddOperator(BuiltinOperator_DEQUANTIZE, {wq}, {w}, {}, 2);
  b.AddOperator(BuiltinOperator_FULLY_CONNECTED, {x, w, -1}, {y},
                FullyConnectedParams{});
  b.SetOutputs({y});
  return b.Build();
}

TEST(DequantizeTest, ExtremeZeroPointsAndScalesGiveDefinedWeights) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr float kHuge = std::numeric_limits<float>::max();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    TensorType type;
    int64_t stored;
    float scale;
    int64_t zero_point;
    // Expected output, equal to the weight because the input is 1. The sums are done in double,
    // since 127 - INT64_MIN = 2^63 + 127 does not fit in int64. With scale 0.5 the float result is
    // 2^62, because 127 is far below the rounding step at that size. The ordinary case is (6 - 2)
    // * 0.25 = 1.
    float weight;
  } cases[] = {
      {"int8, INT64_MIN zero point", TensorType::kInt8, 127, 0.5f, kMin,
       static_cast<float>(0.5 * (127.0 + 9223372036854775808.0))},
      {"int8, INT64_MAX zero point", TensorType::kInt8, 127, 1.0f, kMax,
       static_cast<float>(127.0 - 9223372036854775807.0)},
      {"uint8, INT64_MIN zero point", TensorType::kUInt8, 255, 1.0f, kMin,
       static_cast<float>(255.0 + 9223372036854775808.0)},
      {"int16, INT64_MIN zero point", TensorType::kInt16, 32767, 1.0f, kMin,
       static_cast<float>(32767.0 + 9223372036854775808.0)},
      {"past float's range", TensorType::kInt8, 1, kHuge, kMin, inf},
      {"past float's range below", TensorType::kInt8, 1, -kHuge, kMin, -inf},
      {"ordinary", TensorType::kInt8, 6, 0.25f, 2, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the interpreter, so it is destroyed after the interpreter that was built
    // from its model.
    absl::StatusOr<LoadedModel> loaded =
        LoadModel(OneWeightModel(c.type, c.stored, c.scale, c.zero_point));
    ASSERT_TRUE(loaded.ok()) << loaded.status();
    absl::StatusOr<std::unique_ptr<Interpreter>> interpreter =
        BuildReferenceInterpreter(*loaded->model);
    ASSERT_TRUE(interpreter.ok()) << interpreter.status();
    // Tensor memory has to be allocated before the input can be written.
    ASSERT_EQ((*interpreter)->AllocateTensors(), kTfLiteOk);
    (*interpreter)->typed_input_tensor<float>(0)[0] = 1.0f;
    ASSERT_EQ((*interpreter)->Invoke(), kTfLiteOk);
    // Exact comparison also works for the infinite weights, where a tolerance check would compute
    // inf - inf = NaN.
    EXPECT_EQ((*interpreter)->typed_output_tensor<float>(0)[0], c.weight);
  }
}

// A NaN scale gives NaN weights, not undefined behaviour.
TEST(DequantizeTest, NaNScaleGivesNaN) {
  absl::StatusOr<LoadedModel> loaded = LoadModel(OneWeightModel(
      TensorType::kInt8, 3, std::numeric_limits<float>::quiet_NaN(),
      std::numeric_limits<int64_t>::min()));
  ASSERT_TRUE(loaded.ok()) << loaded.status();
  absl::StatusOr<std::unique_ptr<Interpreter>> interpreter =
      BuildReferenceInterpreter(*loaded->model);
  ASSERT_TRUE(interpreter.ok()) << interpreter.status();
  ASSERT_EQ((*interpreter)->AllocateTensors(), kTfLiteOk);
  (*interpreter)->typed_input_tensor<float>(0)[0] = 1.0f;
  ASSERT_EQ((*interpreter)->Invoke(), kTfLiteOk);
  // NaN is unequal to itself, so an equality check would fail here even on the right result.
  EXPECT_TRUE(std::isnan((*interpreter)->typed_output_tensor<float>(0)[0]));
}

}  // namespace
}  // namespace tflite::testing
