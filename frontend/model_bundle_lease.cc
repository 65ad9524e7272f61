/*
 * Counts the live leases under one mutex: the first fixes the folder and sets the override, later
 * ones must name the same folder, and the last one destroyed lifts it.
 */
#include "frontend/model_bundle_lease.h"

#include <mutex>
#include <optional>

#include "absl/strings/str_cat.h"
#include "kit/util/resource_bundle.h"
#include "platform/ns_bundle.h"

namespace velmora::frontend {
namespace {

// The leases alive, all on one folder ("" for the process's setting).
struct Leases {
  std::mutex mutex;
  int count = 0;
  std::string folder;
  std::optional<kit::ScopedLibraryBundleOverride> override_;
};

// Never deleted, so a lease released during process exit still finds a live mutex.
Leases& AllLeases() {
  static Leases* leases = new Leases;
  return *leases;
}

std::string Describe(const std::string& folder) {
  return folder.empty() ? std::string("the library's own bundle")
                        : absl::StrCat("the bundle ", folder);
}

}  // namespace

absl::StatusOr<std::unique_ptr<ModelBundleLease>> ModelBundleLease::Acquire(
    const std::string& folder) {
  // Looked up before any state changes, so a missing folder leaves the current leases untouched.
  std::shared_ptr<NSBundle> bundle;
  if (!folder.empty()) {
    bundle = NSBundle::bundleWithPath(folder);
    if (bundle == nullptr) {
      return absl::NotFoundError(
          absl::StrCat("bundle ", folder, ": no such folder"));
    }
  }
  Leases& leases = AllLeases();
  std::lock_guard<std::mutex> lock(leases.mutex);
  // Compared as text: "/m" and "/m/" count as different folders.
  if (leases.count > 0 && leases.folder != folder) {
    return absl::FailedPreconditionError(absl::StrCat(
        "models cannot come from ", Describe(folder), " while ",
        Describe(leases.folder),
        " serves a segmenter running in this process (one bundle of models "
        "per process at a time)"));
  }
  if (leases.count == 0) {
    // Recorded even when empty, so that a later request for a named folder is refused too.
    leases.folder = folder;
    if (bundle != nullptr) leases.override_.emplace(std::move(bundle));
  }
  ++leases.count;
  return std::unique_ptr<ModelBundleLease>(new ModelBundleLease);
}

ModelBundleLease::~ModelBundleLease() {
  Leases& leases = AllLeases();
  std::lock_guard<std::mutex> lock(leases.mutex);
  // Without a folder no override was set, and the reset does nothing.
  if (--leases.count == 0) leases.override_.reset();
}

}  // namespace velmora::frontend
