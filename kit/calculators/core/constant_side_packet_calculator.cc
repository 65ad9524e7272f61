/*
 * Turns the values listed in the node's options into output side packets before any stream data is
 * handled. GetContract first checks that the connected ports and the configured entries match one
 * to one, then uses SetType to declare each port's type. Open walks the same entries in the same
 * order and fills port i with the packet MakeValuePacket builds from entry i. Nothing is kept
 * between calls, since both steps read the options again.
 */
#include "kit/calculators/core/constant_side_packet_calculator.h"

#include <cstdint>
#include <string>

#include "absl/strings/str_cat.h"
#include "kit/calculators/core/constant_side_packet_calculator.pb.h"
#include "kit/framework/calculator_registry.h"
#include "platform/status_macros.h"

namespace kit {
namespace {

constexpr char kPacketTag[] = "PACKET";

using ConstantSidePacket =
    ConstantSidePacketCalculatorOptions::ConstantSidePacket;

// Maps the value that is set to the C++ type declared for its port. These types must agree, case
// by case, with those in MakeValuePacket, because the packet made there goes out through the port
// typed here. An entry that sets no value leaves the switch and becomes an error carrying its
// index.
absl::Status SetType(const ConstantSidePacket& value, int index,
                     PacketType* type) {
  switch (value.value_case()) {
    case ConstantSidePacket::kIntValue:
      type->Set<int>();
      return absl::OkStatus();
    case ConstantSidePacket::kFloatValue:
      type->Set<float>();
      return absl::OkStatus();
    case ConstantSidePacket::kBoolValue:
      type->Set<bool>();
      return absl::OkStatus();
    case ConstantSidePacket::kStringValue:
      type->Set<std::string>();
      return absl::OkStatus();
    case ConstantSidePacket::kUint64Value:
      type->Set<uint64_t>();
      return absl::OkStatus();
    case ConstantSidePacket::kDoubleValue:
      type->Set<double>();
      return absl::OkStatus();
    case ConstantSidePacket::kInt64Value:
      type->Set<int64_t>();
      return absl::OkStatus();
    case ConstantSidePacket::VALUE_NOT_SET:
      break;
  }
  return absl::InvalidArgumentError(absl::StrCat(
      "ConstantSidePacketCalculator: packet ", index, " sets no value."));
}

// An entry without a value would give an empty packet, but SetType has already refused such an
// entry in GetContract.
Packet MakeValuePacket(const ConstantSidePacket& value) {
  switch (value.value_case()) {
    case ConstantSidePacket::kIntValue:
      return MakePacket<int>(value.int_value());
    case ConstantSidePacket::kFloatValue:
      return MakePacket<float>(value.float_value());
    case ConstantSidePacket::kBoolValue:
      return MakePacket<bool>(value.bool_value());
    case ConstantSidePacket::kStringValue:
      return MakePacket<std::string>(value.string_value());
    case ConstantSidePacket::kUint64Value:
      return MakePacket<uint64_t>(value.uint64_value());
    case ConstantSidePacket::kDoubleValue:
      return MakePacket<double>(value.double_value());
    case ConstantSidePacket::kInt64Value:
      return MakePacket<int64_t>(value.int64_value());
    case ConstantSidePacket::VALUE_NOT_SET:
      break;
  }
  return Packet();
}

}  // namespace

absl::Status ConstantSidePacketCalculator::GetContract(CalculatorContract* cc) {
  const auto& options = cc->Options<ConstantSidePacketCalculatorOptions>();
  const int connected = cc->OutputSidePackets().NumEntries(kPacketTag);
  // The first comparison refuses output side packets under another tag, the second a count that
  // differs from the options. With two configured packets, connecting PACKET:0 and one port of
  // another tag gives connected 1 against a total of 2, so the node is refused.
  if (connected != cc->OutputSidePackets().NumEntries() ||
      connected != options.packet_size()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "ConstantSidePacketCalculator needs one PACKET output side packet per "
        "configured packet: the node connects ",
        cc->OutputSidePackets().NumEntries(), " output side packets (",
        connected, " tagged PACKET) and its options hold ",
        options.packet_size(), " packets."));
  }
  for (int i = 0; i < options.packet_size(); ++i) {
    VELMORA_RETURN_IF_ERROR(SetType(
        options.packet(i), i, &cc->OutputSidePackets().Get(kPacketTag, i)));
  }
  return absl::OkStatus();
}

absl::Status ConstantSidePacketCalculator::Open(CalculatorContext* cc) {
  const auto& options = cc->Options<ConstantSidePacketCalculatorOptions>();
  for (int i = 0; i < options.packet_size(); ++i) {
    cc->OutputSidePackets()
        .Get(kPacketTag, i)
        .Set(MakeValuePacket(options.packet(i)));
  }
  return absl::OkStatus();
}

absl::Status ConstantSidePacketCalculator::Process(CalculatorContext* /*cc*/) {
  // Open has already set every output, so the first call just ends the node.
  return StatusStop();
}

REGISTER_CALCULATOR(ConstantSidePacketCalculator);

}  // namespace kit
