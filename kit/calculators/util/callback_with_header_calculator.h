// CallbackWithHeaderCalculator: calls a function for every packet of a
// stream together with that stream's header.
//
// Ports: input streams INPUT (any type) and HEADER (any type), input side
// packet CALLBACK holding a
// std::function<void(const Packet& input, const Packet& header)>.
// The header is the first packet of HEADER (later ones are ignored). Every
// INPUT packet is handed to the callback with it, on the worker thread that
// runs the stage, in timestamp order; an INPUT packet that comes before any
// header fails the stage. No outputs.
#ifndef KIT_CALCULATORS_UTIL_CALLBACK_WITH_HEADER_CALCULATOR_H_
#define KIT_CALCULATORS_UTIL_CALLBACK_WITH_HEADER_CALCULATOR_H_

#include <functional>

#include "absl/status/status.h"
#include "kit/framework/calculator_base.h"
#include "kit/framework/packet.h"

namespace kit {

using PacketWithHeaderCallback =
    std::function<void(const Packet& input, const Packet& header)>;

class CallbackWithHeaderCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;

 private:
  PacketWithHeaderCallback callback_;
  Packet header_;
};

}  // namespace kit

#endif  // KIT_CALCULATORS_UTIL_CALLBACK_WITH_HEADER_CALCULATOR_H_
