/*
 * Replaces an inference node by a graph of one node that names a concrete stage. GetConfig gets
 * the name from SelectInferenceCalculator, with the calculator registry as the test, then copies
 * the calling node and changes only its calculator and name.
 */
#include "kit/calculators/tensor/inference_calculator.h"

#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "kit/framework/calculator_registry.h"
#include "platform/status_macros.h"

namespace kit {

absl::StatusOr<std::string> SelectInferenceCalculator(
    const InferenceCalculatorOptions& options,
    const std::function<bool(const std::string&)>& is_registered) {
  std::vector<std::string> candidates;
  // Only the tflite delegate narrows the choice; any other setting walks the full list in order.
  // If just the CPU stage is registered, the first two names miss and the third is returned.
  if (options.delegate().has_tflite()) {
    candidates = {"InferenceCalculatorCpu"};
  } else {
    candidates = {"InferenceCalculatorMetal", "InferenceCalculatorGl",
                  "InferenceCalculatorCpu"};
  }
  for (const std::string& name : candidates) {
    if (is_registered(name)) return name;
  }
  return absl::NotFoundError(
      absl::StrCat("InferenceCalculator: no implementation available (none of ",
                   absl::StrJoin(candidates, ", "), " is registered)."));
}

absl::StatusOr<CalculatorGraphConfig> InferenceCalculator::GetConfig(
    const CalculatorGraphConfig::Node& calling_node) {
  VELMORA_ASSIGN_OR_RETURN(
      std::string stage,
      SelectInferenceCalculator(
          GetOptions<InferenceCalculatorOptions>(calling_node),
          [](const std::string& name) {
            return CalculatorRegistry::Get().IsRegistered(name);
          }));

  CalculatorGraphConfig config;
  config.set_type("InferenceCalculator");
  *config.mutable_input_stream() = calling_node.input_stream();
  *config.mutable_output_stream() = calling_node.output_stream();
  *config.mutable_input_side_packet() = calling_node.input_side_packet();
  *config.mutable_output_side_packet() = calling_node.output_side_packet();
  CalculatorGraphConfig::Node* node = config.add_node();
  *node = calling_node;
  // The copied node still names the subgraph at this point, so without this line it would expand
  // into itself again.
  node->set_calculator(stage);
  node->clear_name();
  return config;
}

REGISTER_SUBGRAPH(InferenceCalculator);

}  // namespace kit
