// Packets: the unit of data on streams and side packets.
//
// A Packet pairs an immutable payload of any type with a Timestamp. The
// payload is shared by all copies (a shared_ptr), so copying a packet is cheap
// and never copies the payload; the payload is destroyed with the last copy.
// A packet's payload is never modified after construction, which makes
// packets safe to read from any number of threads at once. A Packet object
// itself is a value: do not write one object from two threads.
#ifndef KIT_FRAMEWORK_PACKET_H_
#define KIT_FRAMEWORK_PACKET_H_

#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "kit/framework/timestamp.h"
#include "platform/status_macros.h"

namespace kit {

// Readable name of a C++ type ("std::string", "kit::GpuBuffer", ...).
std::string DemangledTypeName(const std::type_info& type);
template <class T>
std::string TypeName() {
  return DemangledTypeName(typeid(T));
}

class Packet {
 public:
  // An empty packet at Timestamp::Unset().
  Packet() = default;

  // True when the packet holds no payload.
  bool IsEmpty() const { return data_ == nullptr; }

  // The same payload at another timestamp.
  Packet At(kit::Timestamp timestamp) const& {
    Packet p(*this);
    p.timestamp_ = timestamp;
    return p;
  }
  Packet At(kit::Timestamp timestamp) && {
    timestamp_ = timestamp;
    return std::move(*this);
  }
  kit::Timestamp Timestamp() const { return timestamp_; }

  // OK when the packet holds a T; otherwise an InvalidArgument error naming
  // the held and the wanted type (or saying that the packet is empty).
  template <class T>
  absl::Status ValidateAsType() const {
    return ValidateType(typeid(T));
  }
  absl::Status ValidateType(const std::type_info& type) const;

  // True when the packet holds a T.
  template <class T>
  bool Has() const {
    return data_ != nullptr && *type_ == typeid(T);
  }

  // The payload. Calling Get<T>() on a packet that does not hold a T is a
  // programming error and stops the process with a message naming both
  // types: check with ValidateAsType<T>() first where the type is not
  // guaranteed by the node's contract.
  template <class T>
  const T& Get() const {
    if (!Has<T>()) FailGet(typeid(T));
    return *static_cast<const T*>(data_.get());
  }

  // The payload as a shared pointer that keeps it alive, or an error as
  // from ValidateAsType<T>().
  template <class T>
  absl::StatusOr<std::shared_ptr<const T>> Share() const {
    VELMORA_RETURN_IF_ERROR(ValidateAsType<T>());
    return std::shared_ptr<const T>(data_, static_cast<const T*>(data_.get()));
  }

  // The held type, or nullptr for an empty packet.
  const std::type_info* GetTypeInfo() const { return type_; }
  // Readable name of the held type; "(empty)" for an empty packet.
  std::string TypeName() const;
  // "kit::Packet type: T timestamp: ts".
  std::string DebugString() const;

 private:
  template <class T, class... Args>
  friend Packet MakePacket(Args&&... args);
  template <class T>
  friend Packet Adopt(T* ptr);
  template <class T>
  friend Packet PacketFromShared(std::shared_ptr<const T> ptr);

  Packet(std::shared_ptr<const void> data, const std::type_info* type)
      : data_(std::move(data)), type_(type) {}
  [[noreturn]] void FailGet(const std::type_info& wanted) const;

  std::shared_ptr<const void> data_;
  const std::type_info* type_ = nullptr;
  kit::Timestamp timestamp_;
};

// A packet holding a T built from args, at Timestamp::Unset().
template <class T, class... Args>
Packet MakePacket(Args&&... args) {
  return Packet(std::make_shared<const T>(std::forward<Args>(args)...),
                &typeid(T));
}

// A packet that takes ownership of *ptr (deleted with the last copy). A null
// pointer gives an empty packet.
template <class T>
Packet Adopt(T* ptr) {
  if (ptr == nullptr) return Packet();
  return Packet(std::shared_ptr<const T>(ptr), &typeid(T));
}

// A packet sharing ownership of an existing object.
template <class T>
Packet PacketFromShared(std::shared_ptr<const T> ptr) {
  if (ptr == nullptr) return Packet();
  return Packet(std::shared_ptr<const void>(std::move(ptr)), &typeid(T));
}

}  // namespace kit

#endif  // KIT_FRAMEWORK_PACKET_H_
