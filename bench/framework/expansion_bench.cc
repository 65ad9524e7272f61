// Cost of starting graphs of many subgraph nodes, unnamed beside named (the
// expansion gives unnamed nodes prefixes from their type, so every one of
// them competes for the same base name).
//
//   BM_Expand/N/named           subgraph expansion alone of N SwitchContainer
//                               nodes, each holding one pass-through stage
//   BM_StartAndStop/N/named     Initialize, StartRun, close and wait for the
//                               same graph (3 N stages once expanded)
// Counters: prefix_names_tried per node (BM_Expand), nodes (expanded).
// Read the unnamed/named ratio of one run: it should stay near 1 at every N.
#include <string>

#include "absl/strings/str_cat.h"
#include "benchmark/benchmark.h"
#include "kit/calculators/core/switch_container.pb.h"
#include "kit/framework/calculator_base.h"
#include "kit/framework/calculator_graph.h"
#include "kit/framework/calculator_registry.h"
#include "kit/framework/subgraph_expansion.h"

namespace kit {
namespace {

// "in" -> N switches -> "out"; the switches carry names when `named`.
CalculatorGraphConfig SwitchChain(int count, bool named) {
  CalculatorGraphConfig config;
  config.add_input_stream("in");
  CalculatorGraphConfig::Node prototype;
  prototype.set_calculator("SwitchContainer");
  CalculatorGraphConfig::Node* contained =
      prototype.mutable_options()
          ->MutableExtension(SwitchContainerOptions::ext)
          ->add_contained_node();
  contained->set_calculator("BenchPassThroughCalculator");
  for (int i = 0; i < count; ++i) {
    CalculatorGraphConfig::Node* node = config.add_node();
    *node = prototype;
    if (named) node->set_name(absl::StrCat("switch_", i));
    node->add_input_stream(i == 0 ? "in" : absl::StrCat("s", i));
    node->add_output_stream(i + 1 == count ? "out" : absl::StrCat("s", i + 1));
  }
  return config;
}

void BM_Expand(benchmark::State& state) {
  const CalculatorGraphConfig config =
      SwitchChain(static_cast<int>(state.range(0)), state.range(1) != 0);
  ExpansionStats stats;
  int nodes = 0;
  for (auto _ : state) {
    CalculatorGraphConfig copy = config;
    if (!ExpandSubgraphs(&copy, &stats).ok()) {
      state.SkipWithError("expansion failed");
      return;
    }
    nodes = copy.node_size();
  }
  state.counters["nodes"] = nodes;
  state.counters["prefix_names_tried"] =
      static_cast<double>(stats.prefix_candidates) / state.range(0);
}

void BM_StartAndStop(benchmark::State& state) {
  const CalculatorGraphConfig config =
      SwitchChain(static_cast<int>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    CalculatorGraph graph;
    absl::Status status = graph.Initialize(config);
    if (status.ok()) status = graph.StartRun({});
    if (status.ok()) status = graph.CloseAllInputStreams();
    if (status.ok()) status = graph.WaitUntilDone();
    if (!status.ok()) {
      state.SkipWithError(std::string(status.message()).c_str());
      return;
    }
  }
  state.counters["nodes"] = 3 * state.range(0);
}

BENCHMARK(BM_Expand)
    ->ArgNames({"N", "named"})
    ->ArgsProduct({{1000, 10000, 30000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartAndStop)
    ->ArgNames({"N", "named"})
    ->ArgsProduct({{1000, 10000, 30000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace kit
