// CallbackPacketCalculator: makes a packet callback, for a stage such as
// CallbackCalculator, that collects packets into a CallbackPacketTarget
// (callback_packet_target.h).
//
// Its one output side packet holds a PacketCallback
// (std::function<void(const Packet&)>, as CallbackCalculator takes) that, by
// the options' `type`, appends every packet to the target's store
// (VECTOR_PACKET) or keeps the packet at Timestamp::PostStream()
// (POST_STREAM_PACKET). The options' `target` names a live
// CallbackPacketTarget; an UNKNOWN type, an empty name or a name that is not
// registered fails the stage when it opens. No streams.
#ifndef KIT_CALCULATORS_UTIL_CALLBACK_PACKET_CALCULATOR_H_
#define KIT_CALCULATORS_UTIL_CALLBACK_PACKET_CALCULATOR_H_

#include "absl/status/status.h"
#include "kit/calculators/core/callback_calculator.h"
#include "kit/framework/calculator_base.h"

namespace kit {

class CallbackPacketCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;
};

}  // namespace kit

#endif  // KIT_CALCULATORS_UTIL_CALLBACK_PACKET_CALCULATOR_H_
