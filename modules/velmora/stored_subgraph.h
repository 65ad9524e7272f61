// StoredSubgraph: a subgraph whose definition is a CalculatorGraphConfig kept
// in the library as wire-form bytes.
//
// GetConfig parses the bytes afresh on every call, so every expansion gets
// its own configuration and nothing is cached between graphs; it does not
// look at the calling node. Bytes that do not parse give an internal error
// "Could not parse subgraph.".
//
// The bytes must outlive the object (the library's own live for the whole
// process). Thread-safe: GetConfig only reads them.
#ifndef MODULES_VELMORA_STORED_SUBGRAPH_H_
#define MODULES_VELMORA_STORED_SUBGRAPH_H_

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "kit/framework/calculator.pb.h"
#include "kit/framework/subgraph.h"

namespace velmora {

class StoredSubgraph : public kit::Subgraph {
 public:
  explicit StoredSubgraph(absl::string_view config_bytes)
      : config_bytes_(config_bytes) {}

  absl::StatusOr<kit::CalculatorGraphConfig> GetConfig(
      const kit::CalculatorGraphConfig::Node& calling_node) override;

 private:
  absl::string_view config_bytes_;
};

}  // namespace velmora

#endif  // MODULES_VELMORA_STORED_SUBGRAPH_H_
