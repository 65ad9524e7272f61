// KitInternalSidePacketToPacketStreamCalculator: turns side packets into
// streams, so a stream consumer (an output observer, say) can read a side
// packet.
//
// Each untagged input side packet i (any type) is emitted once on untagged
// output stream i at Timestamp::PostStream(), and the stream then closes.
// The node needs as many output streams as input side packets.
#ifndef KIT_CALCULATORS_CORE_SIDE_PACKET_TO_PACKET_STREAM_CALCULATOR_H_
#define KIT_CALCULATORS_CORE_SIDE_PACKET_TO_PACKET_STREAM_CALCULATOR_H_

#include "absl/status/status.h"
#include "kit/framework/calculator_base.h"

namespace kit {

class KitInternalSidePacketToPacketStreamCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Process(CalculatorContext* cc) override;
};

}  // namespace kit

#endif  // KIT_CALCULATORS_CORE_SIDE_PACKET_TO_PACKET_STREAM_CALCULATOR_H_
