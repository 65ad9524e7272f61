/*
 * Turns the port entries of one node into the contract's four port collections. Initialize hands
 * each entry list to InitializeSet, which parses it into a TagMap and builds a PacketTypeSet on
 * that map.
 */
#include "kit/framework/calculator_contract.h"

#include "absl/strings/str_cat.h"
#include "kit/framework/tag_map.h"

namespace kit {
namespace {

absl::Status InitializeSet(
    const google::protobuf::RepeatedPtrField<std::string>& entries,
    const char* what, const std::string& node_name, PacketTypeSet* set) {
  absl::StatusOr<std::shared_ptr<const TagMap>> map = TagMap::Create(entries);
  if (!map.ok()) {
    // The status code is kept and the place is appended, for example (input_stream of node
    // "scale").
    return absl::Status(map.status().code(),
                        absl::StrCat(map.status().message(), " (", what,
                                     " of node \"", node_name, "\")"));
  }
  *set = PacketTypeSet(*std::move(map));
  return absl::OkStatus();
}

}  // namespace

absl::Status CalculatorContract::Initialize(
    const CalculatorGraphConfig::Node& node, const std::string& node_name) {
  // Only the address is kept, and Options() reads through it later, so the node must outlive the
  // contract.
  node_ = &node;
  node_name_ = node_name;
  absl::Status status =
      InitializeSet(node.input_stream(), "input_stream", node_name, &inputs_);
  // The first list that fails ends the parsing; the later collections then keep their previous
  // state.
  if (status.ok()) {
    status = InitializeSet(node.output_stream(), "output_stream", node_name,
                           &outputs_);
  }
  if (status.ok()) {
    status = InitializeSet(node.input_side_packet(), "input_side_packet",
                           node_name, &input_side_packets_);
  }
  if (status.ok()) {
    status = InitializeSet(node.output_side_packet(), "output_side_packet",
                           node_name, &output_side_packets_);
  }
  return status;
}

}  // namespace kit
