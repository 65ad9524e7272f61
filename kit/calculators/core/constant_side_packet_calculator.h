// ConstantSidePacketCalculator: emits fixed values as output side packets.
//
// Each `packet` entry of ConstantSidePacketCalculatorOptions becomes the
// output side packet "PACKET:<i>" of the same position, with the C++ type of
// the value it sets: int_value int, float_value float, bool_value bool,
// string_value std::string, uint64_value uint64_t, double_value double,
// int64_value int64_t. The node must connect exactly as many PACKET side
// packets as there are entries, and every entry must set a value; both are
// checked when the graph is initialised. No streams.
#ifndef KIT_CALCULATORS_CORE_CONSTANT_SIDE_PACKET_CALCULATOR_H_
#define KIT_CALCULATORS_CORE_CONSTANT_SIDE_PACKET_CALCULATOR_H_

#include "absl/status/status.h"
#include "kit/framework/calculator_base.h"

namespace kit {

class ConstantSidePacketCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;
};

}  // namespace kit

#endif  // KIT_CALCULATORS_CORE_CONSTANT_SIDE_PACKET_CALCULATOR_H_
