// SwitchDemuxCalculator: the entering half of a switch. It hands each packet
// of its input stream "TAG:index" to "C<c>__TAG:index" of the selected
// channel c only, and each input side packet "TAG:index" to
// "C<c>__TAG:index" of every channel, when the stage opens. (A
// SwitchContainer connects its channels to entering side packets directly
// and gives its demultiplexer only SELECT or ENABLE.)
//
// The channel comes from the switch's SwitchContainerOptions and its SELECT
// or ENABLE side packet when the stage opens (see switch_channel.h), and moves
// with a SELECT or ENABLE input stream when one is connected.
//
// Inputs are taken as soon as they arrive ("ImmediateInputStreamHandler").
// With a SELECT or ENABLE input stream the stage waits instead until every
// input is settled at a timestamp ("DefaultInputStreamHandler"), so that the
// value at t decides where the packets at t go.
#ifndef KIT_CALCULATORS_CORE_SWITCH_DEMUX_CALCULATOR_H_
#define KIT_CALCULATORS_CORE_SWITCH_DEMUX_CALCULATOR_H_

#include "absl/status/status.h"
#include "kit/framework/calculator_base.h"

namespace kit {

class SwitchDemuxCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;

 private:
  int channel_count_ = 0;
  int channel_ = 0;
};

}  // namespace kit

#endif  // KIT_CALCULATORS_CORE_SWITCH_DEMUX_CALCULATOR_H_
