// Queue limits: throttled graph inputs, the waiting add and the
// add-if-not-full mode, and the relief of a throttle that leaves the graph
// without work.
#include <atomic>
#include <chrono>
#include <thread>

#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "kit/framework/calculator_graph.h"
#include "tests/framework/test_calculators.h"

namespace kit::testing {
namespace {

Packet IntAt(int value) { return MakePacket<int>(value).At(Timestamp(value)); }

// in -> gate -> out, one packet per queue.
const char kGatedGraph[] = R"pb(
  input_stream: "in"
  max_queue_size: 1
  node { calculator: "GateCalculator" input_stream: "in" output_stream: "out" }
)pb";

class GatedGraph {
 public:
  explicit GatedGraph(const char* config = kGatedGraph) {
    EXPECT_TRUE(graph.Initialize(ParseConfig(config)).ok());
    EXPECT_TRUE(graph.SetServiceObject(kTestGate, gate).ok());
    EXPECT_TRUE(out.Attach(graph, "out").ok());
    EXPECT_TRUE(graph.StartRun({}).ok());
  }
  // The gate holds packet 0 inside the stage and packet 1 fills the queue.
  void FillQueue() {
    ASSERT_TRUE(graph.AddPacketToInputStream("in", IntAt(0)).ok());
    while (gate->Waiting() == 0) std::this_thread::yield();
    ASSERT_TRUE(graph.AddPacketToInputStream("in", IntAt(1)).ok());
  }

  CalculatorGraph graph;
  std::shared_ptr<TestGate> gate = std::make_shared<TestGate>();
  Collector out;
};

TEST(ThrottlingTest, WaitingAddBlocksUntilTheStageTakesThePreviousPacket) {
  GatedGraph g;
  g.FillQueue();
  std::atomic<bool> returned{false};
  absl::Status add_status;
  std::thread adder([&] {
    add_status = g.graph.AddPacketToInputStream("in", IntAt(2));
    returned = true;
  });
  // While packet 1 waits in the full queue the add cannot return.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  g.gate->Open(1);  // packet 0 leaves the stage, packet 1 enters it
  adder.join();
  EXPECT_TRUE(add_status.ok()) << add_status;
  g.gate->OpenForever();
  ASSERT_TRUE(g.graph.CloseAllInputStreams().ok());
  ASSERT_TRUE(g.graph.WaitUntilDone().ok());
  EXPECT_EQ(g.out.Ints(), std::vector<int>({0, 1, 2}));
}

TEST(ThrottlingTest, AddIfNotFullRefusesAtOnce) {
  GatedGraph g;
  g.graph.SetGraphInputStreamAddMode(
      CalculatorGraph::GraphInputStreamAddMode::kAddIfNotFull);
  g.FillQueue();
  absl::Status status = g.graph.AddPacketToInputStream("in", IntAt(2));
  EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable) << status;
  g.gate->OpenForever();
  // Once the queue has room the same packet is accepted.
  ASSERT_TRUE(g.graph.WaitUntilIdle().ok());
  EXPECT_TRUE(g.graph.AddPacketToInputStream("in", IntAt(2)).ok());
  ASSERT_TRUE(g.graph.CloseAllInputStreams().ok());
  ASSERT_TRUE(g.graph.WaitUntilDone().ok());
  EXPECT_EQ(g.out.Ints(), std::vector<int>({0, 1, 2}));
}

TEST(ThrottlingTest, WaitingAddReturnsWhenTheGraphFails) {
  GatedGraph g(R"pb(
    input_stream: "in"
    input_stream: "bad"
    max_queue_size: 1
    num_threads: 2  # the gate holds one worker
    node {
      calculator: "GateCalculator"
      input_stream: "in"
      output_stream: "out"
    }
    node {
      name: "failing"
      calculator: "FailProcessCalculator"
      input_stream: "bad"
      output_stream: "ignored"
    }
  )pb");
  g.FillQueue();
  absl::Status add_status;
  std::thread adder(
      [&] { add_status = g.graph.AddPacketToInputStream("in", IntAt(2)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(g.graph.AddPacketToInputStream("bad", IntAt(3)).ok());
  adder.join();
  EXPECT_TRUE(absl::StrContains(add_status.message(), "Graph has errors: "))
      << add_status;
  EXPECT_TRUE(absl::StrContains(add_status.message(), "process failed on 3"))
      << add_status;
  EXPECT_EQ(g.graph.WaitUntilDone().code(), absl::StatusCode::kDataLoss);
}

// A node waits for input b while input a fills its queue: the graph has no
// work, so the throttle is lifted (or, with report_deadlock, the run fails)
// instead of the add waiting forever.
TEST(ThrottlingTest, ThrottleWithoutWorkIsRelievedOrReported) {
  for (bool report : {false, true}) {
    SCOPED_TRACE(report ? "report_deadlock" : "grow queues");
    CalculatorGraph graph;
    CalculatorGraphConfig config = ParseConfig(R"pb(
      input_stream: "a"
      input_stream: "b"
      max_queue_size: 2
      node {
        calculator: "PairCalculator"
        input_stream: "A:a"
        input_stream: "B:b"
        output_stream: "out"
      }
    )pb");
    config.set_report_deadlock(report);
    ASSERT_TRUE(graph.Initialize(config).ok());
    Collector out;
    ASSERT_TRUE(out.Attach(graph, "out").ok());
    ASSERT_TRUE(graph.StartRun({}).ok());
    absl::Status status;
    for (int i = 0; i < 6 && status.ok(); ++i) {
      status = graph.AddPacketToInputStream("a", IntAt(i));
    }
    if (report) {
      EXPECT_TRUE(absl::StrContains(status.message(), "Detected a deadlock"))
          << status;
      EXPECT_TRUE(graph.HasError());
      EXPECT_FALSE(graph.WaitUntilDone().ok());
      continue;
    }
    ASSERT_TRUE(status.ok()) << status;
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(graph.AddPacketToInputStream("b", IntAt(i)).ok());
    }
    ASSERT_TRUE(graph.CloseAllInputStreams().ok());
    ASSERT_TRUE(graph.WaitUntilDone().ok());
    EXPECT_EQ(out.Ints(), std::vector<int>(6, 3));
  }
}

// A source node feeding a full queue is parked, not spun, and resumes when
// the queue drains: everything it emits arrives.
TEST(ThrottlingTest, SourceNodeIsThrottledAndResumed) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ParseConfig(R"pb(
                    max_queue_size: 1
                    node {
                      calculator: "CounterSourceCalculator"
                      output_stream: "counts"
                      input_side_packet: "COUNT:n"
                    }
                    node {
                      calculator: "GateCalculator"
                      input_stream: "counts"
                      output_stream: "out"
                    }
                  )pb"))
                  .ok());
  auto gate = std::make_shared<TestGate>();
  ASSERT_TRUE(graph.SetServiceObject(kTestGate, gate).ok());
  Collector out;
  ASSERT_TRUE(out.Attach(graph, "out").ok());
  ASSERT_TRUE(graph.StartRun({{"n", MakePacket<int>(50)}}).ok());
  while (gate->Waiting() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(out.Ints().empty());
  gate->OpenForever();
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  std::vector<int> expected;
  for (int i = 0; i < 50; ++i) expected.push_back(i);
  EXPECT_EQ(out.Ints(), expected);
}

}  // namespace
}  // namespace kit::testing
