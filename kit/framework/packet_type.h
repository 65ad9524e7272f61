// PacketType: what a port of a stage accepts or produces, declared by the
// stage in GetContract.
//
// Every port the configuration connects must be given a type: Set<T>(),
// SetAny(), or SetSameAs(other port). Optional() marks an input side packet
// (or input stream) that may be left unprovided. The runtime checks each
// packet against its port's type before it reaches a stage, so a stage may
// Get<T>() a packet from a port of type T without checking. Used by one
// thread at a time (inside GetContract).
#ifndef KIT_FRAMEWORK_PACKET_TYPE_H_
#define KIT_FRAMEWORK_PACKET_TYPE_H_

#include <string>
#include <typeinfo>

#include "absl/status/status.h"
#include "kit/framework/collection.h"
#include "kit/framework/packet.h"

namespace kit {

class PacketType {
 public:
  PacketType() = default;

  template <class T>
  PacketType& Set() {
    kind_ = Kind::kType;
    type_ = &typeid(T);
    same_as_ = nullptr;
    return *this;
  }
  PacketType& SetAny() {
    kind_ = Kind::kAny;
    type_ = nullptr;
    same_as_ = nullptr;
    return *this;
  }
  // The type of another port of the same contract (resolved when the
  // contract is complete; a chain that ends nowhere is an error).
  PacketType& SetSameAs(const PacketType* other) {
    kind_ = Kind::kSameAs;
    type_ = nullptr;
    same_as_ = other;
    return *this;
  }
  PacketType& Optional() {
    optional_ = true;
    return *this;
  }

  bool IsSet() const { return kind_ != Kind::kUnset; }
  bool IsAny() const;
  bool IsOptional() const { return optional_; }
  // The exact type, or nullptr for any / unset.
  const std::type_info* TypeInfo() const;
  // OK for a packet this port accepts; empty packets are not accepted.
  absl::Status Validate(const Packet& packet) const;
  // True when a packet of `other` may flow into this port.
  bool IsConsistentWith(const PacketType& other) const;
  // "std::string", "[Any Type]", "[Unset]".
  std::string DebugTypeName() const;

 private:
  enum class Kind { kUnset, kAny, kType, kSameAs };
  const PacketType* Resolve() const;

  Kind kind_ = Kind::kUnset;
  const std::type_info* type_ = nullptr;
  const PacketType* same_as_ = nullptr;
  bool optional_ = false;
};

using PacketTypeSet = Collection<PacketType>;

}  // namespace kit

#endif  // KIT_FRAMEWORK_PACKET_TYPE_H_
