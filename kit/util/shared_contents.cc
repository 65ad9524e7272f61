#include "kit/util/shared_contents.h"

#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <new>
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

// A read in progress: its result (null when it failed) once it is done.
using PendingRead = std::shared_future<std::shared_ptr<const std::string>>;

struct Reads {
  std::mutex mutex;
  std::unordered_map<std::string, PendingRead> pending;  // by path
};

Reads& TheReads() {
  static Reads* reads = new Reads;
  return *reads;
}

Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

namespace {

absl::StatusOr<std::shared_ptr<const std::string>> ReadSharedFileAlone(
    const std::string& path, const velmora::ReadFileOptions& options) {
  absl::StatusOr<std::string> contents =
      velmora::ReadRegularFile(path, options);
  if (!contents.ok()) return contents.status();
  return ShareContents(*std::move(contents));
}

}  // namespace

std::shared_ptr<const std::string> ShareContents(std::string contents) {
  if (contents.empty()) {
    return std::make_shared<const std::string>(std::move(contents));
  }
  const std::size_t hash = std::hash<std::string_view>()(contents);
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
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
    if (held != nullptr && *held == contents) return held;
  }
  auto shared = std::make_shared<const std::string>(std::move(contents));
  registry.held.emplace(hash, shared);
  return shared;
}

absl::StatusOr<std::shared_ptr<const std::string>> ReadSharedFile(
    const std::string& path, const velmora::ReadFileOptions& options) {
  Reads& reads = TheReads();
  std::promise<std::shared_ptr<const std::string>> promise;
  {
    std::unique_lock<std::mutex> lock(reads.mutex);
    auto it = reads.pending.find(path);
    if (it != reads.pending.end()) {
      PendingRead pending = it->second;
      lock.unlock();
      std::shared_ptr<const std::string> contents = pending.get();
      if (contents != nullptr) return contents;
      // That read failed: this caller's own read gives its own reason.
      return ReadSharedFileAlone(path, options);
    }
    reads.pending.emplace(path, promise.get_future().share());
  }
  absl::StatusOr<std::shared_ptr<const std::string>> result;
  try {
    result = ReadSharedFileAlone(path, options);
  } catch (const std::bad_alloc&) {
    result = absl::ResourceExhaustedError(
        "out of memory: cannot share the contents of " + path);
  }
  promise.set_value(result.ok() ? *result : nullptr);
  std::lock_guard<std::mutex> lock(reads.mutex);
  reads.pending.erase(path);
  return result;
}

}  // namespace kit
