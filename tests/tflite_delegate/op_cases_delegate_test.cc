// The runtime's table of hand-computed single-operator cases (shared with
// the reference-kernel tests) on the delegate path: every case gives its
// expected outputs, and the cases the reference kernels can run agree with
// them too.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <string>

#include "tests/tflite/op_cases.h"
#include "tests/tflite_delegate/delegate_test_util.h"

namespace velmora::testing {
namespace {

using tflite::testing::OpCase;
using tflite::testing::OpCases;

// Operators this XNNPACK has no node for, and options its nodes lack.
bool StaysOnReference(const tflite::ModelGraph& graph,
                      const tflite::GraphOperator& op) {
  switch (op.builtin_code) {
    case tflite::BuiltinOperator_CONCATENATION:
    case tflite::BuiltinOperator_SUM:
    case tflite::BuiltinOperator_REDUCE_MAX:
    case tflite::BuiltinOperator_RESIZE_NEAREST_NEIGHBOR:
    case tflite::BuiltinOperator_TANH:
    case tflite::BuiltinOperator_EXP:
      return true;
    case tflite::BuiltinOperator_SOFTMAX:
      return std::get<tflite::SoftmaxParams>(op.params).beta != 1.0f;
    case tflite::BuiltinOperator_MEAN: {
      // Only the mean over height and width is a global average pooling.
      const auto axes = graph.tensors[op.inputs[1]].int32s();
      return axes.size() != 2 || (axes[0] != 1 && axes[0] != -3);
    }
    default:
      return false;
  }
}

class OpCaseDelegateTest : public ::testing::TestWithParam<size_t> {};

void ExpectOutputs(const OpCase& c, LoadedModel& m, const char* path) {
  for (size_t i = 0; i < c.inputs.size(); ++i) m.SetInput(i, c.inputs[i]);
  absl::Status s = m.interpreter->TryInvoke();
  ASSERT_TRUE(s.ok()) << path << ": " << s;
  for (size_t o = 0; o < c.outputs.size(); ++o) {
    const std::vector<float> got = m.Output(o);
    ASSERT_EQ(got.size(), c.outputs[o].size()) << path << " output " << o;
    // XNNPACK's sigmoid, softmax and division are accurate to a few ulps,
    // not exact.
    for (size_t i = 0; i < got.size(); ++i) {
      const float want = c.outputs[o][i];
      const float tol = std::max(c.tolerance, 4e-6f * std::fabs(want) + 1e-6f);
      ASSERT_NEAR(got[i], want, tol)
          << path << " output " << o << " element " << i;
    }
  }
}

TEST_P(OpCaseDelegateTest, GivesTheExpectedOutputs) {
  const OpCase& c = OpCases()[GetParam()];
  auto delegated = LoadModel(c.model, KitOptions(2));
  ASSERT_TRUE(delegated.ok()) << delegated.status();
  ExpectOutputs(c, **delegated, "delegate");
  // Everything else ran in XNNPACK, not on the reference kernels behind it.
  const tflite::Interpreter& interpreter = *(*delegated)->interpreter;
  size_t staying = 0;
  for (const tflite::GraphOperator& op : interpreter.graph().operators) {
    staying += StaysOnReference(interpreter.graph(), op);
  }
  EXPECT_EQ(interpreter.reference_operators().size(), staying);
  if (c.gpu_only) return;
  auto reference = LoadModel(c.model, std::nullopt);
  ASSERT_TRUE(reference.ok()) << reference.status();
  ExpectOutputs(c, **reference, "reference");
}

INSTANTIATE_TEST_SUITE_P(Table, OpCaseDelegateTest,
                         ::testing::Range(size_t{0}, OpCases().size()),
                         [](const auto& info) {
                           std::string name = OpCases()[info.param].name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch)))
                               ch = '_';
                           }
                           return name + "_" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace velmora::testing
