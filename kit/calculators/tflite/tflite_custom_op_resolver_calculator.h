// TfLiteCustomOpResolverCalculator: emits the op resolver the inference
// stages build their interpreter with.
//
// Ports: one output side packet, untagged or tagged OP_RESOLVER, holding a
// `tflite::OpResolver` (read it with Get<tflite::OpResolver>(); the object is
// a tflite::MutableOpResolver). No streams, no input side packets.
//
// Options (TfLiteCustomOpResolverCalculatorOptions):
//   use_gpu true: TensorFlow Lite's built-in operators plus
//     "MaxPoolingWithArgmax2D", "MaxUnpooling2D" and
//     "Convolution2DTransposeBias" at version 1, as placeholders without a
//     CPU implementation (tflite::AddGpuOnlyCustomOps): the interpreter
//     accepts a model using them, and the GPU delegate runs them.
//   use_gpu false (the default): the built-in operators only. This runtime
//     has no CPU kernels for the three custom operators, so registering them
//     for the CPU would let a model through that could only fail at its
//     first frame; without them the inference stage refuses such a model
//     when it opens, naming the operator.
//
// The resolver is made once, when the stage opens, and is only read
// afterwards (safe from any thread); interpreters copy what they use from it.
#ifndef KIT_CALCULATORS_TFLITE_TFLITE_CUSTOM_OP_RESOLVER_CALCULATOR_H_
#define KIT_CALCULATORS_TFLITE_TFLITE_CUSTOM_OP_RESOLVER_CALCULATOR_H_

#include "absl/status/status.h"
#include "kit/framework/calculator_base.h"

namespace kit {

class TfLiteCustomOpResolverCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;
};

}  // namespace kit

#endif  // KIT_CALCULATORS_TFLITE_TFLITE_CUSTOM_OP_RESOLVER_CALCULATOR_H_
