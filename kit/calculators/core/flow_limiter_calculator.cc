/*
 * Limits how many frames are inside the part of the graph downstream, using two queues shared by
 * all calls: timestamps of frames in flight and packets still waiting. Open settles the limits
 * from the node options and the optional side packets. Each Process call first frees slots, then
 * queues an arriving frame, lets waiting frames through while slots remain, drops the surplus and
 * finally moves the output bounds. Allow carries out both outcomes, and Close uses it to drop
 * whatever is still waiting.
 */
#include "kit/calculators/core/flow_limiter_calculator.h"

#include "absl/strings/str_cat.h"
#include "kit/calculators/core/flow_limiter_calculator.pb.h"
#include "kit/framework/calculator_registry.h"
#include "platform/status_macros.h"

namespace kit {
namespace {

constexpr char kFinishedTag[] = "FINISHED";
constexpr char kAllowTag[] = "ALLOW";
constexpr char kMaxInFlightTag[] = "MAX_IN_FLIGHT";
constexpr char kOptionsTag[] = "OPTIONS";

absl::Status CheckLimits(int max_in_flight, int max_in_queue,
                         int64_t in_flight_timeout) {
  // With a limit of 0 no frame could ever pass, so at least 1 is required. Zero is valid for the
  // other two: no queue, and no timeout.
  if (max_in_flight < 1) {
    return absl::InvalidArgumentError(absl::StrCat(
        "FlowLimiterCalculator: max_in_flight must be at least 1, not ",
        max_in_flight, "."));
  }
  if (max_in_queue < 0 || in_flight_timeout < 0) {
    return absl::InvalidArgumentError(
        "FlowLimiterCalculator: max_in_queue and in_flight_timeout must not "
        "be negative.");
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status FlowLimiterCalculator::GetContract(CalculatorContract* cc) {
  const auto& options = cc->Options<FlowLimiterCalculatorOptions>();
  VELMORA_RETURN_IF_ERROR(CheckLimits(options.max_in_flight(),
                                      options.max_in_queue(),
                                      options.in_flight_timeout()));
  if (cc->Inputs().NumEntries("") != 1 || cc->Outputs().NumEntries("") != 1) {
    return absl::InvalidArgumentError(
        "FlowLimiterCalculator needs exactly one untagged input stream (the "
        "frames) and one untagged output stream.");
  }
  PacketType& frames = cc->Inputs().Index(0).SetAny();
  cc->Outputs().Index(0).SetSameAs(&frames);
  if (cc->Inputs().HasTag(kFinishedTag))
    cc->Inputs().Tag(kFinishedTag).SetAny();
  if (cc->Outputs().HasTag(kAllowTag)) cc->Outputs().Tag(kAllowTag).Set<bool>();
  if (cc->InputSidePackets().HasTag(kMaxInFlightTag)) {
    // Optional means a connected side packet may still be empty, which is why Open tests IsEmpty
    // before reading it.
    cc->InputSidePackets().Tag(kMaxInFlightTag).Set<int>().Optional();
  }
  if (cc->InputSidePackets().HasTag(kOptionsTag)) {
    cc->InputSidePackets()
        .Tag(kOptionsTag)
        .Set<FlowLimiterCalculatorOptions>()
        .Optional();
  }
  cc->SetInputStreamHandler("ImmediateInputStreamHandler");
  // Frames in flight and held back are state shared by every call.
  cc->SetProcessOneAtATime();
  // Waiting frames leave after later inputs, so output timestamps are not
  // tied to input timestamps; the stage advances its bounds itself.
  cc->ClearTimestampOffset();
  return absl::OkStatus();
}

absl::Status FlowLimiterCalculator::Open(CalculatorContext* cc) {
  // A copy, because side packets may change it. OPTIONS replaces the whole message first, and
  // MAX_IN_FLIGHT then overrides one field, so it wins over both sources of options.
  FlowLimiterCalculatorOptions options =
      cc->Options<FlowLimiterCalculatorOptions>();
  if (cc->InputSidePackets().HasTag(kOptionsTag) &&
      !cc->InputSidePackets().Tag(kOptionsTag).IsEmpty()) {
    options = cc->InputSidePackets()
                  .Tag(kOptionsTag)
                  .Get<FlowLimiterCalculatorOptions>();
  }
  if (cc->InputSidePackets().HasTag(kMaxInFlightTag) &&
      !cc->InputSidePackets().Tag(kMaxInFlightTag).IsEmpty()) {
    options.set_max_in_flight(
        cc->InputSidePackets().Tag(kMaxInFlightTag).Get<int>());
  }
  // GetContract checked only the node's own options; values that came in through side packets are
  // checked here.
  VELMORA_RETURN_IF_ERROR(CheckLimits(options.max_in_flight(),
                                      options.max_in_queue(),
                                      options.in_flight_timeout()));
  max_in_flight_ = options.max_in_flight();
  max_in_queue_ = options.max_in_queue();
  in_flight_timeout_ = options.in_flight_timeout();
  return absl::OkStatus();
}

// Records the decision on one frame. Callers pass waiting_.front() by reference, so they must pop
// it only after this returns.
void FlowLimiterCalculator::Allow(CalculatorContext* cc, const Packet& frame,
                                  bool allowed) {
  if (allowed) {
    in_flight_.push_back(frame.Timestamp());
    cc->Outputs().Index(0).AddPacket(frame);
  }
  if (cc->Outputs().HasTag(kAllowTag)) {
    cc->Outputs().Tag(kAllowTag).AddPacket(
        MakePacket<bool>(allowed).At(frame.Timestamp()));
  }
}

// The bound may not pass a frame that is still waiting, since that frame may yet be sent at its
// own timestamp. With 20 and 30 waiting the bound is 20; with nothing waiting it is the first
// timestamp allowed after the latest arrival.
void FlowLimiterCalculator::AdvanceBounds(CalculatorContext* cc) {
  Timestamp bound =
      waiting_.empty() ? decided_bound_ : waiting_.front().Timestamp();
  cc->Outputs().Index(0).SetNextTimestampBound(bound);
  if (cc->Outputs().HasTag(kAllowTag)) {
    cc->Outputs().Tag(kAllowTag).SetNextTimestampBound(bound);
  }
}

absl::Status FlowLimiterCalculator::Process(CalculatorContext* cc) {
  // Handled before the frame, so a slot freed in this call can serve a frame arriving in the same
  // call. A FINISHED packet with nothing in flight is ignored.
  if (cc->Inputs().HasTag(kFinishedTag) &&
      !cc->Inputs().Tag(kFinishedTag).IsEmpty() && !in_flight_.empty()) {
    in_flight_.pop_front();
  }
  const InputStreamShard& frames = cc->Inputs().Index(0);
  if (!frames.IsEmpty()) {
    const Timestamp arrival = frames.Value().Timestamp();
    if (in_flight_timeout_ > 0) {
      // The comparison is strict: with a timeout of 100, a frame at 50 still counts when one
      // arrives at 150 and expires when one arrives at 151. The queue is oldest first, so the loop
      // can stop at the first frame that has not expired.
      while (!in_flight_.empty() &&
             in_flight_.front() + in_flight_timeout_ < arrival) {
        in_flight_.pop_front();
      }
    }
    // Even a frame that can pass at once goes through the queue, which keeps frames leaving in
    // arrival order.
    waiting_.push_back(frames.Value());
    decided_bound_ = arrival.NextAllowedInStream();
  }
  while (!waiting_.empty() &&
         static_cast<int>(in_flight_.size()) < max_in_flight_) {
    Allow(cc, waiting_.front(), /*allowed=*/true);
    waiting_.pop_front();
  }
  // Runs after the admitting loop, so only frames that found no slot count. With max_in_flight 1,
  // max_in_queue 1, frame 10 in flight and 20 waiting, the arrival of 30 drops 20 and keeps 30.
  while (static_cast<int>(waiting_.size()) > max_in_queue_) {
    Allow(cc, waiting_.front(), /*allowed=*/false);
    waiting_.pop_front();
  }
  AdvanceBounds(cc);
  return absl::OkStatus();
}

absl::Status FlowLimiterCalculator::Close(CalculatorContext* cc) {
  while (!waiting_.empty()) {
    Allow(cc, waiting_.front(), /*allowed=*/false);
    waiting_.pop_front();
  }
  return absl::OkStatus();
}

REGISTER_CALCULATOR(FlowLimiterCalculator);

}  // namespace kit
