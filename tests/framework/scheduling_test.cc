// Scheduling order, timestamp bounds and the input policies.
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "gtest/gtest.h"
#include "kit/framework/calculator_graph.h"
#include "tests/framework/test_calculators.h"

namespace kit::testing {
namespace {

// Adds the values from "from" up to but not including "to", each at the timestamp equal to its
// value: 1 and 5 send 1, 2, 3 and 4. Later calls on the same stream must start above the last
// value sent. A failed ASSERT leaves just this helper, and the calling test goes on with the
// failure recorded.
void AddInts(CalculatorGraph& graph, const std::string& stream, int from,
             int to) {
  for (int i = from; i < to; ++i) {
    ASSERT_TRUE(
        graph
            .AddPacketToInputStream(stream, MakePacket<int>(i).At(Timestamp(i)))
            .ok());
  }
}

// A timestamp at which one input of a synchronising node gets no packet is
// settled by the bound the upstream node advances without emitting, so the
// node runs for every timestamp while the inputs are still open.
TEST(SchedulingTest, NodeThatEmitsNothingStillSettlesDownstream) {
  // PairCalculator waits for both inputs to settle; ImmediatePairCalculator
  // takes each packet as it comes.
  for (const char* calculator : {"PairCalculator", "ImmediatePairCalculator"}) {
    SCOPED_TRACE(calculator);
    // Chooses how strictly to check. With the immediate policy the grouping of packets into calls
    // depends on timing, so only totals can be compared; the waiting node has one correct
    // sequence.
    bool immediate = std::string(calculator) == "ImmediatePairCalculator";
    CalculatorGraph graph;
    ASSERT_TRUE(graph
                    .Initialize(ParseConfig(absl::StrReplaceAll(
                        R"pb(
                          input_stream: "in"
                          node {
                            calculator: "DropOddCalculator"
                            input_stream: "in"
                            output_stream: "even"
                          }
                          node {
                            calculator: "$CALCULATOR"
                            input_stream: "A:in"
                            input_stream: "B:even"
                            output_stream: "out"
                          }
                        )pb",
                        {{"$CALCULATOR", calculator}})))
                    .ok());
    Collector out;
    ASSERT_TRUE(out.Attach(graph, "out").ok());
    ASSERT_TRUE(graph.StartRun({}).ok());
    AddInts(graph, "in", 0, 6);
    // The outputs are read once the graph is idle but with "in" still open. Closing the input
    // first would settle all timestamps anyway, and the test could no longer show that the bound
    // alone did it.
    ASSERT_TRUE(graph.WaitUntilIdle().ok());
    // Each output is a bit mask of the inputs that had a packet in that call: 1 for A, 2 for B, 3
    // for both.
    std::vector<int> masks = out.Ints();
    if (immediate) {
      // Every packet is taken, without waiting for the other input.
      int a = 0, b = 0;
      for (int mask : masks) {
        a += mask & 1;
        b += (mask >> 1) & 1;
        // A mask of 0 would be a call without a packet on either input, which this policy must not
        // make.
        EXPECT_NE(mask, 0);
      }
      // A receives all six packets of "in". B receives those that DropOddCalculator lets through,
      // 0, 2 and 4, so three.
      EXPECT_EQ(a, 6);
      EXPECT_EQ(b, 3);
    } else {
      // At 0, 2 and 4 both inputs have a packet, giving 3. At 1, 3 and 5 the B side is settled
      // without one, giving 1. The result for 5 is the telling one, as no later packet on "even"
      // could have settled it.
      EXPECT_EQ(masks, std::vector<int>({3, 1, 3, 1, 3, 1}));
      EXPECT_EQ(out.Timestamps(), std::vector<int64_t>({0, 1, 2, 3, 4, 5}));
    }
    ASSERT_TRUE(graph.CloseAllInputStreams().ok());
    ASSERT_TRUE(graph.WaitUntilDone().ok());
  }
}

// With process_timestamp_bounds the node is also invoked for timestamps
// that its input settled without a packet.
TEST(SchedulingTest, ProcessTimestampBoundsInvokesForSettledTimestamps) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ParseConfig(R"pb(
                    input_stream: "in"
                    node {
                      calculator: "DropOddCalculator"
                      input_stream: "in"
                      output_stream: "even"
                    }
                    node {
                      calculator: "BoundsCalculator"
                      input_stream: "even"
                      output_stream: "out"
                    }
                  )pb"))
                  .ok());
  Collector out;
  ASSERT_TRUE(out.Attach(graph, "out").ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  // One timestamp at a time: a packet that arrives before the node ran for
  // an earlier settled timestamp would take its place.
  for (int i = 0; i < 5; ++i) {
    AddInts(graph, "in", i, i + 1);
    ASSERT_TRUE(graph.WaitUntilIdle().ok());
  }
  ASSERT_TRUE(graph.CloseAllInputStreams().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  // The stream "even" has packets at 0, 2 and 4 only. The outputs for 1 and 3 come from calls made
  // for a settled timestamp without a packet.
  EXPECT_EQ(out.Ints(), std::vector<int>({0, 1, 2, 3, 4}));
}

// A node with several invocations in flight runs them at once and finishes
// them out of order; the in-order output policy still publishes them by
// timestamp.
TEST(SchedulingTest, MaxInFlightKeepsOutputOrder) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ParseConfig(R"pb(
                    input_stream: "in"
                    num_threads: 4
                    node {
                      calculator: "ReverseDelayCalculator"
                      input_stream: "in"
                      output_stream: "out"
                      max_in_flight: 4
                    }
                  )pb"))
                  .ok());
  Collector out;
  ASSERT_TRUE(out.Attach(graph, "out").ok());
  // The counter is shared between tests and written by the stages, so it is reset while no stage
  // of this graph runs, before StartRun.
  max_running = 0;
  ASSERT_TRUE(graph.StartRun({}).ok());
  AddInts(graph, "in", 0, 16);
  // Closing right after the adds is fine: packets already queued are still worked through, and all
  // 16 are expected below.
  ASSERT_TRUE(graph.CloseAllInputStreams().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  std::vector<int> expected;
  for (int i = 0; i < 16; ++i) expected.push_back(i);
  EXPECT_EQ(out.Ints(), expected);
  // The invocations did overlap (each sleeps for milliseconds).
  EXPECT_GE(max_running.load(), 2);
  // Four calls are allowed in flight and the pool has four threads, so no more than 4 can overlap.
  // The lower bound asks for 2 and not 4, because how many really meet depends on how the threads
  // are scheduled.
  EXPECT_LE(max_running.load(), 4);
}

// A stage that declares one call at a time gets no parallel calls, whatever
// max_in_flight the configuration asks for.
TEST(SchedulingTest, MaxInFlightLeavesOneAtATimeStagesSerial) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ParseConfig(R"pb(
                    input_stream: "in"
                    num_threads: 4
                    node {
                      calculator: "SerialReverseDelayCalculator"
                      input_stream: "in"
                      output_stream: "out"
                      max_in_flight: 4
                    }
                  )pb"))
                  .ok());
  Collector out;
  ASSERT_TRUE(out.Attach(graph, "out").ok());
  max_running = 0;
  ASSERT_TRUE(graph.StartRun({}).ok());
  AddInts(graph, "in", 0, 16);
  ASSERT_TRUE(graph.CloseAllInputStreams().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  std::vector<int> expected;
  for (int i = 0; i < 16; ++i) expected.push_back(i);
  EXPECT_EQ(out.Ints(), expected);
  // Four threads were available, so the serial run comes from what the stage declares and not from
  // a lack of threads. Exactly 1 also shows that the counter was in use: 0 would mean that no call
  // had been counted.
  EXPECT_EQ(max_running.load(), 1);
}

// A packet that queues at a short stage while the stage's thread goes on to
// a long one (a long-running stage of two invocations in flight) is not
// left waiting behind it: another worker takes it, and the long stage runs
// both packets side by side. (Kept on the first thread, the second packet
// would reach the long stage only once the first had left it, and the two
// calls would never meet.)
TEST(SchedulingTest, WorkQueuedBehindALongStageRunsBesideIt) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ParseConfig(R"pb(
                    input_stream: "in"
                    num_threads: 4
                    node {
                      calculator: "GateCalculator"
                      input_stream: "in"
                      output_stream: "gated"
                    }
                    node {
                      calculator: "MeetCalculator"
                      input_stream: "gated"
                      output_stream: "out"
                      max_in_flight: 2
                    }
                  )pb"))
                  .ok());
  auto gate = std::make_shared<TestGate>();
  ASSERT_TRUE(graph.SetServiceObject(kTestGate, gate).ok());
  Collector out;
  ASSERT_TRUE(out.Attach(graph, "out").ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  // A first packet alone shows the runtime that the stage runs long.
  gate->Open(1);
  ASSERT_TRUE(
      graph.AddPacketToInputStream("in", MakePacket<int>(-1).At(Timestamp(0)))
          .ok());
  ASSERT_TRUE(graph.WaitUntilIdle().ok());
  // Idle workers have gone to sleep: none is awake to take work unasked.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  max_running = 0;
  // The second packet queues at the gate while the first waits in it.
  AddInts(graph, "in", 1, 2);
  while (gate->Waiting() == 0) std::this_thread::yield();
  AddInts(graph, "in", 2, 3);
  gate->Open(2);
  ASSERT_TRUE(graph.CloseAllInputStreams().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  EXPECT_EQ(out.Ints(), std::vector<int>({-1, 1, 2}));
  EXPECT_EQ(max_running.load(), 2);
}

// A long stage that has its next packet queued keeps its thread for it; the
// short stage its last output readied goes to another worker. Here that
// short stage is held at a gate: the long stage still runs its next packet.
// (Following the packet downstream first, the thread would wait at the
// gate, and the long stage with it.)
TEST(SchedulingTest, ALongStageWithMoreInputDoesNotWaitForItsConsumers) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ParseConfig(R"pb(
                    input_stream: "in"
                    num_threads: 4
                    node {
                      calculator: "MeetCalculator"
                      input_stream: "in"
                      output_stream: "long"
                    }
                    node {
                      calculator: "GateCalculator"
                      input_stream: "long"
                      output_stream: "out"
                    }
                  )pb"))
                  .ok());
  auto gate = std::make_shared<TestGate>();
  ASSERT_TRUE(graph.SetServiceObject(kTestGate, gate).ok());
  Collector out;
  ASSERT_TRUE(out.Attach(graph, "out").ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  gate->Open(1);
  meet_calls = 0;
  AddInts(graph, "in", -1, 0);  // 5 ms: the stage runs long
  ASSERT_TRUE(graph.WaitUntilIdle().ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Both queue at the long stage: the first runs, the second waits.
  for (int t = 1; t <= 2; ++t) {
    ASSERT_TRUE(graph
                    .AddPacketToInputStream(
                        "in", MakePacket<int>(-1 - t).At(Timestamp(t)))
                    .ok());
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (meet_calls.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(meet_calls.load(), 3);
  EXPECT_GE(gate->Waiting(), 1);
  gate->OpenForever();
  ASSERT_TRUE(graph.CloseAllInputStreams().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  EXPECT_EQ(out.Ints(), std::vector<int>({-1, -2, -3}));
}

// The fixed-size policy trims its queue while the stage is busy, so it
// drops packets; the default policy keeps them all.
TEST(SchedulingTest, FixedSizeHandlerDropsWhileDefaultKeeps) {
  // "handler" is text pasted into the node's configuration. It is empty for the second case, which
  // leaves the node with the default policy.
  struct Case {
    const char* handler;
    std::vector<int> expected;
  };
  for (const Case& c :
       {Case{R"pb(input_stream_handler {
                    input_stream_handler: "FixedSizeInputStreamHandler"
                    options {
                      [kit.FixedSizeInputStreamHandlerOptions.ext] {
                        trigger_queue_size: 2
                        target_queue_size: 1
                      }
                    }
                  })pb",
             {0, 4}},
        Case{"", {0, 1, 2, 3, 4}}}) {
    SCOPED_TRACE(c.handler);
    CalculatorGraph graph;
    ASSERT_TRUE(graph
                    .Initialize(ParseConfig(absl::StrReplaceAll(
                        R"pb(
                          input_stream: "in"
                          node {
                            calculator: "GateCalculator"
                            input_stream: "in"
                            output_stream: "out" $HANDLER
                          }
                        )pb",
                        {{"$HANDLER", c.handler}})))
                    .ok());
    // The test holds on to the gate to keep the stage busy while the queue fills. Without that, a
    // fast stage could take each packet as it arrives and there would be nothing to trim.
    auto gate = std::make_shared<TestGate>();
    ASSERT_TRUE(graph.SetServiceObject(kTestGate, gate).ok());
    Collector out;
    ASSERT_TRUE(out.Attach(graph, "out").ok());
    ASSERT_TRUE(graph.StartRun({}).ok());
    // Packet 0 goes in alone, and the loop waits until the stage stands at the gate with it. Only
    // then has 0 left the queue. Adding the others sooner could let the trimming drop 0 too.
    AddInts(graph, "in", 0, 1);
    while (gate->Waiting() == 0) std::this_thread::yield();
    // With a trigger of 2 and a target of 1 the queue goes as follows: 1 arrives and stays; 2
    // makes two packets, so 1 is dropped; 3 pushes out 2; 4 pushes out 3. Packet 4 is left, and
    // together with 0 in the stage this gives {0, 4}. The default policy keeps 1 to 4.
    AddInts(graph, "in", 1, 5);
    gate->OpenForever();
    ASSERT_TRUE(graph.CloseAllInputStreams().ok());
    ASSERT_TRUE(graph.WaitUntilDone().ok());
    EXPECT_EQ(out.Ints(), c.expected);
  }
}

// A stage emitting below its output bound (its offset of 0 promised
// nothing below the input timestamp) fails the run.
TEST(SchedulingTest, OutputBelowTheBoundFailsTheRun) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ParseConfig(R"pb(
                    input_stream: "in"
                    node {
                      name: "back"
                      calculator: "BackwardsCalculator"
                      input_stream: "in"
                      output_stream: "out"
                    }
                  )pb"))
                  .ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  // The adds are checked strictly only for this first packet. After it the stage may fail at any
  // moment, and a later add may then be refused.
  AddInts(graph, "in", 0, 1);
  absl::Status status;
  // Feeds packets until one is refused or 99 have gone in. Whether a refusal is seen here depends
  // on timing, so it is not checked; the status of the run decides.
  for (int i = 1; i < 100 && status.ok(); ++i) {
    status =
        graph.AddPacketToInputStream("in", MakePacket<int>(i).At(Timestamp(i)));
  }
  // Returns although the inputs were never closed, because an error in a stage ends the run by
  // itself.
  absl::Status run = graph.WaitUntilDone();
  EXPECT_TRUE(absl::StrContains(run.message(),
                                "Calculator::Process() for node \"back\""))
      << run;
  EXPECT_TRUE(absl::StrContains(run.message(), "Packet timestamp mismatch"))
      << run;
}

// The adds share one stream, so each row builds on the rows before it, and their order is part of
// the test.
TEST(SchedulingTest, GraphInputTimestampsMustStrictlyIncrease) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ParseConfig(R"pb(
                    input_stream: "in"
                    node {
                      calculator: "PassThroughCalculator"
                      input_stream: "in"
                      output_stream: "out"
                    }
                  )pb"))
                  .ok());
  Collector out;
  ASSERT_TRUE(out.Attach(graph, "out").ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  struct Add {
    Timestamp timestamp;
    bool ok;
  };
  // After 5 is accepted, a second 5 and then 4 are refused, the first for being equal and the
  // second for being lower. That 6 is accepted later shows that refused adds leave the stream
  // usable. Min() and Max() are both allowed for packets, while Unset(), Done() and PostStream()
  // are not.
  for (const Add& add :
       {Add{Timestamp::Min(), true}, Add{Timestamp(5), true},
        Add{Timestamp(5), false}, Add{Timestamp(4), false},
        Add{Timestamp::Unset(), false}, Add{Timestamp::Done(), false},
        Add{Timestamp(6), true}, Add{Timestamp::Max(), true},
        Add{Timestamp::PostStream(), false}}) {
    SCOPED_TRACE(add.timestamp.DebugString());
    EXPECT_EQ(
        graph.AddPacketToInputStream("in", MakePacket<int>(1).At(add.timestamp))
            .ok(),
        add.ok);
  }
  EXPECT_FALSE(
      graph.AddPacketToInputStream("in", Packet().At(Timestamp(9))).ok());
  ASSERT_TRUE(graph.CloseAllInputStreams().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  // The four timestamps marked true, in the order they were added. The refused packets must not
  // turn up downstream.
  EXPECT_EQ(out.Timestamps(),
            std::vector<int64_t>(
                {Timestamp::Min().Value(), 5, 6, Timestamp::Max().Value()}));
}

// Nodes open once the side packets they need exist, also when those come
// from other nodes' Open, in a chain.
TEST(SchedulingTest, SidePacketsFlowFromOpenToOpen) {
  CalculatorGraph graph;
  // The nodes are listed against the flow of the side packets: the reader needs "y", whose
  // producer needs "x", whose producer needs "given". Opening them in the listed order could not
  // work, so the graph has to order the opening by what is available.
  ASSERT_TRUE(graph
                  .Initialize(ParseConfig(R"pb(
                    input_stream: "in"
                    node {
                      calculator: "SidePacketReaderCalculator"
                      input_stream: "in"
                      output_stream: "out"
                      input_side_packet: "VALUE:y"
                    }
                    node {
                      calculator: "IntSourceCalculator"
                      input_side_packet: "VALUE:x"
                      output_side_packet: "y"
                    }
                    node {
                      calculator: "IntSourceCalculator"
                      input_side_packet: "VALUE:given"
                      output_side_packet: "x"
                    }
                  )pb"))
                  .ok());
  Collector out;
  ASSERT_TRUE(out.Attach(graph, "out").ok());
  ASSERT_TRUE(graph.StartRun({{"given", MakePacket<int>(5)}}).ok());
  AddInts(graph, "in", 0, 3);
  ASSERT_TRUE(graph.CloseAllInputStreams().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  // The given 5 passes unchanged through "x" and "y", and the reader emits it once for each of the
  // three packets.
  EXPECT_EQ(out.Ints(), std::vector<int>({5, 5, 5}));
}

// Side packets set by a node that opens while the run is still starting the
// later nodes are never lost: the consumer (last, behind many nodes) always
// sees the value.
TEST(SchedulingTest, SidePacketsFromEarlyOpenersReachLaterNodes) {
  // The source has no VALUE input here, unlike in the chain above, and the value the reader then
  // sees is 42.
  CalculatorGraphConfig config = ParseConfig(R"pb(
    input_stream: "in"
    node { calculator: "IntSourceCalculator" output_side_packet: "v" }
  )pb");
  // The 40 sinks stand between producer and reader. They lengthen the time in which the first node
  // may already have set "v" while later nodes are still being started, which is the moment this
  // test is after.
  for (int i = 0; i < 40; ++i) {
    auto* sink = config.add_node();
    sink->set_calculator("SinkCalculator");
    sink->add_input_stream("in");
  }
  auto* reader = config.add_node();
  reader->set_calculator("SidePacketReaderCalculator");
  reader->add_input_stream("in");
  reader->add_output_stream("out");
  reader->add_input_side_packet("VALUE:v");
  // A lost value would depend on thread timing and might not show in a single run, so the start is
  // repeated 50 times, with a new graph each time from the same configuration.
  for (int run = 0; run < 50; ++run) {
    CalculatorGraph graph;
    ASSERT_TRUE(graph.Initialize(config).ok());
    Collector out;
    ASSERT_TRUE(out.Attach(graph, "out").ok());
    ASSERT_TRUE(graph.StartRun({}).ok());
    AddInts(graph, "in", 0, 1);
    ASSERT_TRUE(graph.CloseAllInputStreams().ok());
    ASSERT_TRUE(graph.WaitUntilDone().ok()) << "run " << run;
    // ASSERT and not EXPECT, so the first bad run ends the test and its number is reported.
    ASSERT_EQ(out.Ints(), std::vector<int>({42})) << "run " << run;
  }
}

// A loop: the head node takes frames and, over a back edge, what its
// downstream node sends back. Closing the inputs ends the run; the head
// does not wait for the back edge, which only closes after the head.
TEST(SchedulingTest, LoopEndsWhenItsForwardInputsClose) {
  CalculatorGraph graph;
  // A packet goes from "in" through the head to "out", through the tail to "loop", and through the
  // head again to "returned". The back edge ":1" is the head's second input. The head needs the
  // immediate policy: a frame's partner on "loop" is made from that same frame, so waiting for
  // both at one timestamp would block the graph for good.
  ASSERT_TRUE(
      graph
          .Initialize(ParseConfig(R"pb(
            input_stream: "in"
            node {
              name: "head"
              calculator: "PassThroughCalculator"
              input_stream: "in"
              input_stream: "loop"
              output_stream: "out"
              output_stream: "returned"
              input_stream_info { tag_index: ":1" back_edge: true }
              input_stream_handler {
                input_stream_handler: "ImmediateInputStreamHandler"
              }
            }
            node {
              name: "tail"
              calculator: "PassThroughCalculator"
              input_stream: "out"
              output_stream: "loop"
            }
            node { calculator: "SinkCalculator" input_stream: "returned" }
          )pb"))
          .ok());
  Collector out, returned;
  ASSERT_TRUE(out.Attach(graph, "out").ok());
  ASSERT_TRUE(returned.Attach(graph, "returned").ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  AddInts(graph, "in", 0, 10);
  // All ten packets must have come round before the inputs close. The head does not wait for the
  // back edge after that, so packets still on their way round might not reach "returned".
  ASSERT_TRUE(returned.WaitFor(10));
  ASSERT_TRUE(graph.CloseAllInputStreams().ok());
  // The wait runs on a thread of its own, so that the test can give up after 20 seconds if the
  // loop does not end.
  std::future<absl::Status> done = std::async(
      std::launch::async, [&graph] { return graph.WaitUntilDone(); });
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Needed before leaving: the destructor of a future from std::async blocks until its task has
    // ended. Without the cancel, a loop that does not end would hang the test here instead of
    // failing it.
    graph.Cancel();
    FAIL() << "the loop did not end after its inputs closed";
  }
  EXPECT_TRUE(done.get().ok());
  EXPECT_EQ(out.Ints().size(), 10u);
  // Each frame comes back once and in order, still with the timestamp it entered with.
  EXPECT_EQ(returned.Timestamps(),
            std::vector<int64_t>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// The graph has no input streams, so there is nothing to close: the run ends once the source stops
// and what it sent has been worked through. With a count of 7 it emits 0 to 6, of which the even
// values 0, 2, 4 and 6 remain.
TEST(SchedulingTest, SourceNodeRunsUntilItStops) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ParseConfig(R"pb(
                    node {
                      calculator: "CounterSourceCalculator"
                      output_stream: "counts"
                      input_side_packet: "COUNT:n"
                    }
                    node {
                      calculator: "DropOddCalculator"
                      input_stream: "counts"
                      output_stream: "out"
                    }
                  )pb"))
                  .ok());
  Collector out;
  ASSERT_TRUE(out.Attach(graph, "out").ok());
  ASSERT_TRUE(graph.StartRun({{"n", MakePacket<int>(7)}}).ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  EXPECT_EQ(out.Ints(), std::vector<int>({0, 2, 4, 6}));
}

// Nodes run on the executor they name; the others on the default pool.
TEST(SchedulingTest, NodesRunOnTheirExecutor) {
  // Both nodes use the same calculator and read the same stream, so a difference between the
  // collected thread names can come only from the executor setting.
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ParseConfig(R"pb(
                    input_stream: "in"
                    num_threads: 2
                    executor {
                      name: "side"
                      type: "ThreadPoolExecutor"
                      options {
                        [kit.ThreadPoolExecutorOptions.ext] {
                          num_threads: 1
                          thread_name_prefix: "sidepool"
                        }
                      }
                    }
                    node {
                      calculator: "ThreadNameCalculator"
                      input_stream: "in"
                      output_stream: "on_default"
                    }
                    node {
                      calculator: "ThreadNameCalculator"
                      input_stream: "in"
                      output_stream: "on_side"
                      executor: "side"
                    }
                  )pb"))
                  .ok());
  Collector on_default, on_side;
  ASSERT_TRUE(on_default.Attach(graph, "on_default").ok());
  ASSERT_TRUE(on_side.Attach(graph, "on_side").ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  AddInts(graph, "in", 0, 20);
  ASSERT_TRUE(graph.CloseAllInputStreams().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  std::set<std::string> default_names, side_names;
  for (const Packet& p : on_default.Packets()) {
    default_names.insert(p.Get<std::string>());
  }
  for (const Packet& p : on_side.Packets()) {
    side_names.insert(p.Get<std::string>());
  }
  // The pool "side" has one thread, so all 20 packets must report the same name, made of the
  // prefix, a slash and the index 0.
  EXPECT_EQ(side_names, std::set<std::string>({"sidepool/0"}));
  // Guards the loop below, which would pass without checking anything if the set were empty.
  EXPECT_FALSE(default_names.empty());
  // Only the prefix is compared. The default pool has two threads, and which of them took which
  // packet, or whether both got work, is not fixed.
  for (const std::string& name : default_names) {
    EXPECT_TRUE(absl::StartsWith(name, "kit/")) << name;
  }
}

}  // namespace
}  // namespace kit::testing
