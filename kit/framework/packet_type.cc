/*
 * Answers questions about a port's declared type by following SetSameAs links to the port that
 * carries the declaration. The queries go through Resolve, directly or by way of TypeInfo, and
 * handle its null result themselves.
 */
#include "kit/framework/packet_type.h"

#include "absl/strings/str_cat.h"

namespace kit {

// Returns null for a chain that ends in a null port or loops, but may also return a kUnset port,
// so callers test for both. If A is same as B and B holds int, the third step returns B; two ports
// naming each other use up the steps.
const PacketType* PacketType::Resolve() const {
  const PacketType* type = this;
  // A chain longer than the number of ports in any contract is a loop.
  for (int steps = 0; steps < 4096; ++steps) {
    if (type == nullptr) return nullptr;
    if (type->kind_ != Kind::kSameAs) return type;
    type = type->same_as_;
  }
  return nullptr;
}

bool PacketType::IsAny() const {
  const PacketType* resolved = Resolve();
  return resolved != nullptr && resolved->kind_ == Kind::kAny;
}

const std::type_info* PacketType::TypeInfo() const {
  const PacketType* resolved = Resolve();
  return resolved != nullptr && resolved->kind_ == Kind::kType ? resolved->type_
                                                               : nullptr;
}

absl::Status PacketType::Validate(const Packet& packet) const {
  if (packet.IsEmpty()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Empty packet where type ", DebugTypeName(), " was expected."));
  }
  const PacketType* resolved = Resolve();
  if (resolved == nullptr || resolved->kind_ == Kind::kUnset) {
    return absl::InternalError("Packet type of the port was never set.");
  }
  if (resolved->kind_ == Kind::kAny) return absl::OkStatus();
  return packet.ValidateType(*resolved->type_);
}

bool PacketType::IsConsistentWith(const PacketType& other) const {
  const std::type_info* mine = TypeInfo();
  const std::type_info* theirs = other.TypeInfo();
  // TypeInfo is null for any, unset and unresolved ports alike, so these pass; int against float
  // is refused, int against any is not.
  if (mine == nullptr || theirs == nullptr) return true;
  return *mine == *theirs;
}

std::string PacketType::DebugTypeName() const {
  const PacketType* resolved = Resolve();
  if (resolved == nullptr || resolved->kind_ == Kind::kUnset) {
    return "[Unset]";
  }
  if (resolved->kind_ == Kind::kAny) return "[Any Type]";
  return DemangledTypeName(*resolved->type_);
}

}  // namespace kit
