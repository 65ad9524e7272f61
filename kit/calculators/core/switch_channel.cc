/*
 * Holds the naming and channel rules that the parts of a switch must apply identically. ChannelTag
 * and ParseChannelTag convert between a port tag and its per-channel copy, while ParseSwitchPorts
 * and SwitchPortEntry convert between port entries and their parts. For a switch half,
 * DeclareSwitchControls sets up the contract, InitialSwitchChannel gives the starting channel, and
 * SwitchChannelAtTimestamp updates it from control streams. The channel itself is held by the
 * caller and passed in each time.
 */
#include "kit/calculators/core/switch_channel.h"

#include <algorithm>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "platform/status_macros.h"

namespace kit {

bool IsSwitchControlTag(absl::string_view tag) {
  return tag == kSwitchSelectTag || tag == kSwitchEnableTag;
}

std::string ChannelTag(absl::string_view tag, int channel) {
  return absl::StrCat("C", channel, "__", tag);
}

// Reverses ChannelTag and writes the outputs only on success. The first "__" ends the number, so
// "C1__A__B" gives channel 1 and tag "A__B", and "C0__" gives channel 0 with an empty tag.
bool ParseChannelTag(absl::string_view channel_tag, int* channel,
                     std::string* tag) {
  if (!absl::ConsumePrefix(&channel_tag, "C")) return false;
  size_t separator = channel_tag.find("__");
  if (separator == absl::string_view::npos || separator == 0) return false;
  absl::string_view digits = channel_tag.substr(0, separator);
  // Checked by hand because SimpleAtoi also accepts signs and surrounding spaces, which ChannelTag
  // does not write for a valid channel.
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // Refusing leading zeros leaves one spelling per channel: "C0__X" is accepted, "C01__X" is not.
  if (digits.size() > 1 && digits[0] == '0') return false;
  int value = 0;
  // Fails when the digits do not fit in an int.
  if (!absl::SimpleAtoi(digits, &value)) return false;
  *channel = value;
  *tag = std::string(channel_tag.substr(separator + 2));
  return true;
}

absl::StatusOr<std::vector<SwitchPort>> ParseSwitchPorts(
    const google::protobuf::RepeatedPtrField<std::string>& entries) {
  std::vector<SwitchPort> ports;
  int next_untagged = 0;
  for (const std::string& entry : entries) {
    VELMORA_ASSIGN_OR_RETURN(TagIndexName parsed, ParseTagIndexName(entry));
    SwitchPort port;
    port.tag = parsed.tag;
    // An index of -1 means the entry gave none, so it takes the next position among such entries.
    // Tagged entries with an explicit index do not advance the counter.
    port.index = parsed.index == -1 ? next_untagged++ : parsed.index;
    port.name = parsed.name;
    ports.push_back(std::move(port));
  }
  return ports;
}

std::string SwitchPortEntry(absl::string_view tag, int index,
                            absl::string_view name) {
  if (tag.empty()) return std::string(name);
  return absl::StrCat(tag, ":", index, ":", name);
}

absl::Status CheckSwitchOptions(const SwitchContainerOptions& options) {
  if (options.has_enable() && options.has_select()) {
    return absl::InvalidArgumentError(
        "Only one of SwitchContainer options 'enable' and 'select' can be "
        "specified");
  }
  return absl::OkStatus();
}

absl::Status CheckSwitchControls(bool has_select, bool has_enable) {
  if (has_select && has_enable) {
    return absl::InvalidArgumentError(
        "Only one of SwitchContainer inputs 'ENABLE' and 'SELECT' can be "
        "specified");
  }
  return absl::OkStatus();
}

// Later assignments win, so their order is the precedence. The result is not checked against the
// number of channels; CheckSwitchChannel does that.
int InitialSwitchChannel(const SwitchContainerOptions& options,
                         const PacketSet& side_packets) {
  int channel = 0;
  if (options.has_enable()) channel = options.enable() ? 1 : 0;
  if (options.has_select()) channel = options.select();
  if (side_packets.HasTag(kSwitchEnableTag)) {
    const Packet& enable = side_packets.Tag(kSwitchEnableTag);
    // The side packet is optional, so it can be connected yet empty; the choice made by the
    // options then stands.
    if (!enable.IsEmpty()) channel = enable.Get<bool>() ? 1 : 0;
  }
  if (side_packets.HasTag(kSwitchSelectTag)) {
    const Packet& select = side_packets.Tag(kSwitchSelectTag);
    if (!select.IsEmpty()) channel = select.Get<int>();
  }
  return channel;
}

absl::Status CheckSwitchChannel(int channel, int channel_count) {
  if (channel >= 0 && channel < channel_count) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat(
      "SwitchContainer selects channel ", channel, ", but it has ",
      channel_count, channel_count == 1 ? " channel" : " channels",
      channel_count > 0 ? absl::StrCat(" (0 to ", channel_count - 1, ").")
                        : "."));
}

int SwitchChannelCount(const SwitchContainerOptions& options,
                       const std::vector<const TagMap*>& port_maps) {
  // Contained nodes take precedence over port tags. Without them, tags C0__A and C2__B give 3,
  // even though channel 1 has no port. Tags that are not channel tags are skipped, and if none is
  // found the count is 0, for which CheckSwitchChannel refuses every channel.
  if (options.contained_node_size() > 0) return options.contained_node_size();
  int count = 0;
  for (const TagMap* map : port_maps) {
    for (const auto& [tag, data] : map->Mapping()) {
      int channel = 0;
      std::string base;
      if (ParseChannelTag(tag, &channel, &base)) {
        count = std::max(count, channel + 1);
      }
    }
  }
  return count;
}

absl::Status DeclareSwitchControls(CalculatorContract* cc) {
  const auto& options = cc->Options<SwitchContainerOptions>();
  VELMORA_RETURN_IF_ERROR(CheckSwitchOptions(options));
  const bool select_stream = cc->Inputs().HasTag(kSwitchSelectTag);
  const bool enable_stream = cc->Inputs().HasTag(kSwitchEnableTag);
  // A stream and a side packet of the same tag may be combined, the side packet giving the start
  // and the stream the changes. SELECT in either form together with ENABLE in either form is
  // refused.
  VELMORA_RETURN_IF_ERROR(CheckSwitchControls(
      select_stream || cc->InputSidePackets().HasTag(kSwitchSelectTag),
      enable_stream || cc->InputSidePackets().HasTag(kSwitchEnableTag)));
  if (select_stream) cc->Inputs().Tag(kSwitchSelectTag).Set<int>();
  if (enable_stream) cc->Inputs().Tag(kSwitchEnableTag).Set<bool>();
  if (cc->InputSidePackets().HasTag(kSwitchSelectTag)) {
    cc->InputSidePackets().Tag(kSwitchSelectTag).Set<int>().Optional();
  }
  if (cc->InputSidePackets().HasTag(kSwitchEnableTag)) {
    cc->InputSidePackets().Tag(kSwitchEnableTag).Set<bool>().Optional();
  }
  // A control packet must be seen together with the data of its timestamp, so a control stream
  // calls for the default handler. Without one there is nothing to line up, and inputs can be
  // taken at once.
  cc->SetInputStreamHandler(select_stream || enable_stream
                                ? "DefaultInputStreamHandler"
                                : "ImmediateInputStreamHandler");
  cc->SetTimestampOffset(0);
  // The current channel is state shared by every call.
  cc->SetProcessOneAtATime();
  return absl::OkStatus();
}

// Works on a copy of `channel`, so the caller must store the result for the choice to last beyond
// this timestamp.
absl::StatusOr<int> SwitchChannelAtTimestamp(const CalculatorContext& cc,
                                             int channel, int channel_count) {
  if (cc.Inputs().HasTag(kSwitchEnableTag)) {
    const InputStreamShard& enable = cc.Inputs().Tag(kSwitchEnableTag);
    if (!enable.IsEmpty()) channel = enable.Get<bool>() ? 1 : 0;
  }
  if (cc.Inputs().HasTag(kSwitchSelectTag)) {
    const InputStreamShard& select = cc.Inputs().Tag(kSwitchSelectTag);
    if (!select.IsEmpty()) channel = select.Get<int>();
  }
  // The check also covers a channel that did not change. ENABLE true selects channel 1, so it
  // fails on a switch with a single channel.
  VELMORA_RETURN_IF_ERROR(CheckSwitchChannel(channel, channel_count));
  return channel;
}

}  // namespace kit
