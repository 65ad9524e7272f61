// The switch: which channel it selects (options, side packets, conflicts),
// and that streams and side packets travel through the selected channel
// only while side packets entering it reach every channel.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/calculators/channel_probe_calculators.h"
#include "tests/calculators/graph_runner.h"

namespace kit::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Channel c of this switch emits the int c on PACKET.
std::string ConstantChannels(int channels) {
  // The order of the entries is the channel number, so an int c read back from PACKET proves that
  // channel c was selected. ConstantChannels(3) gives three entries whose int_value is 0, 1 and 2.
  std::string nodes;
  for (int c = 0; c < channels; ++c) {
    absl::StrAppend(&nodes,
                    "contained_node { calculator: "
                    "\"ConstantSidePacketCalculator\" options { "
                    "[kit.ConstantSidePacketCalculatorOptions.ext] { packet { "
                    "int_value: ",
                    c, " } } } }\n");
  }
  return nodes;
}

// One row of the selection table. A row either sets channel and expects a successful run, or
// leaves it unset and gives in error a part of the message that the failure must carry.
struct SelectionCase {
  const char* name;
  const char* options;   // extra SwitchContainerOptions fields
  const char* controls;  // input_side_packet entries of the switch
  std::map<std::string, Packet> side_packets;
  std::optional<int> channel;  // expected; unset when the graph must fail
  const char* error = "";      // part of the failure's message
  // Tells where an expected failure shows. When true, Initialize itself must refuse the config and
  // nothing is started. When false with channel unset, Initialize and Start must both succeed and
  // the message is looked for in the status of Finish.
  bool fails_at_initialize = false;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name on a
// failure instead of the bytes of the struct.
void PrintTo(const SelectionCase& test, std::ostream* os) { *os << test.name; }

class SwitchSelectionTest : public ::testing::TestWithParam<SelectionCase> {};

// Builds a switch of three constant channels, adds the row's options and control inputs, and reads
// which constant came out. The runner observes streams, so SidePacketAsStream turns the side
// packet "chosen" into "chosen_stream" first.
TEST_P(SwitchSelectionTest, SelectsTheChannelOrFails) {
  const SelectionCase& test = GetParam();
  const std::string config =
      absl::StrCat("node { calculator: \"SwitchContainer\" ", test.controls,
                   " output_side_packet: \"PACKET:chosen\" options { "
                   "[kit.SwitchContainerOptions.ext] { ",
                   ConstantChannels(3), test.options, " } } }\n",
                   SidePacketAsStream("chosen", "chosen_stream"));
  GraphRunner runner;
  absl::Status status = runner.Initialize(config, {"chosen_stream"});
  // Such a row has no usable graph after Initialize, so the test must return before Start.
  if (test.fails_at_initialize) {
    EXPECT_THAT(status.message(), HasSubstr(test.error));
    return;
  }
  ASSERT_TRUE(status.ok()) << status;
  // Start must succeed even for rows that select a bad channel, because their error is expected
  // from Finish.
  ASSERT_TRUE(runner.Start(test.side_packets).ok());
  status = runner.Finish();
  // Must come before the dereference of test.channel below, which is valid just for rows that
  // expect success.
  if (!test.channel.has_value()) {
    EXPECT_THAT(status.message(), HasSubstr(test.error));
    return;
  }
  ASSERT_TRUE(status.ok()) << status;
  // ElementsAre with one value also checks the count: exactly one packet, holding the selected
  // channel's number.
  EXPECT_THAT(runner.Values<int>("chosen_stream"), ElementsAre(*test.channel));
}

// Where two sources compete, they name different channels, so the result shows which one won:
// "select: 2" with a SELECT side packet of 0 must give 0, which also shows that 0 counts as a real
// choice and not as a missing one. For ENABLE, true means channel 1 and false channel 0.
// SelectBeyondTheChannels uses 3, the first number past the valid 0 to 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchSelectionTest,
    ::testing::Values(
        SelectionCase{"Default", "", "", {}, 0},
        SelectionCase{"OptionSelect", "select: 2", "", {}, 2},
        SelectionCase{"OptionEnableTrue", "enable: true", "", {}, 1},
        SelectionCase{"OptionEnableFalse", "enable: false", "", {}, 0},
        SelectionCase{"SelectSidePacketOverridesOptions",
                      "select: 1",
                      "input_side_packet: \"SELECT:choice\"",
                      {{"choice", MakePacket<int>(2)}},
                      2},
        SelectionCase{"SelectSidePacketZero",
                      "select: 2",
                      "input_side_packet: \"SELECT:choice\"",
                      {{"choice", MakePacket<int>(0)}},
                      0},
        SelectionCase{"AbsentSelectSidePacketKeepsOptions",
                      "select: 1",
                      "input_side_packet: \"SELECT:choice\"",
                      {},
                      1},
        SelectionCase{"EnableSidePacketOverridesSelectOption",
                      "select: 2",
                      "input_side_packet: \"ENABLE:flag\"",
                      {{"flag", MakePacket<bool>(true)}},
                      1},
        SelectionCase{"EnableSidePacketFalseOverridesEnableOption",
                      "enable: true",
                      "input_side_packet: \"ENABLE:flag\"",
                      {{"flag", MakePacket<bool>(false)}},
                      0},
        SelectionCase{"BothOptions",
                      "select: 1 enable: true",
                      "",
                      {},
                      std::nullopt,
                      "Only one of SwitchContainer options 'enable' and "
                      "'select' can be specified",
                      /*fails_at_initialize=*/true},
        SelectionCase{"BothInputs",
                      "",
                      "input_side_packet: \"SELECT:choice\" "
                      "input_side_packet: \"ENABLE:flag\"",
                      {},
                      std::nullopt,
                      "Only one of SwitchContainer inputs 'ENABLE' and "
                      "'SELECT' can be specified",
                      /*fails_at_initialize=*/true},
        SelectionCase{"SelectBeyondTheChannels",
                      "",
                      "input_side_packet: \"SELECT:choice\"",
                      {{"choice", MakePacket<int>(3)}},
                      std::nullopt,
                      "selects channel 3, but it has 3 channels"},
        SelectionCase{"NegativeSelectOption",
                      "select: -1",
                      "",
                      {},
                      std::nullopt,
                      "selects channel -1"}),
    [](const ::testing::TestParamInfo<SelectionCase>& info) {
      // This becomes part of the test's name, so each row's name must be unique and hold nothing
      // but letters, digits and underscores.
      return std::string(info.param.name);
    });

// The node has no options at all, so there is no channel to route to. An OK status has an empty
// message, so matching the text also proves that Initialize failed.
TEST(SwitchContainerTest, RefusesASwitchWithoutChannels) {
  GraphRunner runner;
  absl::Status status = runner.Initialize(
      "input_stream: \"in\" node { calculator: \"SwitchContainer\" "
      "input_stream: \"IN:in\" output_stream: \"OUT:out\" }",
      {});
  EXPECT_THAT(status.message(), HasSubstr("at least one contained_node"));
}

// A contained node must leave its ports to the switch. Here the switch's own IN and OUT are
// connected as usual, and the entry that must draw the refusal is the input_stream inside the
// contained node.
TEST(SwitchContainerTest, RefusesContainedNodesWithPortsOfTheirOwn) {
  GraphRunner runner;
  absl::Status status = runner.Initialize(
      "input_stream: \"in\" node { calculator: \"SwitchContainer\" "
      "input_stream: \"IN:in\" output_stream: \"OUT:out\" options { "
      "[kit.SwitchContainerOptions.ext] { contained_node { calculator: "
      "\"ChannelProbe0Calculator\" input_stream: \"IN:other\" } } } }",
      {});
  EXPECT_THAT(status.message(), HasSubstr("names streams or side packets"));
}

// Three probes in a switch with two streams in and out, a side packet in
// (SEED) and one out (NAME).
// `probe_settings` go into every contained node.
std::string ProbeSwitch(const std::string& controls,
                        const std::string& graph_inputs = "",
                        const std::string& probe_settings = "") {
  // Probe n is used as channel n. This holds because probe(0), probe(1) and probe(2) are appended
  // in that order below.
  auto probe = [&](int n) {
    return absl::StrCat(" contained_node { calculator: \"ChannelProbe", n,
                        "Calculator\" ", probe_settings, " }");
  };
  // A control that is a stream needs two arguments: `controls` connects it to the switch, and
  // `graph_inputs` declares it as an input of the graph. SELECT as a side packet needs `controls`
  // alone. NAME is turned into "name_stream" so that a test can observe it.
  return absl::StrCat(
      "input_stream: \"a\" input_stream: \"b\"\n", graph_inputs,
      "node { calculator: \"SwitchContainer\" ", controls,
      " input_stream: \"IN:0:a\" input_stream: \"IN:1:b\""
      " output_stream: \"OUT:0:x\" output_stream: \"OUT:1:y\""
      " input_side_packet: \"SEED:seed\" output_side_packet: \"NAME:name\""
      " options { [kit.SwitchContainerOptions.ext] {",
      probe(0), probe(1), probe(2), " } } }\n",
      SidePacketAsStream("name", "name_stream"));
}

// Returns the status rather than asserting on it, so that a test may also send a packet into a run
// that may already have failed.
absl::Status AddInt(GraphRunner& runner, const std::string& stream, int value,
                    int64_t timestamp) {
  return runner.graph().AddPacketToInputStream(
      stream, MakePacket<int>(value).At(Timestamp(timestamp)));
}

// The parameter is the number of the selected channel.
class SwitchRoutingTest : public ::testing::TestWithParam<int> {};

// Runs the same four packets through the switch for a fixed selection, then checks both sides:
// what leaves the switch, and what each probe saw, whether selected or not.
TEST_P(SwitchRoutingTest, StreamsPassTheSelectedChannelOnly) {
  const int selected = GetParam();
  // The counters are reached through static calls and outlive a single graph. The exact counts
  // checked at the end need them cleared before the run.
  ProbeCounters::Reset();
  GraphRunner runner;
  ASSERT_TRUE(runner
                  .Initialize(ProbeSwitch("input_side_packet: \"SELECT:sel\""),
                              {"x", "y", "name_stream"})
                  .ok());
  ASSERT_TRUE(runner
                  .Start({{"sel", MakePacket<int>(selected)},
                          {"seed", MakePacket<int>(7)}})
                  .ok());
  // Stream a gets packets at 10, 20 and 30 and stream b one at 20, so one timestamp has packets on
  // both streams and two have a packet on a alone.
  ASSERT_TRUE(AddInt(runner, "a", 1, 10).ok());
  ASSERT_TRUE(AddInt(runner, "b", 5, 20).ok());
  ASSERT_TRUE(AddInt(runner, "a", 2, 20).ok());
  ASSERT_TRUE(AddInt(runner, "a", 3, 30).ok());
  ASSERT_TRUE(runner.Finish().ok());

  // Probe n adds 100 * (n + 1) to what it passes, so a value tells which channel it went through.
  // With channel 1 selected the offset is 200: the inputs 1, 2, 3 on a give 201, 202, 203 on x,
  // and 5 on b gives 205 on y.
  const int offset = 100 * (selected + 1);
  EXPECT_THAT(runner.Values<int>("x"),
              ElementsAre(1 + offset, 2 + offset, 3 + offset));
  EXPECT_THAT(runner.Timestamps("x"), ElementsAre(10, 20, 30));
  EXPECT_THAT(runner.Values<int>("y"), ElementsAre(5 + offset));
  EXPECT_THAT(runner.Timestamps("y"), ElementsAre(20));
  EXPECT_THAT(runner.Values<std::string>("name_stream"),
              ElementsAre(absl::StrCat("probe ", selected)));
  // Channels that are not selected are still opened and still get SEED, but no stream packet may
  // reach them. The selected probe sees 4 packets, three from a and one from b.
  for (int probe = 0; probe < kProbeCount; ++probe) {
    SCOPED_TRACE(absl::StrCat("probe ", probe));
    const ProbeCounts counts = ProbeCounters::Get(probe);
    EXPECT_EQ(counts.opens, 1);
    EXPECT_EQ(counts.seed, 7);  // side packets entering reach every channel
    EXPECT_EQ(counts.processed_packets, probe == selected ? 4 : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Channels, SwitchRoutingTest,
                         ::testing::Values(0, 1, 2));

TEST(SwitchRoutingTest, PacketsPassAsTheyArriveWithoutWaitingForOtherStreams) {
  // Stream b stays open and silent: both halves of the switch must still
  // pass every packet of a at once rather than wait for b to settle. The
  // probes are told not to wait either; the switch keeps what its
  // contained nodes carry.
  GraphRunner runner;
  // Without a control the switch uses channel 0. The handler setting goes into the contained nodes
  // only, not into the switch node itself.
  ASSERT_TRUE(runner
                  .Initialize(ProbeSwitch("", "",
                                          "input_stream_handler { "
                                          "input_stream_handler: "
                                          "\"ImmediateInputStreamHandler\" }"),
                              {"x"})
                  .ok());
  // No side packets are given, so the graph must also start and route with SEED absent.
  ASSERT_TRUE(runner.Start().ok());
  ASSERT_TRUE(AddInt(runner, "a", 1, 10).ok());
  ASSERT_TRUE(AddInt(runner, "a", 2, 20).ok());
  ASSERT_TRUE(runner.graph().WaitUntilIdle().ok());
  // Checked before Finish, while b is still open and has no packet, so the values cannot have been
  // released by the end of the input. 101 and 102 are 1 and 2 plus the offset 100 of channel 0.
  EXPECT_THAT(runner.Values<int>("x"), ElementsAre(101, 102));
  ASSERT_TRUE(runner.Finish().ok());
}

// With SELECT as a stream, the choice belongs to a timestamp. The switch must pair each frame with
// the selection in force at the frame's own timestamp, whatever the order in which the two were
// added.
TEST(SwitchRoutingTest, SelectStreamMovesTheChannelPerTimestamp) {
  ProbeCounters::Reset();
  GraphRunner runner;
  ASSERT_TRUE(runner
                  .Initialize(ProbeSwitch("input_stream: \"SELECT:sel\"",
                                          "input_stream: \"sel\""),
                              {"x", "y"})
                  .ok());
  ASSERT_TRUE(runner.Start({{"seed", MakePacket<int>(7)}}).ok());
  // The frame at a timestamp is sometimes added before the selection at the
  // same timestamp: the selection at t must still decide where it goes.
  ASSERT_TRUE(AddInt(runner, "sel", 0, 10).ok());
  ASSERT_TRUE(AddInt(runner, "a", 1, 10).ok());
  ASSERT_TRUE(AddInt(runner, "a", 2, 20).ok());
  ASSERT_TRUE(AddInt(runner, "sel", 2, 20).ok());
  ASSERT_TRUE(AddInt(runner, "a", 3, 30).ok());  // no selection: stays 2
  ASSERT_TRUE(AddInt(runner, "b", 9, 30).ok());
  ASSERT_TRUE(AddInt(runner, "a", 4, 40).ok());
  ASSERT_TRUE(AddInt(runner, "sel", 1, 40).ok());
  ASSERT_TRUE(runner.graph().CloseInputStream("sel").ok());
  ASSERT_TRUE(runner.Finish().ok());

  // Traced by timestamp: at 10 channel 0 gives 1 + 100, at 20 channel 2 gives 2 + 300, at 30
  // channel 2 still holds and gives 3 + 300, at 40 channel 1 gives 4 + 200. The packet 9 on b at
  // 30 goes the same way as a's and gives 309.
  EXPECT_THAT(runner.Values<int>("x"), ElementsAre(101, 302, 303, 204));
  EXPECT_THAT(runner.Timestamps("x"), ElementsAre(10, 20, 30, 40));
  EXPECT_THAT(runner.Values<int>("y"), ElementsAre(309));
  EXPECT_EQ(ProbeCounters::Get(0).processed_packets, 1);
  EXPECT_EQ(ProbeCounters::Get(1).processed_packets, 1);
  // Probe 2 counts a at 20 and both a and b at 30. The selection packets themselves are not
  // counted by the probes.
  EXPECT_EQ(ProbeCounters::Get(2).processed_packets, 3);
}

// A selection that arrives on a stream is not known when the graph starts, so Initialize and Start
// succeed and the bad number fails the run later.
TEST(SwitchRoutingTest, SelectStreamBeyondTheChannelsFailsTheRun) {
  GraphRunner runner;
  ASSERT_TRUE(runner
                  .Initialize(ProbeSwitch("input_stream: \"SELECT:sel\"",
                                          "input_stream: \"sel\""),
                              {"x"})
                  .ok());
  ASSERT_TRUE(runner.Start().ok());
  // Adding the bad selection itself is accepted. The status of the next packet is ignored because
  // the graph may or may not have failed by then.
  ASSERT_TRUE(AddInt(runner, "sel", 5, 10).ok());
  (void)AddInt(runner, "a", 1, 10);
  EXPECT_THAT(runner.Finish().message(), HasSubstr("selects channel 5"));
  // The frame at the same timestamp must not leave through some other channel.
  EXPECT_TRUE(runner.Packets("x").empty());
}

}  // namespace
}  // namespace kit::testing
