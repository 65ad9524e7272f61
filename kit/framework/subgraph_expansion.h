// Replaces every node of a configuration that names a registered subgraph
// by the nodes of that subgraph's configuration (the rules are in
// subgraph.h). A name registered as a calculator is never expanded. Runs on
// the initialising thread; touches nothing but `config`.
#ifndef KIT_FRAMEWORK_SUBGRAPH_EXPANSION_H_
#define KIT_FRAMEWORK_SUBGRAPH_EXPANSION_H_

#include "absl/status/status.h"
#include "kit/framework/calculator.pb.h"

namespace kit {

absl::Status ExpandSubgraphs(CalculatorGraphConfig* config);

}  // namespace kit

#endif  // KIT_FRAMEWORK_SUBGRAPH_EXPANSION_H_
