// Shared tensor memory on the reference kernels: the planner never puts two
// tensors that are live together on the same bytes, and every model gives
// the same outputs, bit for bit, as with a slot of its own for each tensor,
// in less memory.
#include "tflite/memory_plan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/tflite/op_cases.h"
#include "tests/tflite/test_util.h"

namespace tflite::testing {
namespace {

constexpr size_t kAlignment = Interpreter::kBoundMemoryAlignment;

// Rounds up to a whole number of alignment units. With an alignment of 64, 65 bytes would take 128
// and 64 bytes would stay 64.
size_t SlotOf(size_t bytes) {
  return (bytes + kAlignment - 1) / kAlignment * kAlignment;
}

// Checks a plan against the lifetimes it was made from: offsets are aligned, whole slots lie
// inside the arena, and tensors whose lifetimes meet have disjoint bytes. The pairwise loop visits
// each pair once.
void ExpectSound(const std::vector<TensorLifetime>& tensors,
                 const MemoryPlan& plan) {
  ASSERT_EQ(plan.offsets.size(), tensors.size());
  for (size_t i = 0; i < tensors.size(); ++i) {
    EXPECT_EQ(plan.offsets[i] % kAlignment, 0u);
    EXPECT_LE(plan.offsets[i] + SlotOf(tensors[i].bytes), plan.arena_bytes);
    for (size_t j = i + 1; j < tensors.size(); ++j) {
      // Both ends of a lifetime are inclusive, so [0, 2] and [2, 5] meet at position 2 and must
      // not share bytes.
      const bool live_together = tensors[i].first <= tensors[j].last &&
                                 tensors[j].first <= tensors[i].last;
      if (!live_together) continue;
      // Comparing unrounded sizes is enough: the offsets are aligned, so if tensor i ends at or
      // before offset j, its rounded slot does too.
      const bool apart =
          plan.offsets[i] + tensors[i].bytes <= plan.offsets[j] ||
          plan.offsets[j] + tensors[j].bytes <= plan.offsets[i];
      EXPECT_TRUE(apart) << "tensors " << i << " and " << j << " overlap";
    }
  }
}

TEST(PlanSharedArenaTest, TensorsLiveTogetherNeverShareBytes) {
  // The fixed seed makes every run plan the same 300 sets of tensors, so a failing round can be
  // reproduced.
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    const int count = 1 + static_cast<int>(rng() % 60);
    const int positions = 1 + static_cast<int>(rng() % 200);
    std::vector<TensorLifetime> tensors(count);
    size_t separate = 0;
    for (TensorLifetime& t : tensors) {
      t.bytes = 1 + rng() % 5000;
      // Starts run from -1, the position before the first operator, to positions - 2.
      t.first = static_cast<int>(rng() % positions) - 1;
      // Mostly short lives, as between neighbouring operators; some long.
      t.last =
          t.first + static_cast<int>(rng() % 8 == 0 ? rng() % 150 : rng() % 6);
      separate += SlotOf(t.bytes);
    }
    const MemoryPlan plan = PlanSharedArena(tensors, kAlignment);
    SCOPED_TRACE(round);
    ExpectSound(tensors, plan);
    // Sharing must not cost more than giving each tensor its own rounded slot.
    EXPECT_LE(plan.arena_bytes, separate);
    // Never less than what is live at the busiest position.
    for (int p = -1; p < positions + 150; ++p) {
      // Slots live at the same position cannot overlap, so their sum is a lower bound on any sound
      // arena.
      size_t live = 0;
      for (const TensorLifetime& t : tensors) {
        if (t.first <= p && p <= t.last) live += SlotOf(t.bytes);
      }
      EXPECT_GE(plan.arena_bytes, live);
    }
  }
}

TEST(PlanSharedArenaTest, AChainNeedsOnlyItsLargestNeighbouringPair) {
  // x0 -> x1 -> ... : each tensor lives from its producer to its reader.
  const std::vector<size_t> sizes = {4096, 64, 8192, 1024, 8192, 128, 2048};
  std::vector<TensorLifetime> chain;
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Tensor i lives over [i - 1, i], so it meets tensor i + 1 at position i and is already dead
    // when tensor i + 2 starts.
    chain.push_back({sizes[i], static_cast<int>(i) - 1, static_cast<int>(i)});
  }
  const MemoryPlan plan = PlanSharedArena(chain, kAlignment);
  ExpectSound(chain, plan);
  size_t pair = 0;
  for (size_t i = 0; i + 1 < sizes.size(); ++i) {
    // The largest neighbouring sum is 8192 + 1024 = 9216, and the plan must reach exactly that,
    // against 23744 for all seven sizes added up.
    pair = std::max(pair, sizes[i] + sizes[i + 1]);
  }
  EXPECT_EQ(plan.arena_bytes, pair);
  EXPECT_EQ(PlanSeparateSlots(chain, kAlignment).arena_bytes, 23744u);
}

// When each tensor is live on the reference path: graph inputs throughout,
// graph outputs from their producer to the end, the rest from producer to
// last reader.
struct Live {
  // The initial values form an empty interval, first > last. The first min and max replace both
  // ends, and a tensor that is not noted keeps the empty interval, which ExpectNoLiveOverlap
  // skips.
  int first = std::numeric_limits<int>::max();
  int last = std::numeric_limits<int>::min();
};

// Derives lifetimes from the graph itself, independently of the planner, so that
// ExpectNoLiveOverlap does not rely on the planner's own view. Position -1 is before the first
// operator and `end` is after the last: with 3 operators, a graph input is live over [-1, 3].
std::vector<Live> ReferenceLifetimes(const Interpreter& interpreter) {
  const ModelGraph& g = interpreter.graph();
  const int end = static_cast<int>(g.operators.size());
  std::vector<Live> live(g.tensors.size());
  auto note = [&](int t, int from, int to) {
    // A negative index marks an omitted optional input. Constants are left out, so they keep an
    // empty lifetime.
    if (t < 0 || g.tensors[t].is_constant) return;
    live[t].first = std::min(live[t].first, from);
    live[t].last = std::max(live[t].last, to);
  };
  for (int t : g.inputs) note(t, -1, end);
  // Only the end is noted here; the producing operator's note below pulls `first` back to the
  // producer.
  for (int t : g.outputs) note(t, end, end);
  for (int o = 0; o < end; ++o) {
    for (int t : g.operators[o].inputs) note(t, o, o);
    // Inputs and outputs of one operator are both noted at o, so they count as live together and
    // an operator may not write over its own inputs.
    for (int t : g.operators[o].outputs) note(t, o, o);
  }
  return live;
}

// Compares the addresses the interpreter really handed out, so it covers the allocation as well as
// the plan. It must run after tensors are allocated.
void ExpectNoLiveOverlap(Interpreter& interpreter) {
  const std::vector<Live> live = ReferenceLifetimes(interpreter);
  // The gap of kBoundMemorySlack bytes is required after the end of whichever tensor lies lower in
  // memory.
  const size_t slack = Interpreter::kBoundMemorySlack;
  for (size_t a = 0; a < live.size(); ++a) {
    // Skips constants and tensors that no operator, graph input or graph output refers to.
    if (live[a].first > live[a].last) continue;
    const TfLiteTensor* ta = interpreter.tensor(static_cast<int>(a));
    ASSERT_NE(ta->data.raw, nullptr) << "tensor " << a;
    for (size_t b = a + 1; b < live.size(); ++b) {
      if (live[b].first > live[b].last || live[a].first > live[b].last ||
          live[b].first > live[a].last) {
        continue;
      }
      const TfLiteTensor* tb = interpreter.tensor(static_cast<int>(b));
      const bool apart = ta->data.raw + ta->bytes + slack <= tb->data.raw ||
                         tb->data.raw + tb->bytes + slack <= ta->data.raw;
      ASSERT_TRUE(apart) << "tensors " << a << " and " << b
                         << " are live together and overlap";
    }
  }
}

// What one run leaves behind for comparison: the output values, copied as floats, and the
// interpreter's tensor memory in bytes. A run that fails early returns with memory_bytes still 0.
struct Outcome {
  std::vector<std::vector<float>> outputs;
  size_t memory_bytes = 0;
};

// Builds `model` on the reference kernels with `layout`, fills the inputs
// with `inputs` (or seeded values) and invokes; with shared memory it
// invokes a second time, which must give the same outputs (the inputs kept
// their values), and returns those.
Outcome RunWith(const std::string& bytes, TensorMemory layout,
                const std::vector<std::vector<float>>& inputs = {}) {
  Outcome run;
  absl::StatusOr<LoadedModel> loaded = LoadModel(bytes);
  EXPECT_TRUE(loaded.ok()) << loaded.status();
  if (!loaded.ok()) return run;
  absl::StatusOr<std::unique_ptr<Interpreter>> built =
      BuildReferenceInterpreter(*loaded->model);
  EXPECT_TRUE(built.ok()) << built.status();
  if (!built.ok()) return run;
  Interpreter& interpreter = **built;
  // The layout has to be set before allocation; afterwards SetTensorMemory is refused.
  EXPECT_TRUE(interpreter.SetTensorMemory(layout).ok());
  EXPECT_TRUE(interpreter.TryAllocateTensors().ok());
  if (layout == TensorMemory::kShared) ExpectNoLiveOverlap(interpreter);
  // The seed is the same for each call, so a shared and a separate run of one model get identical
  // inputs.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (size_t i = 0; i < interpreter.inputs().size(); ++i) {
    TfLiteTensor* t = interpreter.input_tensor(i);
    const size_t n = t->bytes / sizeof(float);
    for (size_t k = 0; k < n; ++k) {
      // Given values are used for the inputs they cover, and any input beyond the end of `inputs`
      // gets seeded ones.
      t->data.f[k] = i < inputs.size() ? inputs[i][k] : value(rng);
    }
  }
  std::vector<std::vector<float>> first;
  // The inputs are not refilled between passes. If an activation were placed over an input, the
  // first pass would destroy it and the second would compute from wrong values.
  const int passes = layout == TensorMemory::kShared ? 2 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    const absl::Status s = interpreter.TryInvoke();
    EXPECT_TRUE(s.ok()) << s;
    if (!s.ok()) return run;
    run.outputs.clear();
    for (size_t o = 0; o < interpreter.outputs().size(); ++o) {
      const TfLiteTensor* t = interpreter.output_tensor(o);
      // The values are copied because the next pass rewrites the tensors and the interpreter is
      // destroyed on return.
      run.outputs.emplace_back(t->data.f, t->data.f + t->bytes / sizeof(float));
    }
    if (pass == 0) first = run.outputs;
  }
  if (passes > 1) {
    EXPECT_EQ(first, run.outputs) << "a second Invoke gave other outputs";
  }
  run.memory_bytes = interpreter.tensor_memory_bytes();
  return run;
}

void ExpectBitwiseEqual(const Outcome& shared, const Outcome& separate) {
  ASSERT_EQ(shared.outputs.size(), separate.outputs.size());
  for (size_t o = 0; o < shared.outputs.size(); ++o) {
    ASSERT_EQ(shared.outputs[o].size(), separate.outputs[o].size());
    // memcmp is stricter than comparing floats: it tells 0.0 from -0.0, and it accepts NaNs with
    // equal bits, which == would reject.
    EXPECT_EQ(std::memcmp(shared.outputs[o].data(), separate.outputs[o].data(),
                          shared.outputs[o].size() * sizeof(float)),
              0)
        << "output " << o;
  }
}

TEST(SharedTensorMemoryTest, OpTableGivesWhatSeparateSlotsGive) {
  for (const OpCase& c : OpCases()) {
    if (c.gpu_only) continue;
    SCOPED_TRACE(c.name);
    const Outcome shared = RunWith(c.model, TensorMemory::kShared, c.inputs);
    const Outcome separate =
        RunWith(c.model, TensorMemory::kSeparate, c.inputs);
    ExpectBitwiseEqual(shared, separate);
    // Equality is allowed because a model whose tensors are all live at once, such as a single
    // operator with its inputs and output, has nothing to share.
    EXPECT_LE(shared.memory_bytes, separate.memory_bytes);
  }
}

TEST(SharedTensorMemoryTest, ThirdPartyModelsGiveWhatSeparateSlotsGive) {
  const std::string dir = ThirdPartyDir();
  if (dir.empty()) {
    GTEST_SKIP() << "no third-party models: " << VELMORA_SHARED_DIR
                 << "/models/thirdparty is absent";
  }
  for (const char* file :
       {"add.bin", "multi_add.bin", "test_model_redux_precision.bin",
        "hello_world_float.tflite", "mobilenet_v1_0.25_224_1_default_1.tflite",
        "deeplabv3.tflite"}) {
    SCOPED_TRACE(file);
    const std::string bytes = ReadFile(dir + "/" + file);
    ASSERT_FALSE(bytes.empty());
    // No inputs are passed, so both runs fill them from the same seeded sequence.
    const Outcome shared = RunWith(bytes, TensorMemory::kShared);
    const Outcome separate = RunWith(bytes, TensorMemory::kSeparate);
    ExpectBitwiseEqual(shared, separate);
    EXPECT_LE(shared.memory_bytes, separate.memory_bytes);
    RecordProperty(std::string(file) + "_shared_bytes",
                   std::to_string(shared.memory_bytes));
    RecordProperty(std::string(file) + "_separate_bytes",
                   std::to_string(separate.memory_bytes));
    // DeepLab's 57 MB of activations fit in a small part of that once
    // shared.
    if (std::string(file) == "deeplabv3.tflite") {
      // Shared memory must come to less than a quarter of the separate slots.
      EXPECT_LT(shared.memory_bytes * 4, separate.memory_bytes);
    }
  }
}

TEST(SharedTensorMemoryTest, LayoutIsChosenBeforeAllocation) {
  const OpCase& c = OpCases().front();
  absl::StatusOr<LoadedModel> loaded = LoadModel(c.model);
  ASSERT_TRUE(loaded.ok());
  absl::StatusOr<std::unique_ptr<Interpreter>> built =
      BuildReferenceInterpreter(*loaded->model);
  ASSERT_TRUE(built.ok());
  // Building alone reserves no tensor memory; the size is reported once tensors are allocated.
  EXPECT_EQ((*built)->tensor_memory_bytes(), 0u);
  ASSERT_TRUE((*built)->TryAllocateTensors().ok());
  EXPECT_GT((*built)->tensor_memory_bytes(), 0u);
  // Once tensors have addresses, a change of layout must be refused with an error, not silently
  // ignored.
  EXPECT_EQ((*built)->SetTensorMemory(TensorMemory::kSeparate).code(),
            absl::StatusCode::kFailedPrecondition);
}

}  // namespace
}  // namespace tflite::testing
