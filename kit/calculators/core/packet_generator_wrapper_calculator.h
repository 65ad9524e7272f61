// PacketGeneratorWrapperCalculator: would run a registered packet generator
// (side packets in, side packets out) as a stage. This library registers no
// packet generator, so every node of this stage fails at graph
// initialisation with a message naming the generator it asked for.
#ifndef KIT_CALCULATORS_CORE_PACKET_GENERATOR_WRAPPER_CALCULATOR_H_
#define KIT_CALCULATORS_CORE_PACKET_GENERATOR_WRAPPER_CALCULATOR_H_

#include "absl/status/status.h"
#include "kit/framework/calculator_base.h"

namespace kit {

class PacketGeneratorWrapperCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Process(CalculatorContext* cc) override;
};

}  // namespace kit

#endif  // KIT_CALCULATORS_CORE_PACKET_GENERATOR_WRAPPER_CALCULATOR_H_
