/*
 * Checks a packet's held type against a wanted one and puts type names into readable text; a
 * failed Get reuses the validation message as its fatal text.
 */
#include "kit/framework/packet.h"

#include <cxxabi.h>

#include <cstdlib>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"

namespace kit {

std::string DemangledTypeName(const std::type_info& type) {
  int status = 0;
  // The demangler returns a malloc'ed buffer, so it is copied and then released with free; on
  // failure the raw type name is used.
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return type.name();
  std::string name(demangled);
  std::free(demangled);
  return name;
}

absl::Status Packet::ValidateType(const std::type_info& type) const {
  // Has to come first: an empty packet has a null type_, which the comparison below would
  // dereference.
  if (data_ == nullptr) {
    return absl::InvalidArgumentError(
        absl::StrCat("Expected a packet of type ", DemangledTypeName(type),
                     " but received an empty packet."));
  }
  if (*type_ != type) {
    return absl::InvalidArgumentError(
        absl::StrCat("The packet holds type ", DemangledTypeName(*type_),
                     " but type ", DemangledTypeName(type), " was requested."));
  }
  return absl::OkStatus();
}

std::string Packet::TypeName() const {
  return type_ == nullptr ? "(empty)" : DemangledTypeName(*type_);
}

std::string Packet::DebugString() const {
  return absl::StrCat("kit::Packet type: ", TypeName(),
                      " timestamp: ", timestamp_.DebugString());
}

void Packet::FailGet(const std::type_info& wanted) const {
  // Get calls this only after Has failed, so ValidateType returns an error here.
  LOG(FATAL) << "Packet::Get: " << ValidateType(wanted).message();
  std::abort();
}

}  // namespace kit
