// What a run does when its stages run out of memory: an exception thrown by
// a stage on a worker thread becomes the run's error (never the end of the
// process), and reservations past the run's memory budget stop the run with
// a message naming the node, the bytes and the budget.
#include <cstdlib>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kit/framework/calculator_base.h"
#include "kit/framework/calculator_graph.h"
#include "kit/framework/calculator_registry.h"
#include "kit/framework/memory_budget.h"
#include "tests/framework/test_calculators.h"

namespace kit::testing {
namespace {

using ::testing::HasSubstr;

// Throws from the method its int side packet WHERE names: 0 Open,
// 1 Process, 2 Close; 3 throws a std::runtime_error from Process.
class ThrowingCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    cc->InputSidePackets().Tag("WHERE").Set<int>();
    return absl::OkStatus();
  }
  absl::Status Open(CalculatorContext* cc) override {
    where_ = cc->InputSidePackets().Tag("WHERE").Get<int>();
    if (where_ == 0) throw std::bad_alloc();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext*) override {
    if (where_ == 1) throw std::bad_alloc();
    if (where_ == 3) throw std::runtime_error("broken on purpose");
    return absl::OkStatus();
  }
  absl::Status Close(CalculatorContext*) override {
    if (where_ == 2) throw std::bad_alloc();
    return absl::OkStatus();
  }

 private:
  int where_ = -1;
};
REGISTER_CALCULATOR(ThrowingCalculator);

// Reserves its int side packet MIB mebibytes of the run's budget in Open.
class ReservingCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->InputSidePackets().Tag("MIB").Set<int>();
    cc->Outputs().Index(0).Set<int>();
    return absl::OkStatus();
  }
  absl::Status Open(CalculatorContext* cc) override {
    const int mebibytes = cc->InputSidePackets().Tag("MIB").Get<int>();
    return cc->ReserveMemory(static_cast<uint64_t>(mebibytes) << 20,
                             "test buffers");
  }
  absl::Status Process(CalculatorContext*) override { return StatusStop(); }
};
REGISTER_CALCULATOR(ReservingCalculator);

TEST(ResourceLimitsTest, ExceptionsFromStagesFailTheRunNotTheProcess) {
  struct Case {
    int where;
    absl::StatusCode code;
    std::string says;
  } cases[] = {
      {0, absl::StatusCode::kResourceExhausted,
       "Calculator::Open() for node \"thrower\" failed: out of memory"},
      {1, absl::StatusCode::kResourceExhausted,
       "Calculator::Process() for node \"thrower\" failed: out of memory"},
      {2, absl::StatusCode::kResourceExhausted,
       "Calculator::Close() for node \"thrower\" failed: out of memory"},
      {3, absl::StatusCode::kInternal,
       "the stage threw an exception: broken on purpose"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    CalculatorGraph graph;
    ASSERT_TRUE(graph
                    .Initialize(ParseConfig(R"pb(
                      input_stream: "in"
                      node {
                        name: "thrower"
                        calculator: "ThrowingCalculator"
                        input_stream: "in"
                        input_side_packet: "WHERE:where"
                      }
                    )pb"))
                    .ok());
    ASSERT_TRUE(graph.StartRun({{"where", MakePacket<int>(c.where)}}).ok());
    // Refused once the run has failed; the status is checked below.
    graph.AddPacketToInputStream("in", MakePacket<int>(1).At(Timestamp(1)))
        .IgnoreError();
    graph.CloseAllInputStreams().IgnoreError();
    absl::Status status = graph.WaitUntilDone();
    EXPECT_EQ(status.code(), c.code) << status;
    EXPECT_THAT(status.message(), HasSubstr(c.says));
  }
}

std::string ReservingGraph(int nodes) {
  std::string text;
  for (int i = 0; i < nodes; ++i) {
    absl::StrAppend(&text, "node { name: \"reserver_", i,
                    "\" calculator: \"ReservingCalculator\""
                    " input_side_packet: \"MIB:mib\" output_stream: \"out_",
                    i, "\" }\n");
  }
  return text;
}

// Sets or clears an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

absl::Status RunReserving(int nodes, int mebibytes, uint64_t budget) {
  CalculatorGraph graph;
  absl::Status status = graph.Initialize(ParseConfig(ReservingGraph(nodes)));
  if (!status.ok()) return status;
  graph.SetMemoryBudget(budget);
  status = graph.StartRun({{"mib", MakePacket<int>(mebibytes)}});
  if (!status.ok()) return status;
  return graph.WaitUntilDone();
}

TEST(ResourceLimitsTest, ReservationsPastTheBudgetStopTheRun) {
  ScopedEnv env(kMemoryBudgetEnvironmentVariable, nullptr);
  // 10 nodes of 10 MiB: within 200 MiB, not within 50 MiB.
  EXPECT_TRUE(RunReserving(10, 10, uint64_t{200} << 20).ok());
  absl::Status status = RunReserving(10, 10, uint64_t{50} << 20);
  EXPECT_EQ(status.code(), absl::StatusCode::kResourceExhausted) << status;
  EXPECT_THAT(status.message(),
              HasSubstr("failed: the node needs 10485760 bytes for test "
                        "buffers, but the graph "
                        "run's memory budget of 52428800 bytes has only "));
  EXPECT_THAT(status.message(),
              HasSubstr("Calculator::Open() for node \"reserver_"));
  // One reservation larger than the whole budget.
  status = RunReserving(1, 60, uint64_t{50} << 20);
  EXPECT_EQ(status.code(), absl::StatusCode::kResourceExhausted) << status;
  EXPECT_THAT(status.message(), HasSubstr("has only 52428800 left"));
}

TEST(ResourceLimitsTest, TheBudgetComesFromTheEnvironmentOrTheDefault) {
  {
    ScopedEnv env(kMemoryBudgetEnvironmentVariable, nullptr);
    EXPECT_EQ(DefaultMemoryBudget(), kDefaultMemoryBudgetBytes);
    // 5000 nodes of 14 MiB do not fit the default; 200 do.
    EXPECT_EQ(RunReserving(5000, 14, 0).code(),
              absl::StatusCode::kResourceExhausted);
    EXPECT_TRUE(RunReserving(200, 14, 0).ok());
  }
  for (const char* ignored : {"", "0", "-5", "lots", "12abc"}) {
    ScopedEnv env(kMemoryBudgetEnvironmentVariable, ignored);
    EXPECT_EQ(DefaultMemoryBudget(), kDefaultMemoryBudgetBytes) << ignored;
  }
  ScopedEnv env(kMemoryBudgetEnvironmentVariable, "50");
  EXPECT_EQ(DefaultMemoryBudget(), uint64_t{50} << 20);
  absl::Status status = RunReserving(10, 10, 0);
  EXPECT_EQ(status.code(), absl::StatusCode::kResourceExhausted) << status;
  EXPECT_THAT(status.message(), HasSubstr("budget of 52428800 bytes"));
  // The graph's own setting comes first.
  EXPECT_TRUE(RunReserving(10, 10, uint64_t{200} << 20).ok());
}

}  // namespace
}  // namespace kit::testing
