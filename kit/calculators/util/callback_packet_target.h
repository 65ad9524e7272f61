// CallbackPacketTarget: a named place where CallbackPacketCalculator's
// callbacks put the packets they receive.
//
// A graph configuration names its target by a string, so the string must not
// be able to reach anything the process did not offer: a target registers
// itself under a fresh, unique name when it is created and unregisters when
// it is destroyed, and the stage looks names up in that table only. An
// unknown name is an error of the stage, never a memory access.
//
// The packets live in a CallbackPacketStore shared by the target and by the
// callbacks made for it, so a callback that outlives its target still writes
// to valid memory (which nobody reads any more). All members are
// thread-safe: callbacks run on the graph's worker threads while the owner
// reads.
#ifndef KIT_CALCULATORS_UTIL_CALLBACK_PACKET_TARGET_H_
#define KIT_CALCULATORS_UTIL_CALLBACK_PACKET_TARGET_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/framework/packet.h"

namespace kit {

class CallbackPacketStore {
 public:
  void Append(const Packet& packet);
  // Keeps `packet` when it is at Timestamp::PostStream(); ignores others.
  void KeepIfPostStream(const Packet& packet);

  std::vector<Packet> Packets() const;
  // The last packet kept by KeepIfPostStream (empty when none).
  Packet PostStreamPacket() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Packet> packets_;
  Packet post_stream_packet_;
};

class CallbackPacketTarget {
 public:
  CallbackPacketTarget();
  ~CallbackPacketTarget();
  CallbackPacketTarget(const CallbackPacketTarget&) = delete;
  CallbackPacketTarget& operator=(const CallbackPacketTarget&) = delete;

  // The name to put into CallbackPacketCalculatorOptions.target.
  const std::string& name() const { return name_; }
  const CallbackPacketStore& store() const { return *store_; }

  // The store of the target registered under `name`, or null.
  static std::shared_ptr<CallbackPacketStore> Find(const std::string& name);

 private:
  std::string name_;
  std::shared_ptr<CallbackPacketStore> store_;
};

}  // namespace kit

#endif  // KIT_CALCULATORS_UTIL_CALLBACK_PACKET_TARGET_H_
