/*
 * Records what a stage requests during a call; without a stop flag or memory budget, it reports no
 * stop and grants every reservation.
 */
#include "kit/framework/calculator_context.h"

namespace kit {

const std::string& EmptyPortName() {
  // Never deleted, so references to it stay valid during static destruction.
  static const std::string* const kEmpty = new std::string();
  return *kEmpty;
}

void OutputStreamShard::SetNextTimestampBound(Timestamp bound) {
  // The bound only rises: after 10, a call with 7 leaves 10.
  if (!bound_.has_value() || *bound_ < bound) bound_ = bound;
}

void OutputSidePacket::Set(const Packet& packet) {
  packet_ = packet;
  ++set_count_;
}

bool CalculatorContext::IsRunStopping() const {
  return stopping_ != nullptr && stopping_->load(std::memory_order_relaxed);
}

absl::Status CalculatorContext::ReserveMemory(uint64_t bytes,
                                              absl::string_view what) const {
  if (memory_budget_ == nullptr) return absl::OkStatus();
  // The node is named by the error the failed call becomes.
  return memory_budget_->Reserve(bytes, "the node", what);
}

}  // namespace kit
