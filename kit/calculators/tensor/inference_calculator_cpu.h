// InferenceCalculatorCpu: the inference stage on the interpreter's reference
// kernels, with no delegate. The reference kernels run on the calling
// thread, so num_threads changes nothing here; num_instances does (frames
// run side by side on that many interpreters). A model using one of the
// GPU-only custom operators is refused when the stage opens, naming the
// operator. Ports, options and failures: inference_calculator_base.h.
#ifndef KIT_CALCULATORS_TENSOR_INFERENCE_CALCULATOR_CPU_H_
#define KIT_CALCULATORS_TENSOR_INFERENCE_CALCULATOR_CPU_H_

#include "kit/calculators/tensor/inference_calculator_base.h"

namespace kit {

class InferenceCalculatorCpu : public InferenceCalculatorBase {
 protected:
  const char* StageName() const override { return "InferenceCalculatorCpu"; }
  absl::StatusOr<DelegatePtr> CreateDelegate(
      const InferenceCalculatorOptions& /*options*/,
      int /*num_threads*/) override {
    return DelegatePtr(nullptr, nullptr);
  }
};

}  // namespace kit

#endif  // KIT_CALCULATORS_TENSOR_INFERENCE_CALCULATOR_CPU_H_
