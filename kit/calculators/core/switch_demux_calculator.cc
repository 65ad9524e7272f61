/*
 * Fans the streams and side packets of a switch out to per-channel copies. GetContract gives every
 * channel copy the type of its input, Open settles the starting channel and hands side packets to
 * all channels, and Process forwards stream packets to the channel in force. The selection lives
 * in channel_, which Open sets and Process updates, so Open has to succeed before Process can
 * route anything.
 */
#include "kit/calculators/core/switch_demux_calculator.h"

#include <string>

#include "kit/calculators/core/switch_channel.h"
#include "kit/calculators/core/switch_container.pb.h"
#include "kit/framework/calculator_registry.h"
#include "platform/status_macros.h"

namespace kit {

absl::Status SwitchDemuxCalculator::GetContract(CalculatorContract* cc) {
  VELMORA_RETURN_IF_ERROR(DeclareSwitchControls(cc));
  // The channel copies are on the output side here, so the output tag maps go into the count. Open
  // passes the same arguments, which keeps the declared ports and the loops over them in step.
  const int channels = SwitchChannelCount(
      cc->Options<SwitchContainerOptions>(),
      {&cc->Outputs().GetTagMap(), &cc->OutputSidePackets().GetTagMap()});
  for (const auto& [tag, data] : cc->Inputs().GetTagMap().Mapping()) {
    // Control inputs steer the switch itself and have no channel copies to be tied to.
    if (IsSwitchControlTag(tag)) continue;
    for (int index = 0; index < data.count; ++index) {
      PacketType& input = cc->Inputs().Get(tag, index).SetAny();
      for (int c = 0; c < channels; ++c) {
        cc->Outputs().Get(ChannelTag(tag, c), index).SetSameAs(&input);
      }
    }
  }
  for (const auto& [tag, data] : cc->InputSidePackets().GetTagMap().Mapping()) {
    if (IsSwitchControlTag(tag)) continue;
    for (int index = 0; index < data.count; ++index) {
      // Optional: whether a channel needs it is the contained node's call;
      // an absent side packet simply reaches no channel.
      PacketType& input =
          cc->InputSidePackets().Get(tag, index).SetAny().Optional();
      for (int c = 0; c < channels; ++c) {
        cc->OutputSidePackets()
            .Get(ChannelTag(tag, c), index)
            .SetSameAs(&input);
      }
    }
  }
  return absl::OkStatus();
}

absl::Status SwitchDemuxCalculator::Open(CalculatorContext* cc) {
  const auto& options = cc->Options<SwitchContainerOptions>();
  channel_count_ = SwitchChannelCount(
      options,
      {&cc->Outputs().GetTagMap(), &cc->OutputSidePackets().GetTagMap()});
  channel_ = InitialSwitchChannel(options, cc->InputSidePackets());
  // Checked before any side packet is set, so a selection out of range fails the opening with
  // nothing handed on.
  VELMORA_RETURN_IF_ERROR(CheckSwitchChannel(channel_, channel_count_));
  const TagMap& side_packets = cc->InputSidePackets().GetTagMap();
  for (const auto& [tag, data] : side_packets.Mapping()) {
    if (IsSwitchControlTag(tag)) continue;
    for (int index = 0; index < data.count; ++index) {
      const Packet& packet = cc->InputSidePackets().Get(tag, index);
      if (packet.IsEmpty()) continue;
      for (int c = 0; c < channel_count_; ++c) {
        cc->OutputSidePackets().Get(ChannelTag(tag, c), index).Set(packet);
      }
    }
  }
  return absl::OkStatus();
}

absl::Status SwitchDemuxCalculator::Process(CalculatorContext* cc) {
  // A switch that carries side packets alone has finished its work in Open, so it stops here.
  if (cc->Inputs().NumEntries() == 0) return StatusStop();
  VELMORA_ASSIGN_OR_RETURN(
      int channel, SwitchChannelAtTimestamp(*cc, channel_, channel_count_));
  // Stored back so that the next call starts from this selection; on an error above, the old value
  // stays.
  channel_ = channel;
  for (const auto& [tag, data] : cc->Inputs().GetTagMap().Mapping()) {
    if (IsSwitchControlTag(tag)) continue;
    // With channel_ at 1, packets of IMAGE:0 leave on C1__IMAGE:0.
    const std::string channel_tag = ChannelTag(tag, channel_);
    for (int index = 0; index < data.count; ++index) {
      const InputStreamShard& input = cc->Inputs().Get(tag, index);
      // Inputs need not all have a packet in the same call; a gap on one must not stop the others
      // from being forwarded.
      if (input.IsEmpty()) continue;
      cc->Outputs().Get(channel_tag, index).AddPacket(input.Value());
    }
  }
  return absl::OkStatus();
}

REGISTER_CALCULATOR(SwitchDemuxCalculator);

}  // namespace kit
