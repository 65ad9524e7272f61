/*
 * Decodes a subgraph's stored bytes into a configuration the caller owns.
 */
#include "modules/velmora/stored_subgraph.h"

#include <climits>

namespace velmora {

absl::StatusOr<kit::CalculatorGraphConfig> StoredSubgraph::GetConfig(
    const kit::CalculatorGraphConfig::Node& /*calling_node*/) {
  kit::CalculatorGraphConfig config;
  // ParseFromArray takes an int length, so larger sizes are refused before the cast could change
  // them.
  if (config_bytes_.size() > static_cast<size_t>(INT_MAX) ||
      !config.ParseFromArray(config_bytes_.data(),
                             static_cast<int>(config_bytes_.size()))) {
    return absl::InternalError("Could not parse subgraph.");
  }
  return config;
}

}  // namespace velmora
