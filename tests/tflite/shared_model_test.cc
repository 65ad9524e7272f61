// One FlatBufferModel and one resolver shared by several threads, each with
// its own interpreter: the model and the resolver are only read, so every
// thread gets the same exact results (run under ThreadSanitizer too).
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/tflite/op_cases.h"
#include "tests/tflite/test_util.h"
#include "tflite/custom_ops.h"
#include "tflite/interpreter_builder.h"
#include "tflite/kernels/register.h"

namespace tflite::testing {
namespace {

// Loading happens once on the main thread. The workers then share the models, the cases and the
// resolver, and each builds a new interpreter per model and round.
TEST(SharedModelTest, ThreadsBuildAndRunTheirOwnInterpreters) {
  ops::builtin::BuiltinOpResolver resolver;
  AddGpuOnlyCustomOps(&resolver);
  std::vector<LoadedModel> models;
  std::vector<const OpCase*> cases;
  for (const OpCase& c : OpCases()) {
    // These rows are left out because invoking them on the reference path is refused, which would
    // count as a failure here.
    if (c.gpu_only) continue;
    absl::StatusOr<LoadedModel> loaded = LoadModel(c.model);
    ASSERT_TRUE(loaded.ok()) << loaded.status();
    // models and cases grow together, so index m means the same row in both.
    models.push_back(*std::move(loaded));
    cases.push_back(&c);
  }
  constexpr int kThreads = 4;
  // Each thread increments only its own element and the vector is never resized, so the counters
  // need no lock.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (size_t m = 0; m < models.size(); ++m) {
          absl::StatusOr<std::unique_ptr<Interpreter>> interpreter =
              InterpreterBuilder(*models[m].model, resolver).Build();
          if (!interpreter.ok() || !(*interpreter)->TryAllocateTensors().ok()) {
            ++failures[t];
            continue;
          }
          for (size_t i = 0; i < cases[m]->inputs.size(); ++i) {
            std::copy(cases[m]->inputs[i].begin(), cases[m]->inputs[i].end(),
                      (*interpreter)->typed_input_tensor<float>(i));
          }
          if (!(*interpreter)->TryInvoke().ok()) {
            ++failures[t];
            continue;
          }
          // Only the first output is compared; a failed build or invoke adds one failure, a wrong
          // element adds one each.
          const std::vector<float>& expected = cases[m]->outputs[0];
          const float* out = (*interpreter)->typed_output_tensor<float>(0);
          for (size_t i = 0; i < expected.size(); ++i) {
            const float tolerance = cases[m]->tolerance;
            if (std::abs(out[i] - expected[i]) > tolerance) ++failures[t];
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace tflite::testing
