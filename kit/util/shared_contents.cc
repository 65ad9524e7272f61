/*
 * Finds equal strings through a process-wide table of weak references keyed by hash. One lock
 * spans purge, search and insertion, so two threads bringing the same bytes cannot both add a
 * copy.
 */
#include "kit/util/shared_contents.h"

#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kit {
namespace {

struct Registry {
  std::mutex mutex;
  // By the hash of the contents.
  std::unordered_multimap<std::size_t, std::weak_ptr<const std::string>> held;
};

Registry& TheRegistry() {
  // Never deleted, so calls during static destruction still find it.
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

std::shared_ptr<const std::string> ShareContents(std::string contents) {
  if (contents.empty()) {
    return std::make_shared<const std::string>(std::move(contents));
  }
  const std::size_t hash = std::hash<std::string_view>()(contents);
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // Expired entries are dropped here, since nothing removes them when a string is freed.
  for (auto it = registry.held.begin(); it != registry.held.end();) {
    if (it->second.expired()) {
      it = registry.held.erase(it);
    } else {
      ++it;
    }
  }
  auto [begin, end] = registry.held.equal_range(hash);
  for (auto it = begin; it != end; ++it) {
    std::shared_ptr<const std::string> held = it->second.lock();
    // Different contents can have equal hashes, so the bytes decide.
    if (held != nullptr && *held == contents) return held;
  }
  auto shared = std::make_shared<const std::string>(std::move(contents));
  registry.held.emplace(hash, shared);
  return shared;
}

}  // namespace kit
