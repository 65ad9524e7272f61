// FlowLimiterCalculator: lets at most a fixed number of frames into the part
// of a graph that follows it, and drops the frames that arrive while that
// many are inside. It drops frames by design, so it must not stand where
// every frame has to come out again.
//
// Ports:
//   input stream 0 (untagged)  the frames, any type
//   input stream FINISHED      one packet (any type) each time a frame has
//                              left the limited part; usually a back edge
//                              from that part's output
//   output stream 0            the frames let through, unchanged, at their
//                              own timestamps
//   output stream ALLOW        optional: for every frame, true at its
//                              timestamp when it was let through, false when
//                              it was dropped
//   side packet MAX_IN_FLIGHT  optional int overriding max_in_flight
//   side packet OPTIONS        optional FlowLimiterCalculatorOptions
//                              replacing the node's options
//
// Rule (FlowLimiterCalculatorOptions): a frame passes at once while fewer
// than max_in_flight frames are in flight; otherwise it waits in a queue of
// at most max_in_queue frames, the oldest waiting frame being dropped when a
// further one arrives (with max_in_queue 0 the arriving frame is dropped).
// Each FINISHED packet ends the oldest frame in flight and lets the oldest
// waiting frame through. With in_flight_timeout > 0, a frame in flight whose
// timestamp lies more than that many units before an arriving frame counts
// as finished. Frames still waiting when the inputs end are dropped.
//
// Inputs are taken as they arrive ("ImmediateInputStreamHandler"). Output
// timestamp bounds advance past every decided frame, so consumers never
// wait for a dropped one.
#ifndef KIT_CALCULATORS_CORE_FLOW_LIMITER_CALCULATOR_H_
#define KIT_CALCULATORS_CORE_FLOW_LIMITER_CALCULATOR_H_

#include <cstdint>
#include <deque>

#include "absl/status/status.h"
#include "kit/framework/calculator_base.h"

namespace kit {

class FlowLimiterCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;
  absl::Status Close(CalculatorContext* cc) override;

 private:
  void Allow(CalculatorContext* cc, const Packet& frame, bool allowed);
  void AdvanceBounds(CalculatorContext* cc);

  int max_in_flight_ = 1;
  int max_in_queue_ = 0;
  int64_t in_flight_timeout_ = 0;
  // Timestamps of the frames in flight, oldest first.
  std::deque<Timestamp> in_flight_;
  std::deque<Packet> waiting_;
  // Every frame below this timestamp has been decided.
  Timestamp decided_bound_ = Timestamp::Unstarted();
};

}  // namespace kit

#endif  // KIT_CALCULATORS_CORE_FLOW_LIMITER_CALCULATOR_H_
