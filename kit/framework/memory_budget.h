// MemoryBudget: the memory a graph run's nodes may hold, and what they hold.
//
// Every run has a budget. Stages reserve what they are about to hold for the
// rest of the run (CalculatorContext::ReserveMemory): the bytes of a file
// before it is read, an inference stage's tensor memory and packed weights
// once its interpreter is built. A reservation that would take the run past
// its budget fails with ResourceExhausted naming the node, what it wanted
// and the budget, and that failure is the run's error: a graph of far more
// inference nodes than the machine can hold stops while opening, instead of
// growing until the system ends the process. Reservations are estimates of
// what stays held, not a count of every allocation, and are only released
// with the run.
//
// The budget of a run: GraphRunOptions::memory_budget_bytes when not 0,
// else the environment variable VELMORA_MEMORY_BUDGET_MB (a positive whole
// number of MiB, read when the run starts), else kDefaultMemoryBudgetBytes.
// A value of VELMORA_MEMORY_BUDGET_MB that is not a positive number is
// ignored (the default applies).
//
// Thread-safe.
#ifndef KIT_FRAMEWORK_MEMORY_BUDGET_H_
#define KIT_FRAMEWORK_MEMORY_BUDGET_H_

#include <atomic>
#include <cstdint>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace kit {

// 4 GiB: what a desktop can give one graph run.
inline constexpr uint64_t kDefaultMemoryBudgetBytes = uint64_t{4} << 30;
inline constexpr char kMemoryBudgetEnvironmentVariable[] =
    "VELMORA_MEMORY_BUDGET_MB";

// The budget a run gets when its options do not set one.
uint64_t DefaultMemoryBudget();

class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t limit_bytes) : limit_(limit_bytes) {}

  // Adds `bytes` to what is held, or fails (holding nothing more) with
  // ResourceExhausted: "<holder> needs <bytes> bytes for <what>, but the
  // graph run's memory budget of <limit> bytes has only <left> left (...)".
  absl::Status Reserve(uint64_t bytes, absl::string_view holder,
                       absl::string_view what);

  uint64_t limit() const { return limit_; }
  uint64_t reserved() const { return reserved_.load(); }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> reserved_{0};
};

}  // namespace kit

#endif  // KIT_FRAMEWORK_MEMORY_BUDGET_H_
