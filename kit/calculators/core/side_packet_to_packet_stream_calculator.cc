/*
 * Copies side packets to the output streams of the same index in a single Process call, after
 * GetContract has made sure that the two sides pair up one to one.
 */
#include "kit/calculators/core/side_packet_to_packet_stream_calculator.h"

#include "kit/framework/calculator_registry.h"

namespace kit {

absl::Status KitInternalSidePacketToPacketStreamCalculator::GetContract(
    CalculatorContract* cc) {
  // NumEntries() counts entries of every tag and NumEntries("") the untagged ones, so equal counts
  // rule out tagged ports: one tagged and one untagged side packet give 2 against 1 and fail.
  const int count = cc->InputSidePackets().NumEntries();
  if (count == 0 || count != cc->InputSidePackets().NumEntries("") ||
      count != cc->Outputs().NumEntries() ||
      count != cc->Outputs().NumEntries("")) {
    return absl::InvalidArgumentError(
        "KitInternalSidePacketToPacketStreamCalculator needs as many untagged "
        "output streams as untagged input side packets, and no other ports.");
  }
  for (int i = 0; i < count; ++i) {
    cc->Outputs().Index(i).SetSameAs(&cc->InputSidePackets().Index(i).SetAny());
  }
  cc->ClearTimestampOffset();
  // Emits each side packet once, then ends its streams.
  cc->SetProcessOneAtATime();
  return absl::OkStatus();
}

absl::Status KitInternalSidePacketToPacketStreamCalculator::Process(
    CalculatorContext* cc) {
  for (int i = 0; i < cc->Outputs().NumEntries(); ++i) {
    cc->Outputs().Index(i).AddPacket(
        cc->InputSidePackets().Index(i).At(Timestamp::PostStream()));
    cc->Outputs().Index(i).Close();
  }
  // Stops after the first call, as another would add packets to closed streams.
  return StatusStop();
}

REGISTER_CALCULATOR(KitInternalSidePacketToPacketStreamCalculator);

}  // namespace kit
