/*
 * Lends callers one preallocated error status by reference.
 */
#include "kit/framework/out_of_memory.h"

namespace kit {
namespace {

// Never deleted, so returned references stay valid even during static destruction.
const absl::Status* const kOutOfMemory =
    new absl::Status(absl::ResourceExhaustedError(
        "out of memory: an allocation failed (std::bad_alloc)"));

}  // namespace

const absl::Status& OutOfMemoryError() noexcept { return *kOutOfMemory; }

}  // namespace kit
