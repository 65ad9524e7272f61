// InferenceCalculatorMetal: the inference stage on the GPU delegate
// (TFLGpuDelegateCreate, tflite/delegates/gpu/metal_delegate.h), which takes
// every operator it can compute, the three GPU-only custom operators
// included; the rest stay on the reference kernels in between.
//
// Delegate settings: allow_precision_loss from the options' gpu delegate
// (true for a node without options, or with the tflite delegate, which
// this stage ignores), the thread count of the stage's plan (num_threads,
// else PlanInference's), passive waiting (workers sleep between
// frames). Ports, options and failures: inference_calculator_base.h.
#ifndef KIT_CALCULATORS_TENSOR_INFERENCE_CALCULATOR_METAL_H_
#define KIT_CALCULATORS_TENSOR_INFERENCE_CALCULATOR_METAL_H_

#include "kit/calculators/tensor/inference_calculator_base.h"

namespace kit {

class InferenceCalculatorMetal : public InferenceCalculatorBase {
 protected:
  const char* StageName() const override { return "InferenceCalculatorMetal"; }
  absl::StatusOr<DelegatePtr> CreateDelegate(
      const InferenceCalculatorOptions& options, int num_threads) override;
};

}  // namespace kit

#endif  // KIT_CALCULATORS_TENSOR_INFERENCE_CALCULATOR_METAL_H_
