// Subgraph expansion: names inside are prefixed, ports are matched by tag,
// unconnected subgraph inputs disappear from the inner nodes, and expanded
// graphs run.
#include "kit/framework/subgraph.h"

#include <algorithm>
#include <set>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_join.h"
#include "gtest/gtest.h"
#include "kit/framework/calculator_graph.h"
#include "kit/framework/tag_map.h"
#include "tests/framework/test_calculators.h"

namespace kit::testing {
namespace {

// IMAGE in, MASK out, optional side packet SELECT; inside, the stream
// "image" feeds two nodes and "inner" is private.
const char kTwoStageSubgraph[] = R"pb(
  type: "TwoStageSubgraph"
  input_stream: "IMAGE:image"
  output_stream: "MASK:mask"
  input_side_packet: "SELECT:select"
  node {
    calculator: "SidePacketReaderCalculator"
    input_stream: "image"
    output_stream: "inner"
    input_side_packet: "VALUE:select"
  }
  node {
    name: "join"
    calculator: "PassThroughCalculator"
    input_stream: "inner"
    output_stream: "mask"
  }
)pb";

// Uses TwoStageSubgraph inside, forwarding its own SELECT.
const char kOuterSubgraph[] = R"pb(
  type: "OuterSubgraph"
  input_stream: "IMAGE:frame"
  output_stream: "MASK:result"
  input_side_packet: "SELECT:choice"
  node {
    calculator: "TwoStageSubgraph"
    input_stream: "IMAGE:frame"
    output_stream: "MASK:result"
    input_side_packet: "SELECT:choice"
  }
)pb";

// Reads the calling node: one PassThrough per input stream the caller
// connects, and a back-edge stream info that must survive expansion.
class FanSubgraph : public Subgraph {
 public:
  // Sizes the config from the calling node, so the number of inner nodes is known only at
  // expansion. Outputs are counted by inputs: three connected inputs give three input ports, three
  // output ports and three nodes.
  absl::StatusOr<CalculatorGraphConfig> GetConfig(
      const CalculatorGraphConfig::Node& calling_node) override {
    CalculatorGraphConfig config;
    config.set_type("FanSubgraph");
    for (int i = 0; i < calling_node.input_stream_size(); ++i) {
      std::string in = "in" + std::to_string(i);
      std::string out = "out" + std::to_string(i);
      // Builds entries such as "IN:0:in0" and "OUT:0:out0". The caller's "IN:0:x" is matched by
      // tag and index, so "in0" becomes "x". The loop number in the names keeps the inner streams
      // of one expansion apart.
      config.add_input_stream("IN:" + std::to_string(i) + ":" + in);
      config.add_output_stream("OUT:" + std::to_string(i) + ":" + out);
      auto* node = config.add_node();
      node->set_calculator("PassThroughCalculator");
      node->add_input_stream(in);
      node->add_output_stream(out);
      // This handler is the setting the test looks for after expansion; an expansion that copied
      // only names and streams would drop it.
      node->mutable_input_stream_handler()->set_input_stream_handler(
          "ImmediateInputStreamHandler");
    }
    return config;
  }
};
REGISTER_SUBGRAPH(FanSubgraph);

// Returns a config whose only node calls SelfSubgraph again, so expanding it without a check would
// never end. The IN port is declared and connected on both levels, which leaves the recursion as
// the one fault for Initialize to report.
class SelfSubgraph : public Subgraph {
 public:
  absl::StatusOr<CalculatorGraphConfig> GetConfig(
      const CalculatorGraphConfig::Node&) override {
    CalculatorGraphConfig config;
    config.add_input_stream("IN:x");
    auto* node = config.add_node();
    node->set_calculator("SelfSubgraph");
    node->add_input_stream("IN:x");
    return config;
  }
};
REGISTER_SUBGRAPH(SelfSubgraph);

// Fails instead of returning a config. ExpansionFaults expects this message to come back in the
// status of Initialize.
class BrokenSubgraph : public Subgraph {
 public:
  absl::StatusOr<CalculatorGraphConfig> GetConfig(
      const CalculatorGraphConfig::Node&) override {
    return absl::InternalError("Could not parse subgraph.");
  }
};
REGISTER_SUBGRAPH(BrokenSubgraph);

// Runs during static initialisation, before any test body, where a gtest assertion could not stop
// a test. The outcome is kept instead, and tests that need these subgraphs assert it first. If the
// first registration fails, && skips the second.
const bool kRegistered = [] {
  return SubgraphRegistry::RegisterConfig(ParseConfig(kTwoStageSubgraph))
             .ok() &&
         SubgraphRegistry::RegisterConfig(ParseConfig(kOuterSubgraph)).ok();
}();

// Returns the first node in config order with this calculator, or null if there is none, so it
// suits configs where the calculator occurs once. The pointer points into `config`, which must
// outlive it.
const CalculatorGraphConfig::Node* FindNode(const CalculatorGraphConfig& config,
                                            const std::string& calculator) {
  for (const auto& node : config.node()) {
    if (node.calculator() == calculator) return &node;
  }
  return nullptr;
}

// Runs `config` with frames 0..count-1 on "in" and returns the ints on
// "out".
std::vector<int> RunInts(const CalculatorGraphConfig& config, int count,
                         std::map<std::string, Packet> side_packets = {}) {
  // Uses EXPECT throughout because gtest's ASSERT macros need a function that returns void. After
  // a failed step the function therefore carries on and may report further failures.
  CalculatorGraph graph;
  EXPECT_TRUE(graph.Initialize(config).ok());
  // The collector is attached before StartRun so that it sees the output from the first packet on,
  // and it is read only after WaitUntilDone, when the run can add no more.
  Collector out;
  EXPECT_TRUE(out.Attach(graph, "out").ok());
  EXPECT_TRUE(graph.StartRun(side_packets).ok());
  for (int i = 0; i < count; ++i) {
    EXPECT_TRUE(
        graph.AddPacketToInputStream("in", MakePacket<int>(i).At(Timestamp(i)))
            .ok());
  }
  EXPECT_TRUE(graph.CloseAllInputStreams().ok());
  EXPECT_TRUE(graph.WaitUntilDone().ok());
  return out.Ints();
}

TEST(SubgraphTest, ExpansionPrefixesInnerNamesAndKeepsConnectedOnes) {
  ASSERT_TRUE(kRegistered);
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ParseConfig(R"pb(
                    input_stream: "in"
                    node {
                      name: "seg"
                      calculator: "TwoStageSubgraph"
                      input_stream: "IMAGE:in"
                      output_stream: "MASK:out"
                      input_side_packet: "SELECT:chosen"
                    }
                  )pb"))
                  .ok());
  // Config() gives the graph after expansion: the single calling node has been replaced by the two
  // nodes inside the subgraph.
  const CalculatorGraphConfig& config = graph.Config();
  ASSERT_EQ(config.node_size(), 2);
  const auto* reader = FindNode(config, "SidePacketReaderCalculator");
  const auto* join = FindNode(config, "PassThroughCalculator");
  ASSERT_NE(reader, nullptr);
  ASSERT_NE(join, nullptr);
  EXPECT_EQ(reader->input_stream(0), "in");
  // "inner" is not a port of the subgraph, so it takes the calling node's name and two underscores
  // as a prefix. "image" and "mask" are ports and turn into the caller's "in" and "out" without a
  // prefix.
  EXPECT_EQ(reader->output_stream(0), "seg__inner");
  // Only the name after the tag is replaced, "select" by "chosen". VALUE is the inner node's own
  // tag and must stay, since its calculator looks the side packet up by it.
  EXPECT_EQ(reader->input_side_packet(0), "VALUE:chosen");
  EXPECT_EQ(join->input_stream(0), "seg__inner");
  EXPECT_EQ(join->output_stream(0), "out");
  // This inner node has no name of its own, so its calculator name follows the prefix; the other
  // one keeps "join".
  EXPECT_EQ(reader->name(), "seg__SidePacketReaderCalculator");
  EXPECT_EQ(join->name(), "seg__join");
}

TEST(SubgraphTest, TwoUnnamedCallsGetDistinctPrefixes) {
  ASSERT_TRUE(kRegistered);
  // Neither call connects SELECT, so both readers write -1 for each frame. The second call takes
  // its frames from the first call's output "a".
  CalculatorGraphConfig config = ParseConfig(R"pb(
    input_stream: "in"
    node {
      calculator: "TwoStageSubgraph"
      input_stream: "IMAGE:in"
      output_stream: "MASK:a"
    }
    node {
      calculator: "TwoStageSubgraph"
      input_stream: "IMAGE:a"
      output_stream: "MASK:out"
    }
  )pb");
  // Both expansions have a private "inner" stream; they must not meet.
  EXPECT_EQ(RunInts(config, 3), std::vector<int>({-1, -1, -1}));
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(config).ok());
  // insert() returns false in `second` for a name already seen, so a shared "inner" stream would
  // fail here. The four names are the two prefixed private streams, "a" and "out".
  std::set<std::string> produced;
  for (const auto& node : graph.Config().node()) {
    for (const auto& stream : node.output_stream()) {
      EXPECT_TRUE(produced.insert(stream).second) << stream;
    }
  }
  EXPECT_EQ(produced.size(), 4u);
}

// An unconnected subgraph input disappears from every inner node, so the
// inner stage sees no side packet, also through two levels of nesting.
TEST(SubgraphTest, UnconnectedInputsAreRemovedFromInnerNodes) {
  ASSERT_TRUE(kRegistered);
  // `expected` holds one value for each of the two frames sent: 7 when the side packet reaches the
  // reader, and the reader's own -1 when it does not.
  struct Case {
    const char* calculator;
    bool connect;
    std::vector<int> expected;
  };
  // In the connected OuterSubgraph case the name goes through two replacements: the inner "select"
  // becomes "choice", and "choice" becomes the caller's "sel", which holds 7.
  for (const Case& c : {Case{"TwoStageSubgraph", false, {-1, -1}},
                        Case{"TwoStageSubgraph", true, {7, 7}},
                        Case{"OuterSubgraph", false, {-1, -1}},
                        Case{"OuterSubgraph", true, {7, 7}}}) {
    SCOPED_TRACE(std::string(c.calculator) + (c.connect ? " connected" : ""));
    CalculatorGraphConfig config;
    config.add_input_stream("in");
    auto* node = config.add_node();
    node->set_calculator(c.calculator);
    node->add_input_stream("IMAGE:in");
    node->add_output_stream("MASK:out");
    std::map<std::string, Packet> side_packets;
    if (c.connect) {
      node->add_input_side_packet("SELECT:sel");
      side_packets["sel"] = MakePacket<int>(7);
    }
    CalculatorGraph graph;
    ASSERT_TRUE(graph.Initialize(config).ok());
    const auto* reader = FindNode(graph.Config(), "SidePacketReaderCalculator");
    ASSERT_NE(reader, nullptr);
    // Checks the entry itself, because the output cannot tell the cases apart: the reader writes
    // -1 both for a missing side packet and for one that is declared but empty.
    EXPECT_EQ(reader->input_side_packet_size(), c.connect ? 1 : 0);
    // RunInts builds a graph of its own from the unexpanded config. The graph above is only
    // initialised, to look at its expanded nodes.
    EXPECT_EQ(RunInts(config, 2, side_packets), c.expected);
  }
}

TEST(SubgraphTest, GetConfigSeesTheCallingNodeAndInnerHandlersSurvive) {
  CalculatorGraphConfig config = ParseConfig(R"pb(
    input_stream: "x"
    input_stream: "y"
    input_stream: "z"
    node {
      calculator: "FanSubgraph"
      input_stream: "IN:0:x"
      input_stream: "IN:1:y"
      input_stream: "IN:2:z"
      output_stream: "OUT:0:a"
      output_stream: "OUT:1:b"
      output_stream: "OUT:2:c"
    }
    node {
      calculator: "SinkCalculator"
      input_stream: "a"
      input_stream: "b"
      input_stream: "c"
    }
  )pb");
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(config).ok());
  int fans = 0;
  for (const auto& node : graph.Config().node()) {
    // Skips the sink, which is in the caller's config and has no handler set.
    if (node.calculator() != "PassThroughCalculator") continue;
    ++fans;
    EXPECT_EQ(node.input_stream_handler().input_stream_handler(),
              "ImmediateInputStreamHandler");
  }
  // Without this count the loop would also pass if expansion had left no PassThroughCalculator
  // nodes at all.
  EXPECT_EQ(fans, 3);
}

TEST(SubgraphTest, ExpansionFaults) {
  struct Case {
    const char* config;
    const char* piece;
  };
  // In the last case the caller connects IMAGE at index 1, but the subgraph declares
  // "IMAGE:image", which is index 0 only. The tag exists, so the index has to be matched as well.
  for (const Case& c : {
           Case{R"pb(
                  input_stream: "in"
                  node { calculator: "SelfSubgraph" input_stream: "IN:in" }
                )pb",
                "contains itself"},
           Case{R"pb(node { calculator: "BrokenSubgraph" })pb",
                "Could not parse subgraph."},
           Case{R"pb(
                  input_stream: "in"
                  node {
                    calculator: "TwoStageSubgraph"
                    input_stream: "IMAGE:1:in"
                    output_stream: "MASK:out"
                  }
                )pb",
                "does not exist in the subgraph config."},
       }) {
    CalculatorGraph graph;
    absl::Status status = graph.Initialize(ParseConfig(c.config));
    // An OK status has an empty message, so a config that wrongly initialises fails this check
    // too.
    EXPECT_TRUE(absl::StrContains(status.message(), c.piece)) << status;
  }
}

}  // namespace
}  // namespace kit::testing
