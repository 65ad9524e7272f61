// The kit's edge between status values and errors: an absl::Status becomes an
// NSError whose domain is kKitStatusErrorDomain, whose code is the status's
// canonical code number, whose localized description is the status message,
// and whose user info also holds the status itself under kKitStatusKey.
#ifndef VELMORA_PLATFORM_KIT_STATUS_ERROR_H_
#define VELMORA_PLATFORM_KIT_STATUS_ERROR_H_

#include <memory>
#include <optional>

#include "absl/status/status.h"
#include "platform/ns_error.h"

inline constexpr char kKitStatusErrorDomain[] = "KitStatusErrorDomain";
// User-info key of the absl::Status an error was made from.
inline constexpr char kKitStatusKey[] = "KitStatus";

// The error for a failed status; null (no error) for an OK status.
std::shared_ptr<NSError> NSErrorFromStatus(const absl::Status& status);

// The status held by an error made by NSErrorFromStatus; nullopt for a null
// error or one without a status.
std::optional<absl::Status> StatusFromNSError(const NSError* error);

#endif  // VELMORA_PLATFORM_KIT_STATUS_ERROR_H_
