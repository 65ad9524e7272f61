// The life of a run: start, the error state, cancel, closing the inputs,
// waiting, and graph services.
#include <chrono>
#include <thread>

#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "kit/framework/calculator_base.h"
#include "kit/framework/calculator_graph.h"
#include "kit/framework/calculator_registry.h"
#include "tests/framework/test_calculators.h"

namespace kit::testing {
namespace {

// Value and timestamp are the same number, so adding IntAt(0), IntAt(1) and so on in turn also
// keeps the timestamps of the stream rising, and a result can be traced back to its packet by
// value alone.
Packet IntAt(int value) { return MakePacket<int>(value).At(Timestamp(value)); }

// Serves just as the type argument of the service below. The factory returns an error, so no
// object of this type is made.
struct Unbuildable {};
// The factory answers with an error status instead of an object, so creating this service by
// default fails each time. The text "no device" is searched for in the start error further down,
// so the two must change together.
const GraphService<Unbuildable> kUnbuildable("kUnbuildable", [] {
  return absl::StatusOr<std::shared_ptr<Unbuildable>>(
      absl::UnavailableError("no device"));
});

// Asks for kUnbuildable; optionally.
template <bool kOptional>
class UnbuildableUserCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    // Held by reference, so that Optional() changes the request kept in the contract and not a
    // local copy. A request left as it is counts as required, and then a failed creation stops
    // StartRun.
    ServiceRequest& request = cc->UseService(kUnbuildable);
    if (kOptional) request.Optional();
    return absl::OkStatus();
  }
  // Reached when the graph starts in spite of the failed service, which is the optional case. A
  // non-null object becomes an error that fails the run, so a run that ends well also shows that
  // the node saw null here.
  absl::Status Open(CalculatorContext* cc) override {
    return cc->Service(kUnbuildable) == nullptr
               ? absl::OkStatus()
               : absl::InternalError("unexpected service object");
  }
  absl::Status Process(CalculatorContext*) override { return absl::OkStatus(); }
};
using RequiredUnbuildableCalculator = UnbuildableUserCalculator<false>;
using OptionalUnbuildableCalculator = UnbuildableUserCalculator<true>;
// Graph configurations find a calculator by the registered text, so the alias names and the
// strings in the service test below have to stay equal.
REGISTER_CALCULATOR(RequiredUnbuildableCalculator);
REGISTER_CALCULATOR(OptionalUnbuildableCalculator);

// Takes one graph object through three states: without a configuration, initialised but not
// started, and running. Calls that come too early must fail with a status and leave the object
// usable for the next state.
TEST(LifecycleTest, NeverStartedGraph) {
  CalculatorGraph graph;
  // Nothing to cancel, and waiting returns at once with an error.
  graph.Cancel();
  EXPECT_EQ(graph.WaitUntilDone().code(),
            absl::StatusCode::kFailedPrecondition);
  EXPECT_FALSE(
      graph.AddPacketToInputStream("in", IntAt(0)).ok());  // not initialised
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
  // The stream "in" is known now, so the refusal comes from the missing run. Here the code is
  // pinned down, while the add before Initialize is only required to fail.
  EXPECT_EQ(graph.AddPacketToInputStream("in", IntAt(0)).code(),
            absl::StatusCode::kFailedPrecondition);
  graph.Cancel();
  EXPECT_EQ(graph.WaitUntilDone().code(),
            absl::StatusCode::kFailedPrecondition);
  // The earlier cancel had no effect on the run that starts now.
  Collector out;
  // Attached after Initialize, which brings in the stream "out", and before StartRun, so that the
  // collector is in place before the first packet can flow.
  ASSERT_TRUE(out.Attach(graph, "out").ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  // A second start during a run is refused and must not disturb the run in progress: the packet
  // added next still has to come out at the end.
  EXPECT_FALSE(graph.StartRun({}).ok());
  ASSERT_TRUE(graph.AddPacketToInputStream("in", IntAt(0)).ok());
  // Has to come before the wait. With an open graph input more packets could still arrive, so the
  // run would not end by itself.
  ASSERT_TRUE(graph.CloseAllInputStreams().ok());
  EXPECT_TRUE(graph.WaitUntilDone().ok());
  EXPECT_EQ(out.Ints(), std::vector<int>({0}));
}

// A failing stage puts the graph into its error state: the error names the
// stage and method, later adds are refused with it, the run ends with it.
TEST(LifecycleTest, StageFailuresPutTheGraphInItsErrorState) {
  // The message is stored without a prefix because it is seen in two forms: bare from
  // WaitUntilDone, and behind "Graph has errors: " from a refused add.
  struct Case {
    const char* node;
    std::string message;
    absl::StatusCode code;
  };
  for (const Case& c :
       {Case{R"pb(node {
                    name: "model"
                    calculator: "FailOpenCalculator"
                    input_stream: "in"
                    output_stream: "out"
                  })pb",
             "Calculator::Open() for node \"model\" failed: open failed on "
             "purpose",
             absl::StatusCode::kNotFound},
        Case{R"pb(node {
                    name: "step"
                    calculator: "FailProcessCalculator"
                    input_stream: "in"
                    output_stream: "out"
                  })pb",
             "Calculator::Process() for node \"step\" failed: process failed "
             "on 3",
             absl::StatusCode::kDataLoss}}) {
    SCOPED_TRACE(c.message);
    CalculatorGraph graph;
    ASSERT_TRUE(graph
                    .Initialize(ParseConfig(
                        std::string("input_stream: \"in\" ") + c.node))
                    .ok());
    // Open fails after StartRun has returned success.
    ASSERT_TRUE(graph.StartRun({}).ok());
    // A default status is OK, so the loop below makes at least one add. Stages run apart from the
    // adding thread, so which add is the first to be refused is not fixed. The loop goes on until
    // one is, and its limit of 1000 keeps a graph that never fails from holding the test forever.
    absl::Status add;
    for (int i = 0; i < 1000 && add.ok(); ++i) {
      add = graph.AddPacketToInputStream("in", IntAt(i));
      // Packets 0 to 3 go in without a pause, since the second case fails on value 3. From 4 on,
      // each accepted add is followed by a short sleep that gives the stage time to fail before
      // the loop runs out.
      if (add.ok() && i > 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // If the loop ended without a refusal, the status is still OK with an empty message, and this
    // comparison fails.
    EXPECT_EQ(add.message(), "Graph has errors: " + c.message);
    EXPECT_TRUE(graph.HasError());
    absl::Status run = graph.WaitUntilDone();
    // The run keeps the code the stage itself returned, such as kNotFound from Open, even though
    // the framework has put the node and method in front of the text.
    EXPECT_EQ(run.code(), c.code);
    EXPECT_EQ(run.message(), c.message);
    // The error state outlasts the run: after the wait has returned, an add is still refused with
    // the same error. Timestamp 5000 lies above all those sent in the loop, so the order of
    // timestamps plays no part.
    EXPECT_EQ(graph.AddPacketToInputStream("in", IntAt(5000)).message(),
              "Graph has errors: " + c.message);
  }
}

// Cancel stops a run whose stage is busy and whose queue holds packets: the
// run ends as cancelled, the opened stages are closed, nothing hangs.
TEST(LifecycleTest, CancelStopsABusyRun) {
  // The log is reached through static calls and so is shared between tests. The result is dropped
  // on purpose: the call empties the log, because the first and last events and their number are
  // checked below.
  EventLog::Take();
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ParseConfig(R"pb(
                    input_stream: "in"
                    node {
                      calculator: "GateCalculator"
                      input_stream: "in"
                      output_stream: "gated"
                    }
                    node {
                      name: "log"
                      calculator: "EventLogCalculator"
                      input_stream: "gated"
                      output_stream: "out"
                    }
                  )pb"))
                  .ok());
  // The test makes the gate itself and keeps a pointer, so that it can let packets through while
  // the run goes on. It must be set before StartRun, which creates a default object for a
  // requested service that has none.
  auto gate = std::make_shared<TestGate>();
  ASSERT_TRUE(graph.SetServiceObject(kTestGate, gate).ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  // All 20 adds must succeed while the gate is still shut, which means that adding does not wait
  // for the node to take the packet. They fill the queue that the cancel has to deal with.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(graph.AddPacketToInputStream("in", IntAt(i)).ok());
  }
  // Lets two packets pass. The wait for two logged Process calls then makes sure that the cancel
  // hits a run in the middle of its work, with the second node opened and most of the 20 packets
  // still behind the gate.
  gate->Open(2);
  while (EventLog::Count("log:Process") < 2) std::this_thread::yield();
  graph.Cancel();
  EXPECT_EQ(graph.WaitUntilDone().code(), absl::StatusCode::kCancelled);
  // After a cancel the refusal carries kCancelled, unlike the kFailedPrecondition given before a
  // start.
  EXPECT_EQ(graph.AddPacketToInputStream("in", IntAt(100)).code(),
            absl::StatusCode::kCancelled);
  // Read only after WaitUntilDone has returned, when the stages have finished and can log nothing
  // more.
  std::vector<std::string> events = EventLog::Take();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "log:Open");
  EXPECT_EQ(events.back(), "log:Close");
  // Working through everything would log one Open, 20 Process and one Close, 22 events in all.
  // Fewer than 22 shows that queued packets were left out. The bound is loose because the exact
  // number at the moment of the cancel does not matter.
  EXPECT_LT(events.size(), 22u);
  // Cancelling again, or closing, after the end changes nothing.
  graph.Cancel();
  EXPECT_TRUE(graph.CloseAllInputStreams().ok());
  EXPECT_EQ(graph.WaitUntilDone().code(), absl::StatusCode::kCancelled);
}

// Closing the inputs drains the graph: each stage sees every packet, then
// Close once, and the run ends well.
TEST(LifecycleTest, ClosingInputsEndsTheRun) {
  EventLog::Take();
  CalculatorGraph graph;
  // Stream "b" gets no packet at all, so "first" has to learn from its closing that nothing will
  // come there. Stream "y" is read by no node, which must not keep the run from ending.
  ASSERT_TRUE(graph
                  .Initialize(ParseConfig(R"pb(
                    input_stream: "a"
                    input_stream: "b"
                    node {
                      name: "first"
                      calculator: "EventLogCalculator"
                      input_stream: "a"
                      input_stream: "b"
                      output_stream: "x"
                      output_stream: "y"
                    }
                    node {
                      name: "second"
                      calculator: "EventLogCalculator"
                      input_stream: "x"
                      output_stream: "out"
                    }
                  )pb"))
                  .ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(graph.AddPacketToInputStream("a", IntAt(i)).ok());
  }
  ASSERT_TRUE(graph.CloseInputStream("a").ok());
  // Timestamp 9 is above the last one sent, 4, so it would be in order. The add fails because the
  // stream is closed.
  EXPECT_FALSE(graph.AddPacketToInputStream("a", IntAt(9)).ok());
  // An unknown stream name is reported as an error and not passed over in silence.
  EXPECT_FALSE(graph.CloseInputStream("nope").ok());
  // Stream "a" is closed already. Closing all streams accepts that and returns OK, so a caller may
  // mix single closes with this call.
  ASSERT_TRUE(graph.CloseAllInputStreams().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  std::vector<std::string> events = EventLog::Take();
  auto count = [&](const std::string& e) {
    return std::count(events.begin(), events.end(), e);
  };
  EXPECT_EQ(count("first:Open"), 1);
  EXPECT_EQ(count("first:Process"), 5);
  EXPECT_EQ(count("first:Close"), 1);
  // The five packets on "a" each cause one Process in "first", which passes them on through "x",
  // so the second node must count five as well.
  EXPECT_EQ(count("second:Process"), 5);
  EXPECT_EQ(count("second:Close"), 1);
  // Close comes after every Process of the same stage.
  auto last_process =
      std::find(events.rbegin(), events.rend(), "second:Process");
  // Both searches start at the end, so a smaller distance means a later event. If the log ends
  // with "second:Process", "second:Close", the distances are 1 and 0. The counts above have
  // already shown that both events exist.
  auto close = std::find(events.rbegin(), events.rend(), "second:Close");
  EXPECT_LT(close - events.rbegin(), last_process - events.rbegin());
}

// Covers three outcomes for a service that the test did not set: created because a node asks for
// it, not created because none does, and failing to be created, where the request decides whether
// the graph may start.
TEST(LifecycleTest, ServicesAreCreatedForTheNodesThatAskForThem) {
  const char* kGate = R"pb(
    input_stream: "in"
    node {
      calculator: "GateCalculator"
      input_stream: "in"
      output_stream: "out"
    }
  )pb";
  {
    // Created by the service's default when not set.
    CalculatorGraph graph;
    ASSERT_TRUE(graph.Initialize(ParseConfig(kGate)).ok());
    // Initialize creates no service objects. The default one appears during StartRun, so the
    // pointer is null before it and set after it.
    EXPECT_EQ(graph.GetServiceObject(kTestGate), nullptr);
    ASSERT_TRUE(graph.StartRun({}).ok());
    std::shared_ptr<TestGate> gate = graph.GetServiceObject(kTestGate);
    ASSERT_NE(gate, nullptr);
    // Without this the node would hold the packet at the gate and the wait below would not return.
    // It also shows that the object handed out here is the one the node uses.
    gate->OpenForever();
    ASSERT_TRUE(graph.AddPacketToInputStream("in", IntAt(1)).ok());
    ASSERT_TRUE(graph.CloseAllInputStreams().ok());
    EXPECT_TRUE(graph.WaitUntilDone().ok());
  }
  {
    // Not created when no node asks for it.
    CalculatorGraph graph;
    ASSERT_TRUE(graph
                    .Initialize(ParseConfig(R"pb(
                      input_stream: "in"
                      node { calculator: "SinkCalculator" input_stream: "in" }
                    )pb"))
                    .ok());
    // The block ends with the inputs open and without a wait, so it is left to the destructor of
    // the graph to end this run.
    ASSERT_TRUE(graph.StartRun({}).ok());
    EXPECT_EQ(graph.GetServiceObject(kTestGate), nullptr);
  }
  struct Case {
    const char* calculator;
    bool starts;
  };
  for (const Case& c : {Case{"RequiredUnbuildableCalculator", false},
                        Case{"OptionalUnbuildableCalculator", true}}) {
    SCOPED_TRACE(c.calculator);
    CalculatorGraph graph;
    CalculatorGraphConfig config;
    config.add_input_stream("in");
    auto* node = config.add_node();
    node->set_calculator(c.calculator);
    node->add_input_stream("in");
    // Succeeds in both cases, even for the service that cannot be made: its factory matters only
    // once StartRun needs the object.
    ASSERT_TRUE(graph.Initialize(config).ok());
    absl::Status status = graph.StartRun({});
    EXPECT_EQ(status.ok(), c.starts) << status;
    // The error has to name the service and also carry the factory's own reason. No run exists
    // after a failed start, so there is nothing to close or wait for.
    if (!c.starts) {
      EXPECT_TRUE(absl::StrContains(status.message(), "kUnbuildable"));
      EXPECT_TRUE(absl::StrContains(status.message(), "no device"));
      continue;
    }
    ASSERT_TRUE(graph.CloseAllInputStreams().ok());
    EXPECT_TRUE(graph.WaitUntilDone().ok());
  }
}

// The configuration gives no type for the stream "in". The "int" expected in the message comes
// from what the node reading the stream declares, and it is checked in the add call itself, before
// the packet reaches a node.
TEST(LifecycleTest, WrongPacketTypeOnAGraphInputIsRefused) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ParseConfig(R"pb(
                    input_stream: "in"
                    node {
                      calculator: "DropOddCalculator"
                      input_stream: "in"
                      output_stream: "out"
                    }
                  )pb"))
                  .ok());
  Collector out;
  ASSERT_TRUE(out.Attach(graph, "out").ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  absl::Status status = graph.AddPacketToInputStream(
      "in", MakePacket<std::string>("two").At(Timestamp(2)));
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE(absl::StrContains(status.message(), "int")) << status;
  // The refused add leaves no trace: timestamp 2 can be used again, and the graph has not gone
  // into its error state. The value 2 is even, so it passes the node and is the single output.
  ASSERT_TRUE(graph.AddPacketToInputStream("in", IntAt(2)).ok());
  ASSERT_TRUE(graph.CloseAllInputStreams().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  EXPECT_EQ(out.Ints(), std::vector<int>({2}));
}

// Declares an output side packet and never sets it.
class SilentSidePacketCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    // Makes this node the producer of the side packet, so a graph that reads it is complete on
    // paper. That the value never comes shows only during the run.
    cc->OutputSidePackets().Index(0).Set<int>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext*) override { return absl::OkStatus(); }
};
REGISTER_CALCULATOR(SilentSidePacketCalculator);

// A side packet whose producer ends without setting it: a consumer that
// needs it fails the run, one that declared it optional opens without it.
TEST(LifecycleTest, SidePacketThatIsNeverSet) {
  struct Case {
    const char* reader;
    bool ok;
  };
  for (const Case& c : {Case{"SinkCalculator", false},
                        Case{"SidePacketReaderCalculator", true}}) {
    SCOPED_TRACE(c.reader);
    CalculatorGraph graph;
    CalculatorGraphConfig config = ParseConfig(R"pb(
      input_stream: "in"
      node {
        name: "silent"
        calculator: "SilentSidePacketCalculator"
        output_side_packet: "v"
      }
    )pb");
    auto* reader = config.add_node();
    reader->set_name("reader");
    reader->set_calculator(c.reader);
    reader->add_input_stream("in");
    // Only the reading calculator has an output, so a stream is added, and a collector attached,
    // in that case alone.
    if (c.ok) reader->add_output_stream("out");
    // SinkCalculator takes any side packet as required; the reader's VALUE
    // is optional.
    reader->add_input_side_packet(c.ok ? "VALUE:v" : "v");
    ASSERT_TRUE(graph.Initialize(config).ok());
    Collector out;
    if (c.ok) {
      ASSERT_TRUE(out.Attach(graph, "out").ok());
    }
    // Starts in both cases. Side packets are set while nodes open, so at this point it cannot yet
    // be known that "silent" will set none.
    ASSERT_TRUE(graph.StartRun({}).ok());
    // In the failing case the run may already be in its error state, so these two calls can
    // succeed or fail depending on timing. Their results are dropped, and the status of the whole
    // run decides.
    graph.AddPacketToInputStream("in", IntAt(1)).IgnoreError();
    graph.CloseAllInputStreams().IgnoreError();
    absl::Status run = graph.WaitUntilDone();
    EXPECT_EQ(run.ok(), c.ok) << run;
    if (c.ok) {
      // The reader emits its side packet's value for an incoming packet, and -1 when it has none.
      // One packet was added, so one -1 comes out.
      EXPECT_EQ(out.Ints(), std::vector<int>({-1}));
    } else {
      EXPECT_EQ(run.message(),
                "Side packet \"v\" required by node \"reader\" was never set "
                "by node \"silent\".");
    }
  }
}

// "given" holds a string but feeds an input that takes an int. Values passed to StartRun are
// checked before it returns, so the error comes from the start itself and not from a later
// WaitUntilDone, as it would if a node's Open had failed.
TEST(LifecycleTest, SidePacketOfTheWrongTypeIsRefusedAtStart) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ParseConfig(R"pb(
                    input_stream: "in"
                    node {
                      calculator: "SidePacketReaderCalculator"
                      input_stream: "in"
                      output_stream: "out"
                      input_side_packet: "VALUE:v"
                    }
                    node {
                      calculator: "IntSourceCalculator"
                      input_side_packet: "VALUE:given"
                      output_side_packet: "v"
                    }
                  )pb"))
                  .ok());
  absl::Status status =
      graph.StartRun({{"given", MakePacket<std::string>("seven")}});
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE(absl::StrContains(status.message(), "\"given\"")) << status;
}

}  // namespace
}  // namespace kit::testing
