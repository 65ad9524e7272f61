#include "kit/util/shared_contents.h"

#include <sys/stat.h>

#include <ctime>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <optional>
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

// What tells one state of a file from another: a file replaced, grown or
// rewritten since has another identity.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  off_t size;
  struct timespec modified;
  struct timespec changed;

  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode &&
           size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec &&
           changed.tv_nsec == other.changed.tv_nsec;
  }
};

// The identity of a regular file at `path`; none for anything else (stat
// never waits, whatever is there).
std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim,
                      info.st_ctim};
}

// File times are kept at a coarse granularity: a file rewritten within the
// same tick as its last change may keep its times. Only a file whose last
// change is older than this, when a read of it begins, is taken to be
// unchanged while its identity stays: any later change gives it a later
// change time.
constexpr std::time_t kSettledSeconds = 2;

bool SettledBefore(const FileIdentity& identity, std::time_t began) {
  return identity.changed.tv_sec + kSettledSeconds <= began;
}

// A finished read whose contents are still held somewhere.
struct DoneRead {
  FileIdentity identity;
  std::weak_ptr<const std::string> contents;
};

struct Reads {
  std::mutex mutex;
  std::unordered_map<std::string, PendingRead> pending;  // by path
  std::unordered_map<std::string, DoneRead> done;        // by path
};

Reads& TheReads() {
  static Reads* reads = new Reads;
  return *reads;
}

Registry& TheRegistry() {
  // Never deleted, so calls during static destruction still find it.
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

absl::StatusOr<std::shared_ptr<const std::string>> ReadSharedFile(
    const std::string& path, const velmora::ReadFileOptions& options) {
  Reads& reads = TheReads();
  std::promise<std::shared_ptr<const std::string>> promise;
  const std::time_t began = std::time(nullptr);
  const std::optional<FileIdentity> before = IdentityOf(path);
  {
    std::unique_lock<std::mutex> lock(reads.mutex);
    // The same file, unchanged, read earlier and still held: no new read
    // (and no second copy, even for a moment).
    if (auto done = reads.done.find(path); done != reads.done.end()) {
      std::shared_ptr<const std::string> held = done->second.contents.lock();
      if (held == nullptr) {
        reads.done.erase(done);
      } else if (before.has_value() && done->second.identity == *before) {
        return held;
      }
    }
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
  // Remembered only when the file was the same before and after the read,
  // so the contents are those of that identity.
  const std::optional<FileIdentity> after =
      result.ok() ? IdentityOf(path) : std::nullopt;
  std::lock_guard<std::mutex> lock(reads.mutex);
  reads.pending.erase(path);
  if (before.has_value() && after.has_value() && *before == *after &&
      SettledBefore(*before, began)) {
    try {
      reads.done.insert_or_assign(path, DoneRead{*before, *result});
    } catch (const std::bad_alloc&) {
      // Not remembered: a later reader reads for itself.
    }
  }
  return result;
}

}  // namespace kit
