// Usage errors found while the command runs (an OUTPUT extension it cannot
// write, a video given together with other inputs): statuses that carry a
// mark, so that the command exits with status 2 for them as for the ones the
// argument parser finds.
#ifndef VELMORA_TOOLS_VELMORA_USAGE_ERROR_H_
#define VELMORA_TOOLS_VELMORA_USAGE_ERROR_H_

#include <string>

#include "absl/status/status.h"
#include "absl/strings/cord.h"

namespace velmora::cli {

inline constexpr char kUsageErrorPayload[] = "velmora.cli/usage";

inline absl::Status UsageErrorStatus(const std::string& message) {
  absl::Status status = absl::InvalidArgumentError(message);
  status.SetPayload(kUsageErrorPayload, absl::Cord("1"));
  return status;
}

inline bool IsUsageError(const absl::Status& status) {
  return status.GetPayload(kUsageErrorPayload).has_value();
}

}  // namespace velmora::cli

#endif  // VELMORA_TOOLS_VELMORA_USAGE_ERROR_H_
