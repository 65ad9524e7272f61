/*
 * Sets the default byte limit of a run and charges reservations against a limit with a
 * compare-and-swap loop instead of a lock.
 */
#include "kit/framework/memory_budget.h"

#include <cstdlib>
#include <string>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"

namespace kit {

uint64_t DefaultMemoryBudget() {
  const char* value = std::getenv(kMemoryBudgetEnvironmentVariable);
  uint64_t megabytes = 0;
  // The upper bound keeps the shift below 2^63, so it cannot overflow; 512 gives 536870912 bytes.
  if (value != nullptr && absl::SimpleAtoi(value, &megabytes) &&
      megabytes > 0 && megabytes < (uint64_t{1} << 43)) {
    return megabytes << 20;
  }
  return kDefaultMemoryBudgetBytes;
}

absl::Status MemoryBudget::Reserve(uint64_t bytes, absl::string_view holder,
                                   absl::string_view what) {
  uint64_t held = reserved_.load();
  for (;;) {
    // Adding bytes to held could wrap around, so the test subtracts from limit_, after checking
    // that bytes fits in it.
    if (bytes > limit_ || held > limit_ - bytes) {
      return absl::ResourceExhaustedError(
          absl::StrCat(holder, " needs ", bytes, " bytes for ", what,
                       ", but the graph run's memory budget of ", limit_,
                       " bytes has only ", held < limit_ ? limit_ - held : 0,
                       " left (set ", kMemoryBudgetEnvironmentVariable,
                       " to a larger number of MiB to allow more)"));
    }
    // A failed exchange reloads held, so the limit is tested again against the new total.
    if (reserved_.compare_exchange_weak(held, held + bytes)) {
      return absl::OkStatus();
    }
  }
}

}  // namespace kit
