// NSError: an immutable error value with a domain, a code and a user-info
// dictionary, held by std::shared_ptr like every platform object here.
//
// A null std::shared_ptr<NSError> is "no error" (nil). Where a call reports an
// error through an out-parameter it takes a std::shared_ptr<NSError>*, which
// may be null when the caller does not want the error.
//
// The user info maps string keys to values of any type; the localized
// description, a std::string, sits under NSLocalizedDescriptionKey. Errors are
// immutable after creation, so one may be shared across threads freely.
#ifndef VELMORA_PLATFORM_NS_ERROR_H_
#define VELMORA_PLATFORM_NS_ERROR_H_

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

// User-info key of the human-readable description (a std::string).
inline constexpr char NSLocalizedDescriptionKey[] = "NSLocalizedDescription";
// Domain of errors carrying an errno value as their code.
inline constexpr char NSPOSIXErrorDomain[] = "NSPOSIXErrorDomain";

class NSError {
 public:
  using UserInfo = std::map<std::string, std::any>;

  static std::shared_ptr<NSError> errorWithDomain(std::string domain,
                                                  std::int64_t code,
                                                  UserInfo userInfo = {});

  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }
  const UserInfo& userInfo() const { return userInfo_; }

  // The string under NSLocalizedDescriptionKey, or, when there is none,
  // "The operation couldn't be completed. (<domain> error <code>.)".
  std::string localizedDescription() const;

  // One line: Error Domain=<domain> Code=<code> "<localized description>".
  std::string description() const;

  NSError(std::string domain, std::int64_t code, UserInfo userInfo);

 private:
  std::string domain_;
  std::int64_t code_;
  UserInfo userInfo_;
};

#endif  // VELMORA_PLATFORM_NS_ERROR_H_
