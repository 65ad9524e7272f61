/*
 * Gathers the per-channel copies of a switch's results back into single outputs. GetContract ties
 * the type of each copy to its output, Open picks the starting channel and passes on its side
 * packets, and Process relays stream packets from the channel in force. Both loops walk the
 * outputs and look up the matching input, so packets of other channels are simply not read.
 * Process depends on the channel_ and channel_count_ that Open leaves behind.
 */
#include "kit/calculators/core/switch_mux_calculator.h"

#include <string>

#include "kit/calculators/core/switch_channel.h"
#include "kit/calculators/core/switch_container.pb.h"
#include "kit/framework/calculator_registry.h"
#include "platform/status_macros.h"

namespace kit {

absl::Status SwitchMuxCalculator::GetContract(CalculatorContract* cc) {
  VELMORA_RETURN_IF_ERROR(DeclareSwitchControls(cc));
  // The copies arrive as inputs in this half, so the count is taken from the input tag maps, here
  // and again in Open.
  const int channels = SwitchChannelCount(
      cc->Options<SwitchContainerOptions>(),
      {&cc->Inputs().GetTagMap(), &cc->InputSidePackets().GetTagMap()});
  for (const auto& [tag, data] : cc->Outputs().GetTagMap().Mapping()) {
    for (int index = 0; index < data.count; ++index) {
      PacketType& output = cc->Outputs().Get(tag, index).SetAny();
      for (int c = 0; c < channels; ++c) {
        // All channels share one type per output, since any of them may end up supplying it.
        cc->Inputs().Get(ChannelTag(tag, c), index).SetSameAs(&output);
      }
    }
  }
  for (const auto& [tag, data] :
       cc->OutputSidePackets().GetTagMap().Mapping()) {
    for (int index = 0; index < data.count; ++index) {
      PacketType& output = cc->OutputSidePackets().Get(tag, index).SetAny();
      for (int c = 0; c < channels; ++c) {
        // Optional: an unselected channel whose producer never sets its
        // copy must not keep the switch from opening.
        cc->InputSidePackets()
            .Get(ChannelTag(tag, c), index)
            .SetSameAs(&output)
            .Optional();
      }
    }
  }
  return absl::OkStatus();
}

absl::Status SwitchMuxCalculator::Open(CalculatorContext* cc) {
  const auto& options = cc->Options<SwitchContainerOptions>();
  channel_count_ = SwitchChannelCount(
      options,
      {&cc->Inputs().GetTagMap(), &cc->InputSidePackets().GetTagMap()});
  channel_ = InitialSwitchChannel(options, cc->InputSidePackets());
  // Must come before the loop: channel_ becomes part of the tag looked up there, and a channel out
  // of range would name a port that does not exist.
  VELMORA_RETURN_IF_ERROR(CheckSwitchChannel(channel_, channel_count_));
  for (const auto& [tag, data] :
       cc->OutputSidePackets().GetTagMap().Mapping()) {
    // Side packets are settled once, from the starting channel; a later change of channel_ in
    // Process does not revisit them.
    const std::string channel_tag = ChannelTag(tag, channel_);
    for (int index = 0; index < data.count; ++index) {
      const Packet& packet = cc->InputSidePackets().Get(channel_tag, index);
      if (!packet.IsEmpty())
        cc->OutputSidePackets().Get(tag, index).Set(packet);
    }
  }
  return absl::OkStatus();
}

absl::Status SwitchMuxCalculator::Process(CalculatorContext* cc) {
  // With no input streams there is nothing to relay after Open, so the stage ends.
  if (cc->Inputs().NumEntries() == 0) return StatusStop();
  VELMORA_ASSIGN_OR_RETURN(
      int channel, SwitchChannelAtTimestamp(*cc, channel_, channel_count_));
  channel_ = channel;
  for (const auto& [tag, data] : cc->Outputs().GetTagMap().Mapping()) {
    // With channel_ at 0, output TENSORS:1 is fed from C0__TENSORS:1.
    const std::string channel_tag = ChannelTag(tag, channel_);
    for (int index = 0; index < data.count; ++index) {
      const InputStreamShard& input = cc->Inputs().Get(channel_tag, index);
      if (input.IsEmpty()) continue;
      cc->Outputs().Get(tag, index).AddPacket(input.Value());
    }
  }
  return absl::OkStatus();
}

REGISTER_CALCULATOR(SwitchMuxCalculator);

}  // namespace kit
