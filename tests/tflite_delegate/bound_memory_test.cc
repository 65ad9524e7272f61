// Graph inputs and outputs bound to the caller's memory: Invoke reads and
// writes there on the reference kernels and through the delegate's kernels,
// follows every rebinding (the delegate re-plans for new addresses), leaves
// bound inputs untouched, and refuses memory or tensors it cannot honour.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/tflite_delegate/delegate_test_util.h"
#include "tflite/interpreter.h"
#include "tflite/testing/model_builder.h"

namespace velmora::testing {
namespace {

using tflite::Interpreter;
using tflite::testing::ModelBuilder;

// 256 floats, or 1024 bytes before the slack is added.
constexpr int kElements = 1 * 8 * 8 * 4;

// 64-byte aligned floats with the slack the interpreter asks for.
struct Buffer {
  // aligned_alloc expects a size that is a multiple of the alignment, hence the rounding. The
  // buffer starts uninitialised, so a test must fill it before reading.
  explicit Buffer(size_t floats)
      : floats(floats),
        data(static_cast<float*>(std::aligned_alloc(
            Interpreter::kBoundMemoryAlignment,
            RoundUp(floats * 4 + Interpreter::kBoundMemorySlack)))) {}
  ~Buffer() { std::free(data); }
  // Rounds up to the next multiple of the alignment. With 64, 1030 becomes 1093 / 64 = 17 blocks,
  // or 1088, and an exact multiple stays as it is.
  static size_t RoundUp(size_t n) {
    const size_t a = Interpreter::kBoundMemoryAlignment;
    return (n + a - 1) / a * a;
  }
  // Reports the payload plus the slack without the rounding, so binding is tried with exactly the
  // minimum size.
  size_t capacity() const {
    return floats * 4 + Interpreter::kBoundMemorySlack;
  }
  std::vector<float> values() const {
    return std::vector<float>(data, data + floats);
  }

  size_t floats;
  float* data;
};

// x -> ADD(1) -> a -> TANH -> b -> MUL(2) -> y, with a also an output. On
// the delegate ADD and MUL run in two kernels with TANH on the reference
// kernels in between, so bound memory crosses both kinds of step; output 1
// (a) is also read inside the model.
std::string ChainModel() {
  ModelBuilder b;
  const std::vector<int> shape = {1, 8, 8, 4};
  const int x = b.AddInput(shape);
  // A one-element constant is broadcast over the whole tensor, so every element gets the same
  // addend or factor.
  const int one = b.AddConstant({1}, {1.0f});
  const int two = b.AddConstant({1}, {2.0f});
  const int a = b.AddTensor(shape);
  const int t = b.AddTensor(shape);
  const int y = b.AddTensor(shape);
  b.AddOperator(tflite::BuiltinOperator_ADD, {x, one}, {a},
                tflite::ArithmeticParams{});
  b.AddOperator(tflite::BuiltinOperator_TANH, {a}, {t});
  b.AddOperator(tflite::BuiltinOperator_MUL, {t, two}, {y},
                tflite::ArithmeticParams{});
  // This order fixes the binding positions: output 0 is y and output 1 is a.
  b.SetOutputs({y, a});
  return b.Build();
}

// The same chain in plain code: for x = 0 it gives 2 * tanh(1), about 1.5232.
std::vector<float> ExpectedY(const std::vector<float>& x) {
  std::vector<float> y;
  for (float v : x) y.push_back(2.0f * std::tanh(v + 1.0f));
  return y;
}

// The ASSERTs return from this helper only, so the calling test goes on after a mismatch. The size
// check comes first because the loop indexes both vectors.
void ExpectNear(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], 1e-5f) << "element " << i;
  }
}

// An empty delegate means the reference kernels run the whole model.
struct Path {
  std::string name;
  std::optional<TFLGpuDelegateOptions> delegate;
};

// GoogleTest finds this overload by argument type and prints the name instead of the raw bytes of
// the struct.
void PrintTo(const Path& path, std::ostream* os) { *os << path.name; }

class BoundMemoryTest : public ::testing::TestWithParam<Path> {};

TEST_P(BoundMemoryTest, InvokeReadsAndWritesTheBoundMemoryAfterEachRebind) {
  auto m = LoadModel(ChainModel(), GetParam().delegate);
  ASSERT_TRUE(m.ok()) << m.status();
  Interpreter& interpreter = *(*m)->interpreter;
  if (GetParam().delegate.has_value()) {
    // Without this check the test could pass on the reference kernels alone and never try bound
    // memory across a kernel boundary.
    ASSERT_EQ(interpreter.delegate_kernel_count(), 2u);
  }
  // Two sets of buffers used in turn, as a caller with a pool of two would.
  Buffer in[2] = {Buffer(kElements), Buffer(kElements)};
  Buffer out[2] = {Buffer(kElements), Buffer(kElements)};
  Buffer mid[2] = {Buffer(kElements), Buffer(kElements)};
  // The frames use sets 0, 1, 0, 1, 0, so each bind after the first changes the addresses, and
  // earlier addresses come back as well.
  for (int frame = 0; frame < 5; ++frame) {
    const int k = frame % 2;
    // The seed changes with the frame, so results left in a reused buffer by an earlier frame
    // would not match.
    const std::vector<float> x = RandomValues(kElements, 100 + frame);
    std::memcpy(in[k].data, x.data(), x.size() * 4);
    ASSERT_TRUE(
        interpreter.BindInputMemory(0, in[k].data, in[k].capacity()).ok());
    ASSERT_TRUE(
        interpreter.BindOutputMemory(0, out[k].data, out[k].capacity()).ok());
    ASSERT_TRUE(
        interpreter.BindOutputMemory(1, mid[k].data, mid[k].capacity()).ok());
    ASSERT_TRUE(interpreter.TryInvoke().ok());
    ExpectNear(out[k].values(), ExpectedY(x));
    std::vector<float> a;
    for (float v : x) a.push_back(v + 1.0f);
    ExpectNear(mid[k].values(), a);
    // Compared exactly, since even a small change would mean that something wrote to the caller's
    // input.
    EXPECT_EQ(in[k].values(), x) << "a bound input was written";
  }
}

TEST_P(BoundMemoryTest, UnbindingReturnsToTheInterpretersOwnMemory) {
  auto m = LoadModel(ChainModel(), GetParam().delegate);
  ASSERT_TRUE(m.ok()) << m.status();
  Interpreter& interpreter = *(*m)->interpreter;
  Buffer in(kElements), out(kElements);
  // Clears the slack as well as the values, so the first run has a fully defined input.
  std::memset(in.data, 0, in.capacity());
  ASSERT_TRUE(interpreter.BindInputMemory(0, in.data, in.capacity()).ok());
  ASSERT_TRUE(interpreter.BindOutputMemory(0, out.data, out.capacity()).ok());
  ASSERT_TRUE(interpreter.TryInvoke().ok());
  // A null pointer with zero capacity removes the binding.
  ASSERT_TRUE(interpreter.BindInputMemory(0, nullptr, 0).ok());
  ASSERT_TRUE(interpreter.BindOutputMemory(0, nullptr, 0).ok());
  // The first run left about 1.5232 in every element. Clearing the buffer after unbinding makes
  // any later write to it visible in the last check.
  std::memset(out.data, 0, out.capacity());
  const std::vector<float> x = RandomValues(kElements, 7);
  (*m)->SetInput(0, x);
  ASSERT_TRUE(interpreter.TryInvoke().ok());
  ExpectNear((*m)->Output(0), ExpectedY(x));
  EXPECT_EQ(out.values(), std::vector<float>(kElements, 0.0f))
      << "an unbound output was still written";
}

TEST_P(BoundMemoryTest, RefusesMemoryItCannotUse) {
  auto m = LoadModel(ChainModel(), GetParam().delegate);
  ASSERT_TRUE(m.ok()) << m.status();
  Interpreter& interpreter = *(*m)->interpreter;
  // The 64 extra floats keep base + 16 plus the needed bytes inside the allocation, so the
  // misaligned case differs from a valid one only in its alignment.
  Buffer buffer(kElements + 64);
  const size_t need = kElements * 4 + Interpreter::kBoundMemorySlack;
  struct Case {
    const char* what;
    size_t position;
    char* data;
    size_t capacity;
  };
  char* base = reinterpret_cast<char*>(buffer.data);
  for (const Case& c : std::vector<Case>{
           {"misaligned", 0, base + 16, need},
           {"without the slack", 0, base, kElements * 4},
           {"no such position", 2, base, need},
       }) {
    EXPECT_EQ(
        interpreter.BindOutputMemory(c.position, c.data, c.capacity).code(),
        absl::StatusCode::kInvalidArgument)
        << c.what;
    // The model has two outputs but one input, so position 2 is mapped to 1, the first invalid
    // input position.
    EXPECT_EQ(interpreter
                  .BindInputMemory(c.position == 2 ? 1 : c.position, c.data,
                                   c.capacity)
                  .code(),
              absl::StatusCode::kInvalidArgument)
        << c.what;
  }
  // The refusals changed nothing.
  const std::vector<float> x = RandomValues(kElements, 3);
  (*m)->SetInput(0, x);
  // Running on the interpreter's own memory shows that no refused address was kept from the calls
  // above.
  ASSERT_TRUE(interpreter.TryInvoke().ok());
  ExpectNear((*m)->Output(0), ExpectedY(x));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BoundMemoryTest,
    ::testing::Values(Path{"reference", std::nullopt},
                      Path{"delegate_1_thread", KitOptions(1)},
                      Path{"delegate_3_threads", KitOptions(3)}),
    [](const auto& info) { return info.param.name; });

// An output that is the input passed through is written by no operator.
TEST(BoundMemoryRefusalTest, AnOutputNoOperatorWritesCannotBeBound) {
  // x is both the graph input and output 1, and TANH writes only y. That makes output 0 the one
  // binding this model can accept.
  ModelBuilder b;
  const int x = b.AddInput({1, 4});
  const int y = b.AddTensor({1, 4});
  b.AddOperator(tflite::BuiltinOperator_TANH, {x}, {y});
  b.SetOutputs({y, x});
  auto m = LoadModel(b.Build(), std::nullopt);
  ASSERT_TRUE(m.ok()) << m.status();
  // The tensors hold 4 floats and the buffer 16 plus the slack, so capacity cannot be the reason
  // for a refusal.
  Buffer buffer(16);
  EXPECT_EQ(
      (*m)->interpreter->BindOutputMemory(1, buffer.data, buffer.capacity())
          .code(),
      absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(
      (*m)->interpreter->BindInputMemory(0, buffer.data, buffer.capacity())
          .code(),
      absl::StatusCode::kInvalidArgument)
      << "an input that is also an output was bound read-only";
  // The same buffer is accepted for y, which shows that the two refusals depend on the tensor and
  // not on the memory.
  EXPECT_TRUE(
      (*m)->interpreter->BindOutputMemory(0, buffer.data, buffer.capacity())
          .ok());
}

}  // namespace
}  // namespace velmora::testing
