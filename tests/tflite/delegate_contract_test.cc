// The delegate contract of the interpreter, with a small delegate written in
// this test: claimed operators become kernels run in place of maximal
// consecutive runs, the rest stays on the reference kernels in between, the
// subsets name the right boundary tensors, kernels are prepared after every
// allocation, and any failure leaves the interpreter as it was.
#include <cmath>
#include <functional>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/tflite/op_cases.h"
#include "tests/tflite/test_util.h"
#include "tflite/delegate.h"
#include "tflite/testing/model_builder.h"

namespace tflite::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs ADD, SUB, RELU (same-shape elementwise) and MaxUnpooling2D with its
// own plain loops.
class TestKernel : public DelegateKernel {
 public:
  // The kernel borrows these pointers from the TestDelegate that made it and reads them in Prepare
  // and Invoke, so that delegate has to stay alive for as long as the interpreter may allocate or
  // run with the kernel in its plan.
  TestKernel(const NodeSubset& subset, int* prepares, int* invokes,
             const absl::Status* prepare_status)
      : subset_(subset),
        prepares_(prepares),
        invokes_(invokes),
        prepare_status_(prepare_status) {}

  // The count goes up before the checks, so failed calls are counted too. A null output buffer
  // means the tensors have no memory yet, which turns a call made too early into an error the
  // tests can see.
  absl::Status Prepare(TfLiteContext* context) override {
    ++*prepares_;
    for (int t : subset_.output_tensors) {
      if (context->tensor(t)->data.raw == nullptr) {
        return absl::InternalError("prepared before allocation");
      }
    }
    return *prepare_status_;
  }

  // Runs the operators of the subset in their listed order. Results go through the context's
  // tensors, so a later operator of the same run finds there what an earlier one wrote: in run {0,
  // 1}, RELU reads the a that ADD has just stored.
  absl::Status Invoke(TfLiteContext* context) override {
    ++*invokes_;
    for (int o : subset_.operators) {
      const GraphOperator& op = context->graph().operators[o];
      TfLiteTensor* out = context->tensor(op.outputs[0]);
      const size_t n = out->bytes / sizeof(float);
      const float* a = context->tensor(op.inputs[0])->data.f;
      if (op.custom_name == "MaxUnpooling2D") {
        // The second input holds flat output positions stored as floats. With a = [5, 7], index =
        // [3, 0] and four output elements, the result is [7, 0, 0, 5]. If a position occurs twice,
        // the later value stays.
        const float* index = context->tensor(op.inputs[1])->data.f;
        const size_t m = context->tensor(op.inputs[0])->bytes / sizeof(float);
        // Positions that no index names must read as zero, and the loop below writes nothing to
        // them, so whatever the buffer held before has to be cleared first.
        std::fill(out->data.f, out->data.f + n, 0.0f);
        for (size_t i = 0; i < m; ++i) {
          out->data.f[static_cast<size_t>(index[i])] = a[i];
        }
        continue;
      }
      // RELU has one input, so b stays null for it; the switch reads b just for ADD and SUB.
      const float* b = op.inputs.size() > 1
                           ? context->tensor(op.inputs[1])->data.f
                           : nullptr;
      for (size_t i = 0; i < n; ++i) {
        switch (op.builtin_code) {
          case BuiltinOperator_ADD:
            out->data.f[i] = a[i] + b[i];
            break;
          case BuiltinOperator_SUB:
            out->data.f[i] = a[i] - b[i];
            break;
          // RELU has no case of its own: any operator that is not ADD, SUB or MaxUnpooling2D is
          // computed as max(a, 0). A claims function that accepts another operator would therefore
          // get wrong numbers, not an error.
          default:
            out->data.f[i] = std::max(a[i], 0.0f);
        }
      }
    }
    return absl::OkStatus();
  }

 private:
  NodeSubset subset_;
  int* prepares_;
  int* invokes_;
  const absl::Status* prepare_status_;  // read at each Prepare
};

// A delegate that claims every operator `claims` accepts, remembering the
// subsets it was given.
struct TestDelegate {
  // Must be set before the delegate is applied: Prepare calls it for every operator in the plan,
  // and calling an empty std::function throws.
  std::function<bool(const GraphOperator&)> claims;
  // A default absl::Status is OK, so a test sets just the status of the step it wants to fail.
  absl::Status prepare_status;         // returned by the delegate's Prepare
  absl::Status factory_status;         // returned by the kernel factory
  absl::Status kernel_prepare_status;  // returned by each kernel's Prepare,
                                       // read at the time of the call
  std::vector<int> extra_claims;       // claimed in addition, unchecked
  // Filled by the kernel factory, one entry for each kernel it builds; it stays empty when the
  // factory is not reached or returns its error.
  std::vector<NodeSubset> subsets;
  std::vector<int> plan_seen;
  int threads_seen = 0;
  // Kept after Prepare has returned, so that a test can try to claim operators too late.
  TfLiteContext* context_seen = nullptr;
  int prepares = 0;
  int invokes = 0;
  TfLiteDelegate delegate;

  TestDelegate() {
    // The Prepare lambda captures nothing and finds its state through this pointer. A copied or
    // moved TestDelegate would still point at the object it came from, so the tests apply each one
    // in place.
    delegate.data_ = this;
    delegate.Prepare = [](TfLiteContext* context,
                          TfLiteDelegate* d) -> absl::Status {
      auto* self = static_cast<TestDelegate*>(d->data_);
      self->context_seen = context;
      self->plan_seen = context->execution_plan();
      self->threads_seen = context->recommended_num_threads();
      // The extra claims come first and unfiltered. With extra_claims = {0} and IsAddSubOrRelu on
      // the fixture's graph, the list becomes {0, 0, 1, 3}, which holds operator 0 twice; with
      // {17} it becomes {17, 0, 1, 3}.
      std::vector<int> claimed = self->extra_claims;
      // Walks the execution plan and not the whole operator list, so operators that an earlier
      // delegate has taken are not claimed again.
      for (int o : self->plan_seen) {
        if (self->claims(context->graph().operators[o])) claimed.push_back(o);
      }
      absl::Status s = context->ReplaceNodeSubsetsWithDelegateKernels(
          claimed,
          [self](TfLiteContext*, const NodeSubset& subset)
              -> absl::StatusOr<std::unique_ptr<DelegateKernel>> {
            if (!self->factory_status.ok()) return self->factory_status;
            self->subsets.push_back(subset);
            return std::make_unique<TestKernel>(subset, &self->prepares,
                                                &self->invokes,
                                                &self->kernel_prepare_status);
          });
      // An error from claiming wins over prepare_status. When prepare_status is returned, the
      // claim has already succeeded, so a failure here makes the interpreter undo a replacement
      // that was complete.
      if (!s.ok()) return s;
      return self->prepare_status;
    };
  }
};

// MUL is left out on purpose of the split: in the fixture's graph it sits between the claimed
// operators, so {0, 1, 3} falls into the runs {0, 1} and {3}.
bool IsAddSubOrRelu(const GraphOperator& op) {
  return op.builtin_code == BuiltinOperator_ADD ||
         op.builtin_code == BuiltinOperator_SUB ||
         op.builtin_code == BuiltinOperator_RELU;
}

// x -> 0: a = x + x -> 1: b = relu(a) -> 2: c = b * x -> 3: y = c - a.
class DelegateContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ModelBuilder b;
    x_ = b.AddInput({4}, "x");
    a_ = b.AddTensor({4}, "a");
    b_ = b.AddTensor({4}, "b");
    c_ = b.AddTensor({4}, "c");
    y_ = b.AddTensor({4}, "y");
    b.AddOutput(y_);
    b.AddOperator(BuiltinOperator_ADD, {x_, x_}, {a_}, ArithmeticParams{});
    b.AddOperator(BuiltinOperator_RELU, {a_}, {b_});
    b.AddOperator(BuiltinOperator_MUL, {b_, x_}, {c_}, ArithmeticParams{});
    // The order of the inputs matters here, since SUB computes c - a. Reading a again also makes
    // it cross the border of the run {0, 1}, although RELU inside that run reads it as well.
    b.AddOperator(BuiltinOperator_SUB, {c_, a_}, {y_}, ArithmeticParams{});
    absl::StatusOr<LoadedModel> loaded = LoadModel(b.Build());
    ASSERT_TRUE(loaded.ok()) << loaded.status();
    loaded_ = *std::move(loaded);
    absl::StatusOr<std::unique_ptr<Interpreter>> built =
        BuildReferenceInterpreter(*loaded_.model);
    ASSERT_TRUE(built.ok()) << built.status();
    interpreter_ = *std::move(built);
  }

  // y for x = [-2, -1, 1, 3]: a = 2x, b = relu(2x), y = relu(2x) * x - 2x.
  void ExpectCorrectOutput() {
    // Allocates on every call, so it serves before and after a first allocation. For x = 3: a = 6,
    // b = 6, c = 18, y = 12; for x = -2: a = -4, b = 0, c = 0, y = 4. A failed ASSERT leaves this
    // helper but not the test that called it.
    ASSERT_TRUE(interpreter_->TryAllocateTensors().ok());
    const float x[] = {-2, -1, 1, 3};
    std::copy(x, x + 4, interpreter_->typed_input_tensor<float>(0));
    ASSERT_TRUE(interpreter_->TryInvoke().ok());
    const float* y = interpreter_->typed_output_tensor<float>(0);
    EXPECT_THAT(std::vector<float>(y, y + 4), ElementsAre(4, 2, 0, 12));
  }

  // Declared before interpreter_, so it is destroyed after it: the interpreter is built from the
  // model held here.
  LoadedModel loaded_;
  std::unique_ptr<Interpreter> interpreter_;
  int x_, a_, b_, c_, y_;
};

TEST_F(DelegateContractTest, ClaimedRunsBecomeKernelsBetweenReferenceOps) {
  TestDelegate d;
  d.claims = IsAddSubOrRelu;
  // Set before the delegate is applied, because the delegate reads the recommended thread count
  // inside its Prepare.
  interpreter_->SetNumThreads(3);
  ASSERT_EQ(interpreter_->ModifyGraphWithDelegate(&d.delegate), kTfLiteOk);
  EXPECT_EQ(d.threads_seen, 3);
  EXPECT_THAT(d.plan_seen, ElementsAre(0, 1, 2, 3));
  EXPECT_EQ(interpreter_->delegate_kernel_count(), 2u);
  EXPECT_THAT(interpreter_->reference_operators(), ElementsAre(2));
  ASSERT_EQ(d.subsets.size(), 2u);
  // Run {0, 1} reads x and hands out a (read by op 3) and b (read by op 2).
  EXPECT_THAT(d.subsets[0].operators, ElementsAre(0, 1));
  EXPECT_THAT(d.subsets[0].input_tensors, ElementsAre(x_));
  EXPECT_THAT(d.subsets[0].output_tensors, ElementsAre(a_, b_));
  // Run {3} reads c and a and produces the graph output.
  EXPECT_THAT(d.subsets[1].operators, ElementsAre(3));
  EXPECT_THAT(d.subsets[1].input_tensors, ElementsAre(c_, a_));
  EXPECT_THAT(d.subsets[1].output_tensors, ElementsAre(y_));
  ExpectCorrectOutput();
  // The delegate was applied before any allocation, so both kernels were prepared by the one
  // allocation in ExpectCorrectOutput, and the one run after it invoked each of them once.
  EXPECT_EQ(d.prepares, 2);
  EXPECT_EQ(d.invokes, 2);
}

TEST_F(DelegateContractTest, KernelsArePreparedWhetherAppliedBeforeOrAfter) {
  TestDelegate before;
  before.claims = [](const GraphOperator& op) {
    return op.builtin_code == BuiltinOperator_ADD;
  };
  ASSERT_EQ(interpreter_->ModifyGraphWithDelegate(&before.delegate), kTfLiteOk);
  EXPECT_EQ(before.prepares, 0);
  ASSERT_TRUE(interpreter_->TryAllocateTensors().ok());
  EXPECT_EQ(before.prepares, 1);

  // A second delegate sees only what is still on the reference path and is
  // prepared at once, since tensors are already allocated.
  TestDelegate after;
  after.claims = IsAddSubOrRelu;
  ASSERT_EQ(interpreter_->ModifyGraphWithDelegate(&after.delegate), kTfLiteOk);
  EXPECT_THAT(after.plan_seen, ElementsAre(1, 2, 3));
  // Of the plan {1, 2, 3} this delegate claims 1 and 3. MUL separates them, so they become two
  // kernels, which with the first delegate's kernel for operator 0 makes three.
  EXPECT_EQ(after.prepares, 2);
  EXPECT_EQ(interpreter_->delegate_kernel_count(), 3u);
  ExpectCorrectOutput();
  EXPECT_EQ(before.invokes + after.invokes, 3);
}

TEST_F(DelegateContractTest, AnyFailureLeavesTheInterpreterAsItWas) {
  struct Failure {
    std::string name;
    std::function<void(TestDelegate&)> spoil;
    std::string reason;
  };
  const std::vector<Failure> failures = {
      {"delegate Prepare fails",
       [](TestDelegate& d) { d.prepare_status = absl::InternalError("boom"); },
       "boom"},
      {"kernel factory fails",
       [](TestDelegate& d) {
         d.factory_status = absl::UnimplementedError("no kernel");
       },
       "no kernel"},
      {"kernel Prepare fails",
       [](TestDelegate& d) {
         d.kernel_prepare_status = absl::InternalError("cannot bind");
       },
       "cannot bind"},
      {"operator claimed twice", [](TestDelegate& d) { d.extra_claims = {0}; },
       "claimed twice"},
      {"operator out of range", [](TestDelegate& d) { d.extra_claims = {17}; },
       "operator 17"},
  };
  // Kernels are prepared during the delegate's application only if tensors are already allocated.
  // Without this line the "kernel Prepare fails" case would not fail until a later allocation.
  ASSERT_TRUE(interpreter_->TryAllocateTensors().ok());
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    TestDelegate d;
    d.claims = IsAddSubOrRelu;
    f.spoil(d);
    const absl::Status status =
        interpreter_->TryModifyGraphWithDelegate(&d.delegate);
    EXPECT_FALSE(status.ok());
    EXPECT_THAT(std::string(status.message()), HasSubstr(f.reason));
    EXPECT_EQ(interpreter_->delegate_kernel_count(), 0u);
    EXPECT_THAT(interpreter_->reference_operators(), ElementsAre(0, 1, 2, 3));
    // The same interpreter goes through all the cases, so anything a failed delegate left behind
    // would also disturb the ones after it. A correct result with d.invokes at zero shows that the
    // reference kernels did the work.
    ExpectCorrectOutput();
    EXPECT_EQ(d.invokes, 0);
  }
  TestDelegate failing;
  failing.claims = IsAddSubOrRelu;
  failing.prepare_status = absl::InternalError("boom");
  EXPECT_EQ(interpreter_->ModifyGraphWithDelegate(&failing.delegate),
            kTfLiteDelegateError);
  // A delegate with no Prepare set and a null delegate must both come back as errors.
  TfLiteDelegate empty;
  EXPECT_FALSE(interpreter_->TryModifyGraphWithDelegate(&empty).ok());
  EXPECT_FALSE(interpreter_->TryModifyGraphWithDelegate(nullptr).ok());
}

// A second delegate fails while tensors are allocated, and the first
// delegate's kernel, prepared once already, fails when the previous plan is
// prepared again: nothing may run on that half-prepared graph.
TEST_F(DelegateContractTest, FailedRollbackMakesTheInterpreterUnusable) {
  TestDelegate first;
  first.claims = [](const GraphOperator& op) {
    return op.builtin_code == BuiltinOperator_ADD;
  };
  ASSERT_EQ(interpreter_->ModifyGraphWithDelegate(&first.delegate), kTfLiteOk);
  // Allocates the tensors and prepares the first kernel once. This is what makes the second
  // delegate's kernel due for preparation as soon as it is applied.
  ExpectCorrectOutput();
  ASSERT_EQ(first.prepares, 1);
  // Reaches the kernel that already exists, since it reads this status through a pointer at every
  // Prepare. It succeeded once and fails from here on.
  first.kernel_prepare_status = absl::InternalError("memory is gone");

  TestDelegate second;
  second.claims = [](const GraphOperator& op) {
    return op.builtin_code == BuiltinOperator_SUB;
  };
  second.kernel_prepare_status = absl::InternalError("cannot bind");
  const absl::Status failed =
      interpreter_->TryModifyGraphWithDelegate(&second.delegate);
  EXPECT_EQ(failed.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(std::string(failed.message()), HasSubstr("unusable"));
  EXPECT_THAT(std::string(failed.message()), HasSubstr("memory is gone"));
  EXPECT_GE(first.prepares, 2);

  const int invokes = first.invokes;
  // Both calls are made, in this order, while the list is built, before the first check in the
  // body runs.
  for (const absl::Status& later :
       {interpreter_->TryAllocateTensors(), interpreter_->TryInvoke()}) {
    EXPECT_EQ(later.code(), absl::StatusCode::kFailedPrecondition);
    EXPECT_THAT(std::string(later.message()), HasSubstr("unusable"));
  }
  EXPECT_EQ(interpreter_->Invoke(), kTfLiteError);
  EXPECT_EQ(first.invokes, invokes);
  EXPECT_EQ(second.invokes, 0);

  // Even a delegate that would work cannot be applied any more.
  TestDelegate third;
  third.claims = IsAddSubOrRelu;
  EXPECT_FALSE(interpreter_->TryModifyGraphWithDelegate(&third.delegate).ok());
  // The factory records a subset before it builds a kernel, so an empty list shows that no kernel
  // was made for this delegate.
  EXPECT_TRUE(third.subsets.empty());
}

TEST_F(DelegateContractTest, ClaimingIsOnlyPossibleDuringPrepare) {
  TestDelegate d;
  // Claims nothing, which is a valid outcome: applying the delegate succeeds and the plan stays on
  // the reference kernels. The test needs just the context it leaves behind.
  d.claims = [](const GraphOperator&) { return false; };
  ASSERT_TRUE(interpreter_->TryModifyGraphWithDelegate(&d.delegate).ok());
  ASSERT_NE(d.context_seen, nullptr);
  const absl::Status late =
      d.context_seen->ReplaceNodeSubsetsWithDelegateKernels(
          {0},
          [](TfLiteContext*, const NodeSubset&)
              -> absl::StatusOr<std::unique_ptr<DelegateKernel>> {
            return absl::InternalError("never called");
          });
  // The factory would have returned an internal error, so this code shows that the call was turned
  // down before the factory was reached.
  EXPECT_EQ(late.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(interpreter_->reference_operators(), ElementsAre(0, 1, 2, 3));
}

TEST(GpuOnlyOperatorTest, RunsWhenADelegateTakesIt) {
  const OpCase* unpooling = nullptr;
  for (const OpCase& c : OpCases()) {
    if (c.name.rfind("MaxUnpooling2D", 0) == 0) unpooling = &c;
  }
  ASSERT_NE(unpooling, nullptr);
  absl::StatusOr<LoadedModel> loaded = LoadModel(unpooling->model);
  ASSERT_TRUE(loaded.ok());
  absl::StatusOr<std::unique_ptr<Interpreter>> interpreter =
      BuildReferenceInterpreter(*loaded->model);
  ASSERT_TRUE(interpreter.ok()) << interpreter.status();
  ASSERT_TRUE((*interpreter)->TryAllocateTensors().ok());
  for (size_t i = 0; i < unpooling->inputs.size(); ++i) {
    std::copy(unpooling->inputs[i].begin(), unpooling->inputs[i].end(),
              (*interpreter)->typed_input_tensor<float>(i));
  }
  // The reference interpreter builds and allocates with this operator in the graph, but running it
  // fails until a delegate has taken it.
  EXPECT_FALSE((*interpreter)->TryInvoke().ok());

  TestDelegate d;
  d.claims = [](const GraphOperator& op) { return op.is_custom(); };
  ASSERT_TRUE((*interpreter)->TryModifyGraphWithDelegate(&d.delegate).ok());
  // The inputs are not written again, so the values copied in before the delegate was applied must
  // still be in the input tensors.
  ASSERT_TRUE((*interpreter)->TryInvoke().ok());
  const float* out = (*interpreter)->typed_output_tensor<float>(0);
  // Exact comparison is enough, because unpooling moves values and does no arithmetic on them.
  EXPECT_EQ(std::vector<float>(out, out + unpooling->outputs[0].size()),
            unpooling->outputs[0]);
}

}  // namespace
}  // namespace tflite::testing
