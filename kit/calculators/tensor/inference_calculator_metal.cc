/*
 * Creates the GPU delegate that the shared inference stage applies to its interpreter, and
 * registers that stage.
 */
#include "kit/calculators/tensor/inference_calculator_metal.h"

#include "kit/framework/calculator_registry.h"
#include "tflite/delegates/gpu/metal_delegate.h"

namespace kit {

absl::StatusOr<InferenceCalculatorBase::DelegatePtr>
InferenceCalculatorMetal::CreateDelegate(
    const InferenceCalculatorOptions& options, int num_threads) {
  // Starting from the defaults gives a defined value to the fields not set below.
  TFLGpuDelegateOptions gpu = TFLGpuDelegateOptionsDefault();
  gpu.allow_precision_loss = options.delegate().gpu().allow_precision_loss();
  gpu.wait_type = TFLGpuDelegateWaitTypePassive;
  gpu.num_threads = num_threads;
  DelegatePtr delegate(TFLGpuDelegateCreate(&gpu), &TFLGpuDelegateDelete);
  // The base class reads a null delegate as a wish for the reference kernels, so a failed creation
  // must become an error here or the model would quietly run on the CPU.
  if (delegate == nullptr) {
    return absl::FailedPreconditionError(
        "InferenceCalculatorMetal: the GPU delegate cannot be created on this "
        "machine.");
  }
  return delegate;
}

REGISTER_CALCULATOR(InferenceCalculatorMetal);

}  // namespace kit
