// The port naming, control ports and channel selection shared by
// SwitchContainer and its two halves, SwitchDemuxCalculator and
// SwitchMuxCalculator.
//
// A switch port "TAG:index" has one copy per channel c, tagged
// ChannelTag("TAG", c) = "C<c>__TAG" with the same index; an untagged port
// (tag "") becomes "C<c>__". The control ports SELECT (int) and ENABLE
// (bool), as input streams or input side packets, are never copied.
//
// The channel of a switch half, computed when it opens (a later step
// overrides an earlier one):
//   1. 0;
//   2. options `enable` set: 1 when true, 0 when false;
//   3. options `select` set: its value;
//   4. an ENABLE side packet connected and holding a value: 1 or 0 by it;
//   5. a SELECT side packet connected and holding a value: that int.
// SELECT or ENABLE input streams then move the channel per timestamp.
// A channel outside 0 .. channels-1 is an error: a switch never guesses
// where a packet should go.
//
// Plain functions; each call touches only its arguments.
#ifndef KIT_CALCULATORS_CORE_SWITCH_CHANNEL_H_
#define KIT_CALCULATORS_CORE_SWITCH_CHANNEL_H_

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "google/protobuf/repeated_field.h"
#include "kit/calculators/core/switch_container.pb.h"
#include "kit/framework/calculator_context.h"
#include "kit/framework/calculator_contract.h"
#include "kit/framework/tag_map.h"

namespace kit {

inline constexpr char kSwitchSelectTag[] = "SELECT";
inline constexpr char kSwitchEnableTag[] = "ENABLE";

bool IsSwitchControlTag(absl::string_view tag);

// "C<channel>__<tag>".
std::string ChannelTag(absl::string_view tag, int channel);

// The channel and base tag of a channel tag; false for any other tag.
bool ParseChannelTag(absl::string_view channel_tag, int* channel,
                     std::string* tag);

// One entry of a port list, with the index of an untagged entry resolved.
struct SwitchPort {
  std::string tag;
  int index = 0;
  std::string name;
};
absl::StatusOr<std::vector<SwitchPort>> ParseSwitchPorts(
    const google::protobuf::RepeatedPtrField<std::string>& entries);

// The entry for a port: "TAG:index:name", or just the name when untagged
// (untagged entries keep their index by keeping their order).
std::string SwitchPortEntry(absl::string_view tag, int index,
                            absl::string_view name);

// The two conflicts of a switch's configuration.
absl::Status CheckSwitchOptions(const SwitchContainerOptions& options);
absl::Status CheckSwitchControls(bool has_select, bool has_enable);

// Steps 1 to 5 above. `side_packets` are the half's input side packets.
int InitialSwitchChannel(const SwitchContainerOptions& options,
                         const PacketSet& side_packets);

// OK when 0 <= channel < channel_count.
absl::Status CheckSwitchChannel(int channel, int channel_count);

// The number of channels of a switch half: the contained nodes of its
// options, or, for a half configured by hand without them, one more than
// the highest channel among its port tags.
int SwitchChannelCount(const SwitchContainerOptions& options,
                       const std::vector<const TagMap*>& port_maps);

// For a switch half's GetContract: checks both conflicts, types the SELECT
// (int) and ENABLE (bool) input streams and optional side packets, picks
// the input stream handler (immediate, or default with a control stream)
// and keeps output timestamps at the input timestamps (offset 0), one call
// at a time (the channel is state kept across calls).
absl::Status DeclareSwitchControls(CalculatorContract* cc);

// For a switch half's Process: the channel after the SELECT or ENABLE
// stream packet at this timestamp, if any (else `channel` unchanged).
absl::StatusOr<int> SwitchChannelAtTimestamp(const CalculatorContext& cc,
                                             int channel, int channel_count);

}  // namespace kit

#endif  // KIT_CALCULATORS_CORE_SWITCH_CHANNEL_H_
