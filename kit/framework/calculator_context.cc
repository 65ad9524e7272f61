#include "kit/framework/calculator_context.h"

#include "absl/strings/str_cat.h"

namespace kit {

const std::string& EmptyPortName() {
  static const std::string* const kEmpty = new std::string();
  return *kEmpty;
}

void OutputStreamShard::SetNextTimestampBound(Timestamp bound) {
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
  return memory_budget_->Reserve(
      bytes, absl::StrCat("Node \"", NodeName(), "\""), what);
}

}  // namespace kit
