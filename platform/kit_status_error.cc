/*
 * Carries a status through the error type whole: it is stored as an object in the user info, and
 * the way back returns a copy of that object.
 */
#include "platform/kit_status_error.h"

#include <string>

std::shared_ptr<NSError> NSErrorFromStatus(const absl::Status& status) {
  if (status.ok()) return nullptr;
  NSError::UserInfo userInfo;
  userInfo[NSLocalizedDescriptionKey] = std::string(status.message());
  userInfo[kKitStatusKey] = status;
  return NSError::errorWithDomain(kKitStatusErrorDomain,
                                  static_cast<int>(status.code()),
                                  std::move(userInfo));
}

std::optional<absl::Status> StatusFromNSError(const NSError* error) {
  if (error == nullptr) return std::nullopt;
  auto it = error->userInfo().find(kKitStatusKey);
  if (it == error->userInfo().end()) return std::nullopt;
  // Given a pointer, any_cast yields null when the type differs; given a reference, it would
  // throw.
  if (const auto* status = std::any_cast<absl::Status>(&it->second)) {
    return *status;
  }
  return std::nullopt;
}
