// What a graph's own code does when an allocation fails (std::bad_alloc):
// the call, the node or the run fails with a ResourceExhausted status, never
// the process. The status is made once, when the library loads, so that
// reporting the failure needs no memory; copies of it allocate nothing.
#ifndef KIT_FRAMEWORK_OUT_OF_MEMORY_H_
#define KIT_FRAMEWORK_OUT_OF_MEMORY_H_

#include <new>
#include <utility>

#include "absl/status/status.h"

namespace kit {

// "out of memory: an allocation failed (std::bad_alloc)".
const absl::Status& OutOfMemoryError() noexcept;

// Runs `call` (which returns an absl::Status); an allocation that fails
// inside it becomes OutOfMemoryError().
template <class F>
absl::Status FailedAllocationAsStatus(F&& call) noexcept {
  try {
    return std::forward<F>(call)();
  } catch (const std::bad_alloc&) {
    return OutOfMemoryError();
  }
}

}  // namespace kit

#endif  // KIT_FRAMEWORK_OUT_OF_MEMORY_H_
