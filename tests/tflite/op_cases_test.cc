// Runs the hand-computed operator table on the reference kernels. Cases that
// use a GPU-only custom operator must be accepted by the interpreter and
// refused, naming the operator, when invoked on the reference path.
#include "tests/tflite/op_cases.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/tflite/test_util.h"

namespace tflite::testing {
namespace {

using ::testing::HasSubstr;

// The parameter is an index into OpCases() and not the case itself, so each test body looks its
// row up and reads it in place.
class OpCaseTest : public ::testing::TestWithParam<size_t> {};

TEST_P(OpCaseTest, ReferenceKernelsGiveTheHandComputedValues) {
  const OpCase& c = OpCases()[GetParam()];
  SCOPED_TRACE(c.name);
  absl::StatusOr<LoadedModel> loaded = LoadModel(c.model);
  ASSERT_TRUE(loaded.ok()) << loaded.status();
  absl::StatusOr<std::unique_ptr<Interpreter>> built =
      BuildReferenceInterpreter(*loaded->model);
  ASSERT_TRUE(built.ok()) << built.status();
  Interpreter& interpreter = **built;
  ASSERT_TRUE(interpreter.TryAllocateTensors().ok());
  ASSERT_EQ(interpreter.inputs().size(), c.inputs.size());
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    TfLiteTensor* t = interpreter.input_tensor(i);
    // The byte count must match before the copy below. A row with too many values would otherwise
    // write past the end of the tensor.
    ASSERT_EQ(t->bytes, c.inputs[i].size() * sizeof(float));
    std::copy(c.inputs[i].begin(), c.inputs[i].end(), t->data.f);
  }
  const absl::Status invoked = interpreter.TryInvoke();
  if (c.gpu_only) {
    EXPECT_FALSE(invoked.ok());
    EXPECT_THAT(std::string(invoked.message()), HasSubstr("no CPU"));
    // The name is read from operators[0], so a gpu_only row must have its custom operator as the
    // first one in the prepared graph.
    const std::string& custom = interpreter.graph().operators[0].custom_name;
    EXPECT_THAT(std::string(invoked.message()), HasSubstr(custom));
    return;
  }
  ASSERT_TRUE(invoked.ok()) << invoked;
  ASSERT_EQ(interpreter.outputs().size(), c.outputs.size());
  for (size_t o = 0; o < c.outputs.size(); ++o) {
    const TfLiteTensor* t = interpreter.output_tensor(o);
    EXPECT_EQ(std::vector<int>(t->dims->data, t->dims->data + t->dims->size),
              c.output_shapes[o]);
    ASSERT_EQ(t->bytes, c.outputs[o].size() * sizeof(float));
    for (size_t i = 0; i < c.outputs[o].size(); ++i) {
      // A zero tolerance demands equal floats, so those rows need expected values that float
      // arithmetic reproduces exactly.
      if (c.tolerance == 0.0f) {
        EXPECT_EQ(t->data.f[i], c.outputs[o][i])
            << "output " << o << "[" << i << "]";
      } else {
        EXPECT_NEAR(t->data.f[i], c.outputs[o][i], c.tolerance)
            << "output " << o << "[" << i << "]";
      }
    }
  }
}

// GoogleTest accepts only letters, digits and underscores in parameter names, so other characters
// become underscores: "a-b 2" turns into "a_b_2". Names must still differ after this replacement,
// because duplicate test names are rejected.
std::string CaseName(const ::testing::TestParamInfo<size_t>& info) {
  std::string name;
  for (char ch : OpCases()[info.param].name) {
    name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  }
  return name;
}

// Range excludes its end, so the indices run from 0 to size() - 1.
INSTANTIATE_TEST_SUITE_P(Table, OpCaseTest,
                         ::testing::Range<size_t>(0, OpCases().size()),
                         CaseName);

}  // namespace
}  // namespace tflite::testing
