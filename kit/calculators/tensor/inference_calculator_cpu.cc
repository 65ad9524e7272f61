/*
 * Registers the CPU inference stage so that graphs can name it.
 */
#include "kit/calculators/tensor/inference_calculator_cpu.h"

#include "kit/framework/calculator_registry.h"

namespace kit {

REGISTER_CALCULATOR(InferenceCalculatorCpu);

}  // namespace kit
