// The third-party TFLite files (written by TensorFlow's tooling, not by this
// project) load, show the inputs, outputs and operators their README lists,
// and give their expected results on the reference kernels.
#include <cmath>
#include <map>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "tests/tflite/test_util.h"
#include "tflite/builtin_ops.h"
#include "tflite/file_format.h"
#include "tflite/schema/schema_generated.h"

namespace tflite::testing {
namespace {

// One expected graph input or output, matched by its position in the list; the index is the
// tensor's number inside the model.
struct TensorExpectation {
  int index;  // -1 when the README does not give it
  std::string name;
  std::vector<int> shape;
};

// What one file must show. The operator counts describe the file as stored, while prepared_ops
// describes the graph after the interpreter has been built, so the two can differ.
struct ModelExpectation {
  std::string file;
  std::vector<TensorExpectation> inputs;
  std::vector<TensorExpectation> outputs;
  // "NAME vVERSION" -> count, over the file's operator list.
  std::map<std::string, int> ops;
  // Operators left to run after float16 DEQUANTIZE folding.
  int prepared_ops;
};

// The table is built on the first call and never deleted, so no destructor runs for it at exit.
const std::vector<ModelExpectation>& Expectations() {
  static const auto* kModels = new std::vector<ModelExpectation>{
      {"add.bin",
       {{1, "input", {1, 8, 8, 3}}},
       {{2, "output", {1, 8, 8, 3}}},
       {{"ADD v1", 2}},
       2},
      {"multi_add.bin",
       {{0, "a", {1, 8, 8, 3}},
        {1, "b", {1, 8, 8, 3}},
        {2, "c", {1, 8, 8, 3}},
        {3, "d", {1, 8, 8, 3}}},
       {{5, "x", {1, 8, 8, 3}}, {6, "y", {1, 8, 8, 3}}},
       {{"ADD v1", 3}},
       3},
      {"test_model_redux_precision.bin",
       {{-1, "input", {1, 5, 5, 3}}},
       {{-1, "output", {1, 5, 5, 16}}},
       {{"DEQUANTIZE v2", 2}, {"CONV_2D v1", 1}},
       1},
      {"hello_world_float.tflite",
       {{0, "serving_default_dense_input:0", {1, 1}}},
       {{9, "StatefulPartitionedCall:0", {1, 1}}},
       {{"FULLY_CONNECTED v1", 3}},
       3},
      {"mobilenet_v1_0.25_224_1_default_1.tflite",
       {{87, "input", {1, 224, 224, 3}}},
       {{86, "MobilenetV1/Predictions/Reshape_1", {1, 1001}}},
       {{"CONV_2D v1", 15},
        {"DEPTHWISE_CONV_2D v1", 13},
        {"AVERAGE_POOL_2D v1", 1},
        {"SQUEEZE v1", 1},
        {"SOFTMAX v1", 1}},
       31},
      {"deeplabv3.tflite",
       {{183, "sub_7", {1, 257, 257, 3}}},
       {{168, "ResizeBilinear_3", {1, 257, 257, 21}}},
       {{"CONV_2D v1", 38},
        {"DEPTHWISE_CONV_2D v1", 7},
        {"DEPTHWISE_CONV_2D v2", 10},
        {"ADD v1", 10},
        {"AVERAGE_POOL_2D v1", 1},
        {"RESIZE_BILINEAR v1", 3},
        {"CONCATENATION v1", 1}},
       70},
  };
  return *kModels;
}

// Each test goes through Load and then Build. Both report problems as non-fatal failures and
// return something empty, so a test must check the result for null before using it.
class ThirdPartyModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ThirdPartyDir();
    // A skip raised in SetUp also keeps the test body from running, so the bodies can rely on dir_
    // being set.
    if (dir_.empty()) {
      GTEST_SKIP() << "no third-party models: " << VELMORA_SHARED_DIR
                   << "/models/thirdparty is absent";
    }
  }

  // ASSERT macros need a function returning void, so this helper uses EXPECT and returns an empty
  // LoadedModel on failure. Build then turns that into a null interpreter.
  LoadedModel Load(const std::string& file) {
    std::string bytes = ReadFile(dir_ + "/" + file);
    EXPECT_FALSE(bytes.empty()) << file;
    absl::StatusOr<LoadedModel> loaded = LoadModel(std::move(bytes));
    EXPECT_TRUE(loaded.ok()) << file << ": " << loaded.status();
    return loaded.ok() ? *std::move(loaded) : LoadedModel{};
  }

  // Tensors are already allocated when this returns, so callers can fill inputs at once. The
  // LoadedModel is only borrowed, and the tests keep it in scope for as long as the interpreter.
  std::unique_ptr<Interpreter> Build(const LoadedModel& loaded) {
    if (!loaded.model) return nullptr;
    absl::StatusOr<std::unique_ptr<Interpreter>> interpreter =
        BuildReferenceInterpreter(*loaded.model);
    EXPECT_TRUE(interpreter.ok()) << interpreter.status();
    if (!interpreter.ok()) return nullptr;
    EXPECT_EQ((*interpreter)->AllocateTensors(), kTfLiteOk);
    return *std::move(interpreter);
  }

  std::string dir_;
};

std::vector<int> ShapeOf(const TfLiteTensor* t) {
  return std::vector<int>(t->dims->data, t->dims->data + t->dims->size);
}

// Assumes a float32 tensor: the element count comes from the byte size, so 768 bytes make 192
// values.
void Fill(TfLiteTensor* t, float value) {
  std::fill(t->data.f, t->data.f + t->bytes / sizeof(float), value);
}

TEST_F(ThirdPartyModelTest, LoadsWithTheListedInputsOutputsAndOperators) {
  for (const ModelExpectation& e : Expectations()) {
    SCOPED_TRACE(e.file);
    LoadedModel loaded = Load(e.file);
    ASSERT_NE(loaded.model, nullptr);

    // Counted from the file's own operator list, before any folding. Comparing whole maps also
    // catches an operator that the table does not mention.
    std::map<std::string, int> ops;
    const schema::Model& m = *loaded.model->GetModel();
    ASSERT_EQ(m.subgraphs()->size(), 1u);
    for (const schema::Operator* op : *m.subgraphs()->Get(0)->operators()) {
      // An operator holds only an index into the shared operator_codes table, where its code and
      // version are stored; several operators can point at one entry.
      const schema::OperatorCode* code =
          m.operator_codes()->Get(op->opcode_index());
      ++ops[BuiltinOperatorName(file::EffectiveCode(*code)) + " v" +
            std::to_string(code->version())];
    }
    EXPECT_EQ(ops, e.ops);

    std::unique_ptr<Interpreter> interpreter = Build(loaded);
    ASSERT_NE(interpreter, nullptr);
    // For test_model_redux_precision.bin the file lists three operators, but the two DEQUANTIZE
    // are folded away and only CONV_2D is left to run.
    EXPECT_EQ(static_cast<int>(interpreter->graph().operators.size()),
              e.prepared_ops);
    ASSERT_EQ(interpreter->inputs().size(), e.inputs.size());
    for (size_t i = 0; i < e.inputs.size(); ++i) {
      // The index check is skipped for -1; name and shape are compared either way.
      if (e.inputs[i].index >= 0) {
        EXPECT_EQ(interpreter->inputs()[i], e.inputs[i].index);
      }
      EXPECT_STREQ(interpreter->GetInputName(i), e.inputs[i].name.c_str());
      EXPECT_EQ(ShapeOf(interpreter->input_tensor(i)), e.inputs[i].shape);
      EXPECT_EQ(interpreter->input_tensor(i)->type, kTfLiteFloat32);
    }
    ASSERT_EQ(interpreter->outputs().size(), e.outputs.size());
    for (size_t i = 0; i < e.outputs.size(); ++i) {
      if (e.outputs[i].index >= 0) {
        EXPECT_EQ(interpreter->outputs()[i], e.outputs[i].index);
      }
      EXPECT_STREQ(interpreter->GetOutputName(i), e.outputs[i].name.c_str());
      EXPECT_EQ(ShapeOf(interpreter->output_tensor(i)), e.outputs[i].shape);
    }
  }
}

// The expected value repeats the additions in the model's order, because 3 * x could round
// differently from (x + x) + x.
TEST_F(ThirdPartyModelTest, AddTriplesItsInputExactly) {
  LoadedModel loaded = Load("add.bin");
  std::unique_ptr<Interpreter> interpreter = Build(loaded);
  ASSERT_NE(interpreter, nullptr);
  float* in = interpreter->typed_input_tensor<float>(0);
  ASSERT_NE(in, nullptr);
  const int n = 8 * 8 * 3;
  // The 192 inputs run from about -33.3 through zero at i = 90 to about 37.4. Most are not exact
  // in binary, so the rounding of each addition matters.
  for (int i = 0; i < n; ++i) in[i] = 0.37f * static_cast<float>(i - 90);
  ASSERT_EQ(interpreter->Invoke(), kTfLiteOk);
  const float* out = interpreter->typed_output_tensor<float>(0);
  for (int i = 0; i < n; ++i) {
    // (x + x) + x, exactly as float arithmetic rounds it.
    EXPECT_EQ(out[i], (in[i] + in[i]) + in[i]) << i;
  }
}

TEST_F(ThirdPartyModelTest, MultiAddGivesSixAndNine) {
  LoadedModel loaded = Load("multi_add.bin");
  std::unique_ptr<Interpreter> interpreter = Build(loaded);
  ASSERT_NE(interpreter, nullptr);
  for (int i = 0; i < 4; ++i) {
    // Inputs a to d hold 1, 2, 3 and 4. The expected results match 1 + 2 + 3 = 6 for x and 2 + 3 +
    // 4 = 9 for y.
    Fill(interpreter->input_tensor(i), static_cast<float>(i + 1));
  }
  ASSERT_EQ(interpreter->Invoke(), kTfLiteOk);
  for (int o = 0; o < 2; ++o) {
    const TfLiteTensor* t = interpreter->output_tensor(o);
    for (size_t i = 0; i < t->bytes / sizeof(float); ++i) {
      // ASSERT stops at the first wrong element, so a broken kernel does not print a failure for
      // all 192 values.
      ASSERT_EQ(t->data.f[i], o == 0 ? 6.0f : 9.0f) << "output " << o;
    }
  }
}

TEST_F(ThirdPartyModelTest, Float16WeightsGiveTheKnownSum) {
  LoadedModel loaded = Load("test_model_redux_precision.bin");
  std::unique_ptr<Interpreter> interpreter = Build(loaded);
  ASSERT_NE(interpreter, nullptr);
  // The folded DEQUANTIZE outputs are float32 constants: all-ones filter,
  // zero bias.
  const ModelGraph& graph = interpreter->graph();
  // With a single operator left, operators[0] must be the convolution, and its inputs[1] is the
  // filter.
  ASSERT_EQ(graph.operators.size(), 1u);
  const GraphTensor& filter = graph.tensors[graph.operators[0].inputs[1]];
  ASSERT_TRUE(filter.is_constant);
  // The order is output channels, height, width, input channels. An all-ones filter therefore adds
  // up 3 x 3 x 3 = 27 input values wherever the window lies fully inside the image.
  EXPECT_EQ(filter.shape, (std::vector<int>{16, 3, 3, 3}));
  for (float v : filter.floats()) ASSERT_EQ(v, 1.0f);

  Fill(interpreter->input_tensor(0), 1.0f);
  ASSERT_EQ(interpreter->Invoke(), kTfLiteOk);
  const TfLiteTensor* out = interpreter->output_tensor(0);
  const float* o = out->data.f;
  double sum = 0;
  for (size_t i = 0; i < out->bytes / sizeof(float); ++i) sum += o[i];
  // In each output channel, 9 interior pixels give 243, 12 edge pixels 216 and 4 corners 48,
  // together 507. Sixteen channels make 8112, which a double sums without rounding.
  EXPECT_EQ(sum, 8112.0);
  // Interior 27, edge 18, corner 12 (SAME padding, 3x3 window).
  EXPECT_EQ(o[(2 * 5 + 2) * 16], 27.0f);
  // The flat index is (y * 5 + x) * 16 + channel, so this reads the middle of the top row in
  // channel 5. The next check reads the very last element, 399.
  EXPECT_EQ(o[(0 * 5 + 2) * 16 + 5], 18.0f);
  EXPECT_EQ(o[(4 * 5 + 4) * 16 + 15], 12.0f);
}

TEST_F(ThirdPartyModelTest, SineModelFollowsTheSine) {
  LoadedModel loaded = Load("hello_world_float.tflite");
  std::unique_ptr<Interpreter> interpreter = Build(loaded);
  ASSERT_NE(interpreter, nullptr);
  const std::vector<std::pair<float, float>> cases = {
      {0.0f, 0.02641f}, {1.0f, 0.86304f}, {3.0f, 0.12765f}, {5.0f, -0.95652f}};
  // One interpreter serves all four inputs, so the test also shows that repeated Invoke calls
  // follow the new input.
  for (const auto& [x, reference] : cases) {
    *interpreter->typed_input_tensor<float>(0) = x;
    ASSERT_EQ(interpreter->Invoke(), kTfLiteOk);
    const float y = *interpreter->typed_output_tensor<float>(0);
    // Two checks with different aims: the wide bound shows that the model approximates the sine,
    // the narrow one that the kernels reproduce its known output. At x = 0 the model gives 0.02641
    // where the sine is 0, so the narrow bound could not be used against the sine.
    EXPECT_NEAR(y, std::sin(x), 0.05f) << "x = " << x;
    EXPECT_NEAR(y, reference, 1e-4f) << "x = " << x;
  }
}

}  // namespace
}  // namespace tflite::testing
