// Replaces every node of a configuration that names a registered subgraph
// by the nodes of that subgraph's configuration (the rules are in
// subgraph.h). A name registered as a calculator is never expanded. Runs on
// the initialising thread; touches nothing but `config`.
//
// Bounds: subgraphs nest at most kMaxSubgraphDepth deep, and the graph, once
// expanded, has at most kMaxGraphNodes nodes; an expansion that would go
// past either fails with a message naming the subgraph where it stopped,
// before the nodes beyond the bound are made. The work is linear in the
// number of expanded nodes (times the nesting depth), whatever the nodes
// are called.
#ifndef KIT_FRAMEWORK_SUBGRAPH_EXPANSION_H_
#define KIT_FRAMEWORK_SUBGRAPH_EXPANSION_H_

#include <cstdint>

#include "absl/status/status.h"
#include "kit/framework/calculator.pb.h"

namespace kit {

inline constexpr int kMaxSubgraphDepth = 64;
inline constexpr int kMaxGraphNodes = 100000;

// What one expansion did, for tests and diagnostics.
struct ExpansionStats {
  // Subgraph nodes replaced by their definitions.
  int64_t expansions = 0;
  // Prefixes tried, the chosen ones included, while giving every expansion
  // a prefix of its own.
  int64_t prefix_candidates = 0;
};

absl::Status ExpandSubgraphs(CalculatorGraphConfig* config,
                             ExpansionStats* stats = nullptr);

}  // namespace kit

#endif  // KIT_FRAMEWORK_SUBGRAPH_EXPANSION_H_
