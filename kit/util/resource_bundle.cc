#include "kit/util/resource_bundle.h"

#include <mutex>
#include <utility>

namespace kit {
namespace {

// Lives in libvelmora.so beside KitGraph, so its bundle is the bundle holding
// KitGraph: the library's own.
class LibraryBundleAnchor {
 public:
  BUNDLE_ANCHOR_DECLARE()
  virtual ~LibraryBundleAnchor() = default;
};
BUNDLE_ANCHOR_DEFINE(LibraryBundleAnchor)

std::mutex& OverrideMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<NSBundle>& Override() {
  static std::shared_ptr<NSBundle> bundle;
  return bundle;
}

}  // namespace

std::shared_ptr<NSBundle> LibraryResourceBundle() {
  {
    std::lock_guard<std::mutex> lock(OverrideMutex());
    if (Override() != nullptr) return Override();
  }
  return NSBundle::bundleForClass<LibraryBundleAnchor>();
}

ScopedLibraryBundleOverride::ScopedLibraryBundleOverride(
    std::shared_ptr<NSBundle> bundle) {
  std::lock_guard<std::mutex> lock(OverrideMutex());
  previous_ = std::exchange(Override(), std::move(bundle));
}

ScopedLibraryBundleOverride::~ScopedLibraryBundleOverride() {
  std::lock_guard<std::mutex> lock(OverrideMutex());
  Override() = std::move(previous_);
}

}  // namespace kit
