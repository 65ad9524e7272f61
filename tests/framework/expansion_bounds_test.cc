// Subgraph expansion on hostile configurations: prefixes for many unnamed
// subgraph nodes are found with work linear in their number (counted as
// prefix names tried, not timed), and an expansion that would grow the graph
// past kMaxGraphNodes is refused with a clear error before it is made.
#include <set>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "kit/framework/calculator_graph.h"
#include "kit/framework/subgraph.h"
#include "kit/framework/subgraph_expansion.h"
#include "tests/framework/test_calculators.h"

namespace kit::testing {
namespace {

// "PassSubgraph": IN -> PassThroughCalculator -> OUT.
const char kPassSubgraph[] = R"pb(
  type: "PassSubgraph"
  input_stream: "IN:in"
  output_stream: "OUT:out"
  node {
    calculator: "PassThroughCalculator"
    input_stream: "in"
    output_stream: "out"
  }
)pb";

// "HalfBoundSubgraph" holds kMaxGraphNodes / 2 stages.
// "Doubling<k>" holds two nodes of "Doubling<k+1>"; "Doubling<kLevels>" holds
// one stage, so "Doubling<k>" expands to 2^(kLevels-k) nodes.
constexpr int kLevels = 40;

std::string DoublingType(int level) { return absl::StrCat("Doubling", level); }

const bool kRegistered = [] {
  bool ok = SubgraphRegistry::RegisterConfig(ParseConfig(kPassSubgraph)).ok();
  for (int level = 0; level <= kLevels; ++level) {
    CalculatorGraphConfig config;
    config.set_type(DoublingType(level));
    if (level == kLevels) {
      config.add_node()->set_calculator("SinkCalculator");
    } else {
      config.add_node()->set_calculator(DoublingType(level + 1));
      config.add_node()->set_calculator(DoublingType(level + 1));
    }
    ok = ok && SubgraphRegistry::RegisterConfig(config).ok();
  }
  CalculatorGraphConfig half;
  half.set_type("HalfBoundSubgraph");
  for (int i = 0; i < kMaxGraphNodes / 2; ++i) {
    half.add_node()->set_calculator("SinkCalculator");
  }
  return ok && SubgraphRegistry::RegisterConfig(half).ok();
}();

// A chain of `count` calls of `calculator`, each with the name `name`
// (none when empty), from "in" to "out".
CalculatorGraphConfig Chain(int count, const std::string& calculator,
                            const std::string& options = "") {
  CalculatorGraphConfig config;
  config.add_input_stream("in");
  std::string text;
  for (int i = 0; i < count; ++i) {
    const std::string in = i == 0 ? "in" : absl::StrCat("s", i);
    const std::string out = i + 1 == count ? "out" : absl::StrCat("s", i + 1);
    absl::StrAppend(&text, "node { calculator: \"", calculator,
                    "\" input_stream: \"IN:", in,
                    "\" output_stream: \"OUT:", out, "\" ", options, " }\n");
  }
  config.MergeFrom(ParseConfig(text));
  return config;
}

// Prefixes tried for n unnamed nodes of one subgraph type: one name for the
// first, two (the taken base, then the next free suffix) for each further
// one. The search that started from the base every time tried n (n + 1) / 2.
TEST(ExpansionBoundsTest, UnnamedSubgraphNodesTakeLinearPrefixSearch) {
  ASSERT_TRUE(kRegistered);
  for (int count : {1, 10, 1000, 10000}) {
    CalculatorGraphConfig config = Chain(count, "PassSubgraph");
    ExpansionStats stats;
    ASSERT_TRUE(ExpandSubgraphs(&config, &stats).ok());
    EXPECT_EQ(stats.expansions, count);
    EXPECT_EQ(stats.prefix_candidates, 2 * count - 1) << count;
    std::set<std::string> names;
    for (const auto& node : config.node()) names.insert(node.name());
    EXPECT_EQ(names.size(), static_cast<size_t>(count));
    EXPECT_TRUE(names.count("passsubgraph__PassThroughCalculator"));
    EXPECT_EQ(names.count(absl::StrCat("passsubgraph_", count,
                                       "__PassThroughCalculator")),
              count > 1 ? 1u : 0u);
  }
}

// The library's own switch, unnamed, as a hostile configuration writes it:
// each call also expands into inner nodes that carry names, and the search
// stays linear in all the expansions.
TEST(ExpansionBoundsTest, UnnamedSwitchContainersTakeLinearPrefixSearch) {
  constexpr int kCount = 3000;
  CalculatorGraphConfig config =
      Chain(kCount, "SwitchContainer",
            "options { [kit.SwitchContainerOptions.ext] { contained_node { "
            "calculator: \"PassThroughCalculator\" } } }");
  ExpansionStats stats;
  ASSERT_TRUE(ExpandSubgraphs(&config, &stats).ok());
  EXPECT_EQ(stats.expansions, kCount);
  EXPECT_LE(stats.prefix_candidates, 2 * kCount);
  EXPECT_EQ(config.node_size(), 3 * kCount);  // demux, channel, mux
}

// Explicit names that look like generated ones are skipped, and every
// expansion still gets a prefix of its own.
TEST(ExpansionBoundsTest, GeneratedPrefixesSkipNamesAlreadyTaken) {
  ASSERT_TRUE(kRegistered);
  CalculatorGraphConfig config = ParseConfig(R"pb(
    input_stream: "in"
    node {
      name: "passsubgraph_2"
      calculator: "PassSubgraph"
      input_stream: "IN:in"
      output_stream: "OUT:a"
    }
    node {
      calculator: "PassSubgraph"
      input_stream: "IN:a"
      output_stream: "OUT:b"
    }
    node {
      calculator: "PassSubgraph"
      input_stream: "IN:b"
      output_stream: "OUT:c"
    }
    node {
      name: "passsubgraph_4"
      calculator: "PassSubgraph"
      input_stream: "IN:c"
      output_stream: "OUT:d"
    }
    node {
      calculator: "PassSubgraph"
      input_stream: "IN:d"
      output_stream: "OUT:out"
    }
  )pb");
  ASSERT_TRUE(ExpandSubgraphs(&config).ok());
  std::vector<std::string> names;
  for (const auto& node : config.node()) names.push_back(node.name());
  EXPECT_EQ(names, std::vector<std::string>({
                       "passsubgraph_2__PassThroughCalculator",
                       "passsubgraph__PassThroughCalculator",
                       "passsubgraph_3__PassThroughCalculator",
                       "passsubgraph_4__PassThroughCalculator",
                       "passsubgraph_5__PassThroughCalculator",
                   }));
  // And the graph runs: no two expansions share an inner stream.
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(config).ok());
}

// A subgraph doubling 40 levels deep is refused
// as soon as it passes the bound, long before it could take the process's
// memory.
TEST(ExpansionBoundsTest, DoublingSubgraphIsRefusedAtTheNodeBound) {
  ASSERT_TRUE(kRegistered);
  CalculatorGraphConfig config;
  config.add_node()->set_calculator(DoublingType(0));
  CalculatorGraph graph;
  absl::Status status = graph.Initialize(config);
  EXPECT_EQ(status.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_TRUE(absl::StrContains(status.message(),
                                absl::StrCat("would give the graph more than ",
                                             kMaxGraphNodes, " nodes")))
      << status;
}

// Exactly kMaxGraphNodes nodes once expanded fit; one more does not, whether
// it comes from a subgraph or stands in the configuration.
TEST(ExpansionBoundsTest, TheBoundIsExact) {
  ASSERT_TRUE(kRegistered);
  struct Case {
    int wide_nodes;
    int plain_nodes;
    bool fits;
  };
  for (const Case& c :
       {Case{2, 0, true}, Case{2, 1, false}, Case{1, kMaxGraphNodes / 2, true},
        Case{1, kMaxGraphNodes / 2 + 1, false}}) {
    CalculatorGraphConfig config;
    for (int i = 0; i < c.plain_nodes; ++i) {
      config.add_node()->set_calculator("SinkCalculator");
    }
    for (int i = 0; i < c.wide_nodes; ++i) {
      config.add_node()->set_calculator("HalfBoundSubgraph");
    }
    absl::Status status = ExpandSubgraphs(&config);
    if (c.fits) {
      EXPECT_TRUE(status.ok()) << status;
      EXPECT_EQ(config.node_size(), kMaxGraphNodes);
    } else {
      EXPECT_EQ(status.code(), absl::StatusCode::kResourceExhausted) << status;
      EXPECT_TRUE(absl::StrContains(status.message(), "HalfBoundSubgraph"))
          << status;
    }
  }
}

TEST(ExpansionBoundsTest, GraphWithMoreNodesThanTheBoundIsRefused) {
  CalculatorGraphConfig config;
  for (int i = 0; i <= kMaxGraphNodes; ++i) {
    config.add_node()->set_calculator("SinkCalculator");
  }
  CalculatorGraph graph;
  absl::Status status = graph.Initialize(config);
  EXPECT_EQ(status.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_TRUE(absl::StrContains(status.message(),
                                absl::StrCat("at most ", kMaxGraphNodes)))
      << status;
}

// A switch inside a switch is nesting, not recursion: the inner node has the
// outer's type but other options. A node that repeats its enclosing
// expansion exactly is still refused.
TEST(ExpansionBoundsTest, SameTypeNestedWithOtherOptionsIsNoRecursion) {
  CalculatorGraphConfig config = ParseConfig(R"pb(
    input_stream: "in"
    node {
      calculator: "SwitchContainer"
      input_stream: "in"
      output_stream: "out"
      options {
        [kit.SwitchContainerOptions.ext] {
          contained_node { calculator: "PassThroughCalculator" }
          contained_node {
            calculator: "SwitchContainer"
            options {
              [kit.SwitchContainerOptions.ext] {
                contained_node { calculator: "PassThroughCalculator" }
                contained_node { calculator: "PassThroughCalculator" }
                select: 1
              }
            }
          }
          select: 1
        }
      }
    }
  )pb");
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(config).ok());
  Collector out;
  ASSERT_TRUE(out.Attach(graph, "out").ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        graph.AddPacketToInputStream("in", MakePacket<int>(i).At(Timestamp(i)))
            .ok());
  }
  ASSERT_TRUE(graph.CloseAllInputStreams().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  EXPECT_EQ(out.Ints(), std::vector<int>({0, 1, 2}));
}

}  // namespace
}  // namespace kit::testing
