// CallbackCalculator: hands every packet of its one input stream to a
// function given as its CALLBACK input side packet. The graph object uses it
// to receive the streams an application asked for.
//
// Node: exactly one untagged input stream of any type; the input side packet
// CALLBACK holding a kit::PacketCallback. No outputs, no options.
//
// The function is called on the worker thread that runs the node, once per
// packet, synchronously, one packet at a time in timestamp order (the node
// runs one invocation at a time). It must not wait for the run to end.
#ifndef KIT_CALCULATORS_CORE_CALLBACK_CALCULATOR_H_
#define KIT_CALCULATORS_CORE_CALLBACK_CALCULATOR_H_

#include "absl/status/status.h"
#include "kit/framework/calculator_base.h"
#include "kit/framework/packet.h"
#include "kit/framework/packet_callback.h"

namespace kit {

class CallbackCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;

 private:
  // Keeps the function alive for the node's life.
  Packet callback_packet_;
  const PacketCallback* callback_ = nullptr;
};

}  // namespace kit

#endif  // KIT_CALCULATORS_CORE_CALLBACK_CALCULATOR_H_
