/*
 * Looks up a named packet store and emits a function that writes into it. GetContract checks what
 * the options alone can show, Open resolves the name and builds the function, and Process only
 * ends the stage. Packets reach the store later, whenever the receiver of the side packet calls
 * the function.
 */
#include "kit/calculators/util/callback_packet_calculator.h"

#include <memory>

#include "absl/strings/str_cat.h"
#include "kit/calculators/util/callback_packet_calculator.pb.h"
#include "kit/calculators/util/callback_packet_target.h"
#include "kit/framework/calculator_registry.h"

namespace kit {

absl::Status CallbackPacketCalculator::GetContract(CalculatorContract* cc) {
  const auto& options = cc->Options<CallbackPacketCalculatorOptions>();
  if (options.type() != CallbackPacketCalculatorOptions::VECTOR_PACKET &&
      options.type() != CallbackPacketCalculatorOptions::POST_STREAM_PACKET) {
    return absl::InvalidArgumentError(
        "CallbackPacketCalculator needs a type of VECTOR_PACKET or "
        "POST_STREAM_PACKET in its options.");
  }
  if (options.target().empty()) {
    return absl::InvalidArgumentError(
        "CallbackPacketCalculator needs the name of a callback target in its "
        "options.");
  }
  if (cc->OutputSidePackets().NumEntries() != 1) {
    return absl::InvalidArgumentError(
        "CallbackPacketCalculator has exactly one output side packet.");
  }
  cc->OutputSidePackets().Get(0).Set<PacketCallback>();
  return absl::OkStatus();
}

absl::Status CallbackPacketCalculator::Open(CalculatorContext* cc) {
  const auto& options = cc->Options<CallbackPacketCalculatorOptions>();
  // The target must exist by now: the name is resolved once, and the callback keeps the store
  // found here rather than looking it up again.
  std::shared_ptr<CallbackPacketStore> store =
      CallbackPacketTarget::Find(options.target());
  if (store == nullptr) {
    return absl::NotFoundError(
        absl::StrCat("CallbackPacketCalculator: no callback target is "
                     "registered under the name \"",
                     options.target(), "\"."));
  }
  PacketCallback callback;
  if (options.type() == CallbackPacketCalculatorOptions::VECTOR_PACKET) {
    // Capturing the shared pointer by value keeps the store alive as long as a copy of the
    // callback exists, even after its target is destroyed.
    callback = [store](const Packet& packet) { store->Append(packet); };
  } else {
    // Only POST_STREAM_PACKET is left here, since GetContract refuses other types.
    callback = [store](const Packet& packet) {
      store->KeepIfPostStream(packet);
    };
  }
  cc->OutputSidePackets().Get(0).Set(MakePacket<PacketCallback>(callback));
  return absl::OkStatus();
}

absl::Status CallbackPacketCalculator::Process(CalculatorContext* /*cc*/) {
  return StatusStop();
}

REGISTER_CALCULATOR(CallbackPacketCalculator);

}  // namespace kit
