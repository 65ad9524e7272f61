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
