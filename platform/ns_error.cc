/*
 * Builds error values and renders them as text. description() embeds localizedDescription(), which
 * prefers the stored string and otherwise composes a sentence from domain and code.
 */
#include "platform/ns_error.h"

#include <utility>

NSError::NSError(std::string domain, std::int64_t code, UserInfo userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

std::shared_ptr<NSError> NSError::errorWithDomain(std::string domain,
                                                  std::int64_t code,
                                                  UserInfo userInfo) {
  return std::make_shared<NSError>(std::move(domain), code,
                                   std::move(userInfo));
}

std::string NSError::localizedDescription() const {
  auto it = userInfo_.find(NSLocalizedDescriptionKey);
  if (it != userInfo_.end()) {
    // An entry of another type, even a const char*, gives null here and falls through to the
    // composed sentence.
    if (const auto* text = std::any_cast<std::string>(&it->second)) {
      return *text;
    }
  }
  return "The operation couldn't be completed. (" + domain_ + " error " +
         std::to_string(code_) + ".)";
}

std::string NSError::description() const {
  return "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" +
         localizedDescription() + "\"";
}
