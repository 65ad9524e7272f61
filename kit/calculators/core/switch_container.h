// SwitchContainer: a subgraph that runs one of several contained nodes (its
// channels) in place of a single node.
//
// A node
//   calculator: "SwitchContainer"
//   input_stream: "IMAGE_GPU:image"  output_stream: "TENSORS:tensors"
//   input_side_packet: "SELECT:choice"
//   options { [kit.SwitchContainerOptions.ext] {
//     contained_node { calculator: "A" }  contained_node { calculator: "B" }
//   } }
// expands into
//   SwitchDemuxCalculator -> one node per channel -> SwitchMuxCalculator
// where every contained node is present and connected, under the switch's
// own tags, to its own copy of each of the switch's streams and output side
// packets, and to the switch's input side packets themselves. Stream packets
// enter the selected channel only; side packets entering the switch go to
// every channel (directly, so that one that is never given does not hold
// the channels back); streams and side packets leave from the selected
// channel only. Both halves receive the switch's options
// and its SELECT or ENABLE input (switch_channel.h gives the selection).
//
// Expansion fails with
//   "Only one of SwitchContainer options 'enable' and 'select' can be
//    specified" when the options set both,
//   "Only one of SwitchContainer inputs 'ENABLE' and 'SELECT' can be
//    specified" when the node connects both,
// and names the fault when there is no contained node or a contained node
// names streams or side packets of its own (the switch gives them).
#ifndef KIT_CALCULATORS_CORE_SWITCH_CONTAINER_H_
#define KIT_CALCULATORS_CORE_SWITCH_CONTAINER_H_

#include "absl/status/statusor.h"
#include "kit/framework/calculator.pb.h"
#include "kit/framework/subgraph.h"

namespace kit {

class SwitchContainer : public Subgraph {
 public:
  absl::StatusOr<CalculatorGraphConfig> GetConfig(
      const CalculatorGraphConfig::Node& calling_node) override;
};

}  // namespace kit

#endif  // KIT_CALCULATORS_CORE_SWITCH_CONTAINER_H_
