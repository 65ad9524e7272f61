/*
 * Keeps a process-wide table from generated names to shared packet stores. A target enters its
 * store on construction and removes it on destruction, while Find hands out further references to
 * it. The table has one mutex and each store its own, so appending packets does not block lookups.
 */
#include "kit/calculators/util/callback_packet_target.h"

#include <atomic>
#include <map>

#include "absl/strings/str_cat.h"

namespace kit {
namespace {

struct TargetTable {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<CallbackPacketStore>> stores;
};

TargetTable& Table() {
  // Never deleted, so targets destroyed during static destruction can still unregister.
  static auto* table = new TargetTable();
  return *table;
}

std::string NewTargetName() {
  static std::atomic<uint64_t> next{1};
  // Relaxed order is enough, as only the uniqueness of each number matters.
  return absl::StrCat("callback_packet_target_",
                      next.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace

void CallbackPacketStore::Append(const Packet& packet) {
  std::lock_guard<std::mutex> lock(mutex_);
  packets_.push_back(packet);
}

void CallbackPacketStore::KeepIfPostStream(const Packet& packet) {
  // The check reads only the argument, so other packets never take the lock.
  if (packet.Timestamp() != Timestamp::PostStream()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  post_stream_packet_ = packet;
}

std::vector<Packet> CallbackPacketStore::Packets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_;
}

Packet CallbackPacketStore::PostStreamPacket() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return post_stream_packet_;
}

CallbackPacketTarget::CallbackPacketTarget()
    : name_(NewTargetName()), store_(std::make_shared<CallbackPacketStore>()) {
  TargetTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.stores[name_] = store_;
}

CallbackPacketTarget::~CallbackPacketTarget() {
  TargetTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  // Drops only the table's reference; callbacks still holding the store can go on writing.
  table.stores.erase(name_);
}

std::shared_ptr<CallbackPacketStore> CallbackPacketTarget::Find(
    const std::string& name) {
  TargetTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.stores.find(name);
  return it == table.stores.end() ? nullptr : it->second;
}

}  // namespace kit
