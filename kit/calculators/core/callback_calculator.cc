/*
 * Passes the packets of a single untagged input to a caller's function and emits nothing.
 * GetContract() fixes the node's shape, Open() looks the function up once, and Process() calls it
 * through the pointer stored there.
 */
#include "kit/calculators/core/callback_calculator.h"

#include "kit/framework/calculator_registry.h"

namespace kit {

absl::Status CallbackCalculator::GetContract(CalculatorContract* cc) {
  // Both counts matter: a single tagged input gives 1 in total but 0 untagged, and is refused.
  if (cc->Inputs().NumEntries() != 1 || cc->Inputs().NumEntries("") != 1) {
    return absl::InvalidArgumentError(
        "CallbackCalculator needs exactly one untagged input stream.");
  }
  if (cc->Outputs().NumEntries() != 0) {
    return absl::InvalidArgumentError(
        "CallbackCalculator has no output streams.");
  }
  if (!cc->InputSidePackets().HasTag("CALLBACK")) {
    return absl::InvalidArgumentError(
        "CallbackCalculator needs the input side packet CALLBACK.");
  }
  cc->Inputs().Index(0).SetAny();
  cc->InputSidePackets().Tag("CALLBACK").Set<PacketCallback>();
  // Deliveries never overlap and keep timestamp order, whatever max_in_flight
  // a configuration gives the node.
  cc->SetProcessOneAtATime();
  return absl::OkStatus();
}

absl::Status CallbackCalculator::Open(CalculatorContext* cc) {
  callback_packet_ = cc->InputSidePackets().Tag("CALLBACK");
  // Points into the payload held by callback_packet_, so that member must not be reset while
  // callback_ is in use.
  callback_ = &callback_packet_.Get<PacketCallback>();
  if (!*callback_) {
    return absl::InvalidArgumentError(
        "The CALLBACK side packet of CallbackCalculator holds no function.");
  }
  return absl::OkStatus();
}

absl::Status CallbackCalculator::Process(CalculatorContext* cc) {
  const Packet& packet = cc->Inputs().Index(0).Value();
  // Empty packets are skipped, so the function can read a payload without checking.
  if (!packet.IsEmpty()) (*callback_)(packet);
  return absl::OkStatus();
}

REGISTER_CALCULATOR(CallbackCalculator);

}  // namespace kit
