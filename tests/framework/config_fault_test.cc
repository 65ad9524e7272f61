// Configuration faults: each fixture is a small configuration in text form
// with the message pieces its fault must produce, at Initialize or at
// StartRun. None of them may crash, hang or start a run.
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "kit/framework/calculator_graph.h"
#include "kit/framework/subgraph.h"
#include "tests/framework/test_calculators.h"

namespace kit::testing {
namespace {

// Names the call that has to report the fault. kStartRun also claims that Initialize accepts the
// same configuration, which the test asserts before it goes on.
enum class Stage { kInitialize, kStartRun };

// One row of the fault table, read by the parameterised test below. Rows are written as plain
// aggregates, so the order of the fields matters: name, config, stage, pieces, then side packets.
struct FaultCase {
  const char* name;
  const char* config;
  Stage stage;
  // Each piece has to occur somewhere in the message, in no set order, so a row fixes just the
  // words that matter and the text around them may vary.
  std::vector<std::string> pieces;
  // Side packets passed to StartRun (all ints).
  std::vector<std::string> side_packets = {};
};

// GoogleTest prints the parameter when a row fails; the name alone keeps that output short, where
// the default would dump the bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// A subgraph with one input stream IN, one output stream OUT and an
// optional side packet SIDE.
const bool kSubgraphRegistered = [] {
  // This runs during static initialisation, before main, so the subgraph is in the registry by the
  // time a test expands it, and one registration serves the table as well as the damaged-bytes
  // test at the end.
  absl::Status status = SubgraphRegistry::RegisterConfig(ParseConfig(R"pb(
    type: "FaultTestSubgraph"
    input_stream: "IN:in"
    output_stream: "OUT:out"
    input_side_packet: "SIDE:side"
    node {
      calculator: "PassThroughCalculator"
      input_stream: "in"
      output_stream: "out"
    }
  )pb"));
  // A status cannot be asserted outside a test, so the outcome is kept as a bool and the
  // parameterised test checks it first. Otherwise a failed registration would show up as a
  // puzzling message mismatch in the subgraph rows.
  return status.ok();
}();

// The fixture adds nothing but the parameter type. The plain TEST cases further down use the same
// suite name without this class; GoogleTest keeps them apart because the instantiated suite is
// called Faults/ConfigFaultTest.
class ConfigFaultTest : public ::testing::TestWithParam<FaultCase> {};

// Takes a row as far as the call named by its stage, then looks for the pieces in the status of
// that call.
TEST_P(ConfigFaultTest, FailsWithItsMessagePieces) {
  ASSERT_TRUE(kSubgraphRegistered);
  const FaultCase& c = GetParam();
  CalculatorGraph graph;
  absl::Status status = graph.Initialize(ParseConfig(c.config));
  if (c.stage == Stage::kStartRun) {
    // If Initialize already failed, the message would come from the wrong call and could match by
    // chance, so the row stops here.
    ASSERT_TRUE(status.ok()) << status;
    std::map<std::string, Packet> side_packets;
    for (const std::string& name : c.side_packets) {
      // Just one row passes a side packet, and its fault is that the name is both provided and
      // generated. The content plays no part, so an int will do even for a name that speaks of a
      // callback.
      side_packets[name] = MakePacket<int>(1);
    }
    // The status of Initialize is overwritten, so the checks below serve both stages.
    status = graph.StartRun(side_packets);
  }
  // ASSERT, so that a wrongly accepted configuration fails once here instead of once for each
  // piece.
  ASSERT_FALSE(status.ok());
  for (const std::string& piece : c.pieces) {
    // EXPECT, so that one run lists all the missing pieces, each with the full message beside it.
    EXPECT_TRUE(absl::StrContains(status.message(), piece))
        << "message: " << status.message() << "\nmissing: " << piece;
  }
  // The graph never ran.
  EXPECT_FALSE(graph.WaitUntilDone().ok());
}

// Node indices in the expected text are positions after sorting by data flow: in
// ConsumedGraphInputNotDeclared the faulty node is written second, but it produces x for the other
// one and so has index 0. The thread limit is 256. TooManyExecutorThreads breaks it with one pool,
// while TooManyExecutorThreadsInAll has two pools of 200, each within the limit, that make 400
// together. Limits of executors are reported by StartRun, the graph's own num_threads by
// Initialize.
INSTANTIATE_TEST_SUITE_P(
    Faults, ConfigFaultTest,
    ::testing::Values(
        FaultCase{"EmptyConfigWithSink",
                  R"pb(node {
                         calculator: "SinkCalculator"
                         input_stream: "output_video"
                       })pb",
                  Stage::kInitialize,
                  {"Input Stream \"output_video\" for node with sorted index 0 "
                   "does not have a corresponding output stream."}},
        FaultCase{
            "NoProducerOfOutputAfterOtherNodes",
            R"pb(
              input_stream: "input_video"
              node {
                calculator: "PassThroughCalculator"
                input_stream: "input_video"
                output_stream: "a"
              }
              node {
                calculator: "PassThroughCalculator"
                input_stream: "a"
                output_stream: "b"
              }
              node { calculator: "SinkCalculator" input_stream: "output_video" }
            )pb",
            Stage::kInitialize,
            {"Input Stream \"output_video\" for node with sorted index 2 "
             "does not have a corresponding output stream."}},
        FaultCase{"ConsumedGraphInputNotDeclared",
                  R"pb(
                    node { calculator: "SinkCalculator" input_stream: "x" }
                    node {
                      calculator: "PassThroughCalculator"
                      input_stream: "input_video"
                      output_stream: "x"
                    }
                  )pb",
                  Stage::kInitialize,
                  {"Input Stream \"input_video\" for node with sorted index 0 "
                   "does not have a corresponding output stream."}},
        FaultCase{"StreamDefinedTwiceByInputAndNode",
                  R"pb(
                    input_stream: "input_video"
                    node {
                      calculator: "CounterSourceCalculator"
                      output_stream: "input_video"
                    }
                  )pb",
                  Stage::kInitialize,
                  {"Output Stream \"input_video\" defined twice."}},
        FaultCase{
            "StreamDefinedTwiceByTwoNodes",
            R"pb(
              node { calculator: "CounterSourceCalculator" output_stream: "s" }
              node { calculator: "CounterSourceCalculator" output_stream: "s" }
            )pb",
            Stage::kInitialize,
            {"Output Stream \"s\" defined twice."}},
        FaultCase{"UnknownCalculator",
                  R"pb(node { calculator: "NoSuchCalculator" })pb",
                  Stage::kInitialize,
                  {"No registered object with name: NoSuchCalculator",
                   "Unable to find Calculator \"NoSuchCalculator\""}},
        FaultCase{"UnregisteredInputStreamHandler",
                  R"pb(
                    input_stream: "in"
                    node {
                      calculator: "SinkCalculator"
                      input_stream: "in"
                      input_stream_handler {
                        input_stream_handler: "SyncSetInputStreamHandler"
                      }
                    }
                  )pb",
                  Stage::kInitialize,
                  {"\"SyncSetInputStreamHandler\" is not a registered input "
                   "stream handler."}},
        FaultCase{"UnregisteredGraphDefaultInputStreamHandler",
                  R"pb(
                    input_stream: "in"
                    input_stream_handler { input_stream_handler: "NoHandler" }
                    node { calculator: "SinkCalculator" input_stream: "in" }
                  )pb",
                  Stage::kInitialize,
                  {"\"NoHandler\" is not a registered input stream handler."}},
        FaultCase{"UnregisteredOutputStreamHandler",
                  R"pb(
                    input_stream: "in"
                    node {
                      calculator: "PassThroughCalculator"
                      input_stream: "in"
                      output_stream: "out"
                      output_stream_handler {
                        output_stream_handler: "FastOutputStreamHandler"
                      }
                    }
                  )pb",
                  Stage::kInitialize,
                  {"\"FastOutputStreamHandler\" is not a registered output "
                   "stream handler."}},
        FaultCase{"UndeclaredExecutor",
                  R"pb(
                    input_stream: "in"
                    node {
                      calculator: "SinkCalculator"
                      input_stream: "in"
                      executor: "gpu"
                    }
                  )pb",
                  Stage::kInitialize,
                  {"executor \"gpu\"", "not declared"}},
        FaultCase{"ExecutorWithoutType",
                  R"pb(
                    executor { name: "pool" }
                    input_stream: "in"
                    node {
                      calculator: "SinkCalculator"
                      input_stream: "in"
                      executor: "pool"
                    }
                  )pb",
                  Stage::kInitialize,
                  {"executor \"pool\"", "without a type"}},
        FaultCase{"ExecutorOfUnregisteredType",
                  R"pb(
                    executor { name: "pool" type: "FiberExecutor" }
                  )pb",
                  Stage::kInitialize,
                  {"No registered object with name: FiberExecutor"}},
        FaultCase{"TooManyThreads",
                  R"pb(
                    num_threads: 100000
                  )pb",
                  Stage::kInitialize,
                  {"num_threads must lie in 0..256, got 100000."}},
        FaultCase{
            "TooManyExecutorThreads",
            R"pb(
              executor {
                name: "pool"
                type: "ThreadPoolExecutor"
                options {
                  [kit.ThreadPoolExecutorOptions.ext] { num_threads: 100000 }
                }
              }
            )pb",
            Stage::kStartRun,
            {"executor \"pool\"", "num_threads must lie in 0..256"}},
        FaultCase{"TooManyExecutorThreadsInAll",
                  R"pb(
                    executor {
                      name: "a"
                      type: "ThreadPoolExecutor"
                      options {
                        [kit.ThreadPoolExecutorOptions.ext] { num_threads: 200 }
                      }
                    }
                    executor {
                      name: "b"
                      type: "ThreadPoolExecutor"
                      options {
                        [kit.ThreadPoolExecutorOptions.ext] { num_threads: 200 }
                      }
                    }
                  )pb",
                  Stage::kStartRun,
                  {"would start more than 256 threads in all"}},
        FaultCase{"PacketGenerator",
                  R"pb(
                    packet_generator {
                      packet_generator: "SomeGenerator"
                      output_side_packet: "x"
                    }
                  )pb",
                  Stage::kInitialize,
                  {"No registered object with name: SomeGenerator",
                   "PacketGenerator \"SomeGenerator\""}},
        FaultCase{"StatusHandler",
                  R"pb(
                    status_handler { status_handler: "SomeStatusHandler" }
                  )pb",
                  Stage::kInitialize,
                  {"No registered object with name: SomeStatusHandler",
                   "StatusHandler \"SomeStatusHandler\""}},
        FaultCase{"SubgraphTagNotDeclared",
                  R"pb(
                    input_stream: "in"
                    node {
                      calculator: "FaultTestSubgraph"
                      input_stream: "IN:in"
                      input_stream: "EXTRA:in"
                      output_stream: "OUT:out"
                    }
                  )pb",
                  Stage::kInitialize,
                  {"Tag \"EXTRA\" does not exist in the subgraph config."}},
        FaultCase{"SubgraphOutputSidePacketNotDeclared",
                  R"pb(
                    input_stream: "in"
                    node {
                      calculator: "FaultTestSubgraph"
                      input_stream: "IN:in"
                      output_side_packet: "MODEL:m"
                    }
                  )pb",
                  Stage::kInitialize,
                  {"Tag \"MODEL\" does not exist in the subgraph config."}},
        FaultCase{"CycleWithoutBackEdge",
                  R"pb(
                    input_stream: "in"
                    node {
                      name: "first"
                      calculator: "PassThroughCalculator"
                      input_stream: "in"
                      input_stream: "loop"
                      output_stream: "a"
                      output_stream: "b"
                    }
                    node {
                      name: "second"
                      calculator: "PassThroughCalculator"
                      input_stream: "a"
                      output_stream: "loop"
                    }
                  )pb",
                  Stage::kInitialize,
                  {"\"first\"", "\"second\"", "cycle", "back edge"}},
        FaultCase{"SidePacketCycle",
                  R"pb(
                    node {
                      name: "p"
                      calculator: "IntSourceCalculator"
                      input_side_packet: "VALUE:y"
                      output_side_packet: "x"
                    }
                    node {
                      name: "q"
                      calculator: "IntSourceCalculator"
                      input_side_packet: "VALUE:x"
                      output_side_packet: "y"
                    }
                  )pb",
                  Stage::kInitialize,
                  {"\"p\"", "\"q\"", "cycle"}},
        FaultCase{"BadEntrySyntax",
                  R"pb(
                    input_stream: "in"
                    node {
                      calculator: "PassThroughCalculator"
                      input_stream: "in"
                      output_stream: "Out:Bad:x:y"
                    }
                  )pb",
                  Stage::kInitialize,
                  {"Out:Bad:x:y"}},
        FaultCase{"TypeMismatchBetweenNodes",
                  R"pb(
                    input_stream: "in"
                    node {
                      calculator: "ThreadNameCalculator"
                      input_stream: "in"
                      output_stream: "name"
                    }
                    node {
                      calculator: "DropOddCalculator"
                      input_stream: "name"
                      output_stream: "out"
                    }
                  )pb",
                  Stage::kInitialize,
                  {"\"name\"", "int", "std::"}},
        FaultCase{"StageAsksForUnconnectedTag",
                  R"pb(
                    input_stream: "in"
                    node {
                      calculator: "PairCalculator"
                      input_stream: "A:in"
                      output_stream: "out"
                    }
                  )pb",
                  Stage::kInitialize,
                  {"B:0", "does not connect"}},
        FaultCase{"RequiredSidePacketsMissing",
                  R"pb(
                    input_stream: "in"
                    node {
                      calculator: "SinkCalculator"
                      input_stream: "in"
                      input_side_packet: "CALLBACK:first_callback"
                    }
                    node {
                      calculator: "SinkCalculator"
                      input_stream: "in"
                      input_side_packet: "second"
                    }
                  )pb",
                  Stage::kStartRun,
                  {"ValidateRequiredSidePackets failed to validate: ",
                   "Side packet \"first_callback\" is required but was not "
                   "provided.",
                   "Side packet \"second\" is required but was not provided."}},
        FaultCase{"SidePacketProvidedAndGenerated",
                  R"pb(
                    input_stream: "in"
                    node {
                      calculator: "IntSourceCalculator"
                      output_side_packet: "output_video_callback"
                    }
                    node {
                      calculator: "SinkCalculator"
                      input_stream: "in"
                      input_side_packet: "CALLBACK:output_video_callback"
                    }
                  )pb",
                  Stage::kStartRun,
                  {"Side packet \"output_video_callback\" is both provided and "
                   "generated by a PacketGenerator."},
                  {"output_video_callback"}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) {
      // GoogleTest builds the test's name from this, so a new row needs a name that is unique in
      // the table and made of letters, digits and underscores.
      return std::string(info.param.name);
    });

// Both configurations are the same, and the first is accepted, so the second refusal comes from
// the state of the graph and not from the text.
TEST(ConfigFaultTest, SecondInitializeIsRefused) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ParseConfig(R"pb(
                    input_stream: "in"
                    node { calculator: "SinkCalculator" input_stream: "in" }
                  )pb"))
                  .ok());
  absl::Status again = graph.Initialize(ParseConfig(R"pb(
    input_stream: "in"
    node { calculator: "SinkCalculator" input_stream: "in" }
  )pb"));
  // The whole message is compared here, not a piece of it, so a change of wording breaks this
  // test. An OK status would fail too, as its message is empty.
  EXPECT_EQ(again.message(), "CalculatorGraph can be initialized only once.");
}

// The counterpart of the test above: a failed attempt does not use up the graph. The first
// configuration asks for a calculator that cannot be found, and the same object must then accept a
// valid one.
TEST(ConfigFaultTest, FailedInitializeMayBeRetriedWithAnotherConfig) {
  CalculatorGraph graph;
  EXPECT_FALSE(
      graph.Initialize(ParseConfig(R"pb(node { calculator: "Nope" })pb")).ok());
  EXPECT_TRUE(graph
                  .Initialize(ParseConfig(R"pb(
                    input_stream: "in"
                    node { calculator: "SinkCalculator" input_stream: "in" }
                  )pb"))
                  .ok());
}

// A graph input that no node consumes is valid; adds to a name that is not
// a graph input are refused with the kit's words, and nothing is lost.
TEST(ConfigFaultTest, AddToStreamThatIsNotAGraphInput) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ParseConfig(R"pb(
                    input_stream: "other"
                    node { calculator: "SinkCalculator" input_stream: "other" }
                  )pb"))
                  .ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  // The graph is valid and already running, and its one input is "other", so the refusal concerns
  // nothing but the stream name.
  absl::Status status = graph.AddPacketToInputStream(
      "input_video", MakePacket<int>(1).At(Timestamp::Min()));
  EXPECT_EQ(status.message(),
            "AddPacketToInputStream called on input stream \"input_video\" "
            "which is not a graph input stream.");
  // The refusal goes back to the caller and is not recorded as an error of the run, which can
  // therefore still end well below.
  EXPECT_FALSE(graph.HasError());
  // Inputs have to be closed before waiting: the run lasts as long as a graph input may still
  // bring packets, and WaitUntilDone would block.
  EXPECT_TRUE(graph.CloseAllInputStreams().ok());
  EXPECT_TRUE(graph.WaitUntilDone().ok());
}

// Damaged serialized configurations: every prefix of a valid configuration,
// and copies with single flipped bytes, parse into whatever the parser kept.
// Initialising and starting them must never crash or hang.
TEST(ConfigFaultTest, DamagedBytesNeverCrash) {
  // The base configuration brings several features together, so that damage can hit a queue limit,
  // a named executor, a subgraph that must be expanded or a required side packet.
  // FaultTestSubgraph comes from the registration at the top.
  CalculatorGraphConfig config = ParseConfig(R"pb(
    input_stream: "input_video"
    max_queue_size: 2
    executor { name: "pool" type: "ThreadPoolExecutor" }
    node {
      calculator: "PassThroughCalculator"
      input_stream: "input_video"
      output_stream: "a"
      executor: "pool"
    }
    node {
      calculator: "FaultTestSubgraph"
      input_stream: "IN:a"
      output_stream: "OUT:output_video"
    }
    node {
      calculator: "SinkCalculator"
      input_stream: "output_video"
      input_side_packet: "CALLBACK:output_video_callback"
    }
  )pb");
  // The damage is done to the binary wire form, where a byte may be a field tag, a length or a
  // letter of a name. The copies thus range from broken structure to well-formed configurations
  // with odd names.
  std::string bytes = config.SerializeAsString();
  std::vector<std::string> damaged;
  // The bounds take in both ends: length 0 is an empty configuration, and length bytes.size() is
  // the undamaged one, on which the count at the end relies. Together with the flips below, N
  // bytes give 2N + 1 copies.
  for (size_t length = 0; length <= bytes.size(); ++length) {
    damaged.push_back(bytes.substr(0, length));
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::string flipped = bytes;
    // XOR with a nonzero mask changes the byte whatever its value: 0x0a becomes 0x50, for example.
    // The operation is done in int, hence the cast back to char.
    flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
    damaged.push_back(flipped);
  }
  // Counts the copies that pass both Initialize and StartRun. Without it the loop could skip them
  // all and the test would pass with no graph ever run.
  int started = 0;
  for (const std::string& data : damaged) {
    CalculatorGraphConfig parsed;
    // The result is ignored because a failed parse is part of the test: fields read before the
    // damage stay in parsed and go on to Initialize.
    parsed.ParseFromArray(data.data(), static_cast<int>(data.size()));
    // Each copy gets a new graph, since a graph that was once initialised refuses a second
    // configuration.
    CalculatorGraph graph;
    // A refusal is a good outcome here; what counts is that the call returns.
    if (!graph.Initialize(parsed).ok()) continue;
    // The sink requires this side packet, so without it even the undamaged copy would be refused
    // at StartRun.
    std::map<std::string, Packet> side_packets = {
        {"output_video_callback", MakePacket<int>(0)}};
    if (!graph.StartRun(side_packets).ok()) continue;
    ++started;
    // A flip may have renamed the input stream, or the run may have failed already, so the add can
    // be refused and its status says nothing about this test.
    graph
        .AddPacketToInputStream("input_video",
                                MakePacket<int>(1).At(Timestamp(1)))
        .IgnoreError();
    // Closing comes before waiting, as a healthy copy would otherwise wait for more input and the
    // test would hang.
    graph.CloseAllInputStreams().IgnoreError();
    // The run has to end before the next round, because graph is destroyed at the end of this one.
    // A run that ends in an error is accepted as well.
    graph.WaitUntilDone().IgnoreError();
  }
  // The undamaged configuration itself runs.
  EXPECT_GE(started, 1);
}

}  // namespace
}  // namespace kit::testing
