// SwitchMuxCalculator: the leaving half of a switch. Of the channel copies
// "C<c>__TAG:index" of each output stream and output side packet, it passes
// on only those of the selected channel, as "TAG:index"; whatever the other
// channels produce is dropped.
//
// The channel is chosen as for SwitchDemuxCalculator (switch_channel.h), and
// input stream handling is the same: immediate, or settled per timestamp
// when a SELECT or ENABLE input stream is connected. Output side packets are
// passed on when the stage opens, from the channel selected then; a channel
// copy that its producer never sets leaves the output unset.
#ifndef KIT_CALCULATORS_CORE_SWITCH_MUX_CALCULATOR_H_
#define KIT_CALCULATORS_CORE_SWITCH_MUX_CALCULATOR_H_

#include "absl/status/status.h"
#include "kit/framework/calculator_base.h"

namespace kit {

class SwitchMuxCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;

 private:
  int channel_count_ = 0;
  int channel_ = 0;
};

}  // namespace kit

#endif  // KIT_CALCULATORS_CORE_SWITCH_MUX_CALCULATOR_H_
