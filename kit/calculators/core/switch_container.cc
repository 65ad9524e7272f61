#include "kit/calculators/core/switch_container.h"

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "kit/calculators/core/switch_channel.h"
#include "kit/calculators/core/switch_container.pb.h"
#include "platform/status_macros.h"

namespace kit {
namespace {

using Node = CalculatorGraphConfig::Node;
using Entries = google::protobuf::RepeatedPtrField<std::string>;

// The calling node's entries of one kind, and the prefix of the names the
// expansion gives them inside ("in_s", "out_p", ...).
struct PortList {
  std::vector<SwitchPort> ports;
  const char* name_stem;
  // Inputs carry the control ports SELECT and ENABLE, which are not copied
  // per channel.
  bool is_input;

  bool IsControl(const SwitchPort& port) const {
    return is_input && IsSwitchControlTag(port.tag);
  }

  // The inner name of port k, outside any channel.
  std::string Name(size_t k) const { return absl::StrCat(name_stem, k); }
  // The inner name of port k's copy for `channel`.
  std::string ChannelName(size_t k, int channel) const {
    return absl::StrCat("c", channel, "_", name_stem, k);
  }
};

absl::StatusOr<PortList> ParseList(const Entries& entries,
                                   const char* name_stem, bool is_input) {
  absl::StatusOr<std::vector<SwitchPort>> ports = ParseSwitchPorts(entries);
  if (!ports.ok()) {
    return absl::Status(
        ports.status().code(),
        absl::StrCat(ports.status().message(), " (in a SwitchContainer node)"));
  }
  return PortList{*std::move(ports), name_stem, is_input};
}

// The switch's own entries: "TAG:index:in_s0", ...
void AddOuterEntries(const PortList& list, Entries* out) {
  for (size_t k = 0; k < list.ports.size(); ++k) {
    const SwitchPort& port = list.ports[k];
    *out->Add() = SwitchPortEntry(port.tag, port.index, list.Name(k));
  }
}

// The channel copies of the data ports, on a switch half:
// "C<c>__TAG:index:c<c>_in_s0", ...
void AddChannelEntries(const PortList& list, int channels, Entries* out) {
  for (int c = 0; c < channels; ++c) {
    for (size_t k = 0; k < list.ports.size(); ++k) {
      const SwitchPort& port = list.ports[k];
      if (list.IsControl(port)) continue;
      *out->Add() = absl::StrCat(ChannelTag(port.tag, c), ":", port.index, ":",
                                 list.ChannelName(k, c));
    }
  }
}

// The same copies on the contained node of channel c, under the switch's
// own tags.
void AddContainedEntries(const PortList& list, int channel, Entries* out) {
  for (size_t k = 0; k < list.ports.size(); ++k) {
    const SwitchPort& port = list.ports[k];
    if (list.IsControl(port)) continue;
    *out->Add() =
        SwitchPortEntry(port.tag, port.index, list.ChannelName(k, channel));
  }
}

// The control entries (SELECT, ENABLE) of a list, unchanged.
void AddControlEntries(const PortList& list, Entries* out) {
  for (size_t k = 0; k < list.ports.size(); ++k) {
    const SwitchPort& port = list.ports[k];
    if (list.IsControl(port)) {
      *out->Add() = SwitchPortEntry(port.tag, port.index, list.Name(k));
    }
  }
}

bool HasTag(const PortList& list, absl::string_view tag) {
  for (const SwitchPort& port : list.ports) {
    if (port.tag == tag) return true;
  }
  return false;
}

}  // namespace

absl::StatusOr<CalculatorGraphConfig> SwitchContainer::GetConfig(
    const Node& calling_node) {
  const auto& options =
      Subgraph::GetOptions<SwitchContainerOptions>(calling_node);
  VELMORA_RETURN_IF_ERROR(CheckSwitchOptions(options));
  const int channels = options.contained_node_size();
  if (channels == 0) {
    return absl::InvalidArgumentError(
        "SwitchContainer needs at least one contained_node in its options.");
  }

  VELMORA_ASSIGN_OR_RETURN(
      PortList inputs,
      ParseList(calling_node.input_stream(), "in_s", /*is_input=*/true));
  VELMORA_ASSIGN_OR_RETURN(
      PortList outputs,
      ParseList(calling_node.output_stream(), "out_s", /*is_input=*/false));
  VELMORA_ASSIGN_OR_RETURN(
      PortList input_side,
      ParseList(calling_node.input_side_packet(), "in_p", /*is_input=*/true));
  VELMORA_ASSIGN_OR_RETURN(PortList output_side,
                           ParseList(calling_node.output_side_packet(), "out_p",
                                     /*is_input=*/false));
  VELMORA_RETURN_IF_ERROR(CheckSwitchControls(
      HasTag(inputs, kSwitchSelectTag) || HasTag(input_side, kSwitchSelectTag),
      HasTag(inputs, kSwitchEnableTag) ||
          HasTag(input_side, kSwitchEnableTag)));

  CalculatorGraphConfig config;
  config.set_type("SwitchContainer");
  AddOuterEntries(inputs, config.mutable_input_stream());
  AddOuterEntries(outputs, config.mutable_output_stream());
  AddOuterEntries(input_side, config.mutable_input_side_packet());
  AddOuterEntries(output_side, config.mutable_output_side_packet());

  // Every generated node runs where the switch node was asked to run.
  auto place = [&](Node* node) {
    if (node->executor().empty() && !calling_node.executor().empty()) {
      node->set_executor(calling_node.executor());
    }
  };

  Node* demux = config.add_node();
  demux->set_name("switch_demux");
  demux->set_calculator("SwitchDemuxCalculator");
  AddControlEntries(inputs, demux->mutable_input_stream());
  for (size_t k = 0; k < inputs.ports.size(); ++k) {
    const SwitchPort& port = inputs.ports[k];
    if (inputs.IsControl(port)) continue;
    *demux->add_input_stream() =
        SwitchPortEntry(port.tag, port.index, inputs.Name(k));
  }
  AddChannelEntries(inputs, channels, demux->mutable_output_stream());
  AddControlEntries(input_side, demux->mutable_input_side_packet());
  *demux->mutable_input_stream_info() = calling_node.input_stream_info();
  demux->mutable_options()
      ->MutableExtension(SwitchContainerOptions::ext)
      ->CopyFrom(options);
  place(demux);

  for (int c = 0; c < channels; ++c) {
    const Node& contained = options.contained_node(c);
    if (contained.input_stream_size() > 0 ||
        contained.output_stream_size() > 0 ||
        contained.input_side_packet_size() > 0 ||
        contained.output_side_packet_size() > 0) {
      return absl::InvalidArgumentError(absl::StrCat(
          "contained_node ", c, " (", contained.calculator(),
          ") of SwitchContainer names streams or side packets of its own; "
          "the switch connects its contained nodes itself."));
    }
    Node* node = config.add_node();
    *node = contained;
    node->set_name(absl::StrCat(
        "channel_", c, "_",
        contained.name().empty() ? contained.calculator() : contained.name()));
    AddContainedEntries(inputs, c, node->mutable_input_stream());
    AddContainedEntries(outputs, c, node->mutable_output_stream());
    // Side packets entering the switch reach every channel as they are. Were
    // they relayed by the demultiplexer, a side packet that is never given
    // would keep every channel from opening until the demultiplexer closes,
    // and no frame could pass the switch meanwhile.
    for (size_t k = 0; k < input_side.ports.size(); ++k) {
      const SwitchPort& port = input_side.ports[k];
      if (input_side.IsControl(port)) continue;
      *node->add_input_side_packet() =
          SwitchPortEntry(port.tag, port.index, input_side.Name(k));
    }
    AddContainedEntries(output_side, c, node->mutable_output_side_packet());
    place(node);
  }

  Node* mux = config.add_node();
  mux->set_name("switch_mux");
  mux->set_calculator("SwitchMuxCalculator");
  AddControlEntries(inputs, mux->mutable_input_stream());
  AddChannelEntries(outputs, channels, mux->mutable_input_stream());
  AddOuterEntries(outputs, mux->mutable_output_stream());
  AddControlEntries(input_side, mux->mutable_input_side_packet());
  AddChannelEntries(output_side, channels, mux->mutable_input_side_packet());
  AddOuterEntries(output_side, mux->mutable_output_side_packet());
  mux->mutable_options()
      ->MutableExtension(SwitchContainerOptions::ext)
      ->CopyFrom(options);
  place(mux);
  return config;
}

REGISTER_SUBGRAPH(SwitchContainer);

}  // namespace kit
