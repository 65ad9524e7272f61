// InferenceCalculator: the registered subgraph that stands for an inference
// stage and expands, at graph initialisation, into one concrete stage.
//
// The calling node is replaced by a single node of the chosen stage with the
// same input and output streams, side packets and options (its name becomes
// the subgraph's prefix). The choice, from InferenceCalculatorOptions:
//   no delegate, or the gpu delegate: the first registered of
//     "InferenceCalculatorMetal", "InferenceCalculatorGl",
//     "InferenceCalculatorCpu";
//   the tflite delegate: "InferenceCalculatorCpu".
// When none of the candidates is registered the expansion fails with a
// message containing "no implementation available". The library registers
// InferenceCalculatorMetal and InferenceCalculatorCpu, so a node without
// options runs on the GPU delegate.
//
// The stages' ports and behaviour are described in
// inference_calculator_base.h. GetConfig runs on the thread that initialises
// the graph and keeps no state.
#ifndef KIT_CALCULATORS_TENSOR_INFERENCE_CALCULATOR_H_
#define KIT_CALCULATORS_TENSOR_INFERENCE_CALCULATOR_H_

#include <functional>
#include <string>

#include "absl/status/statusor.h"
#include "kit/calculators/tensor/inference_calculator.pb.h"
#include "kit/framework/subgraph.h"

namespace kit {

class InferenceCalculator : public Subgraph {
 public:
  absl::StatusOr<CalculatorGraphConfig> GetConfig(
      const CalculatorGraphConfig::Node& calling_node) override;
};

// The stage a node with `options` expands to, asking `is_registered` about
// each candidate in order.
absl::StatusOr<std::string> SelectInferenceCalculator(
    const InferenceCalculatorOptions& options,
    const std::function<bool(const std::string&)>& is_registered);

}  // namespace kit

#endif  // KIT_CALCULATORS_TENSOR_INFERENCE_CALCULATOR_H_
