/*
 * Keeps one process-wide bundle pointer behind one mutex: scoped objects swap it in and out, and
 * lookups read it before falling back to the library's own bundle.
 */
#include "kit/util/resource_bundle.h"

#include <mutex>
#include <utility>

namespace kit {
namespace {

// Any address inside the library names the library's bundle.
const char kLibraryAnchor = 0;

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
  return NSBundle::bundleContainingAddress(&kLibraryAnchor);
}

ScopedLibraryBundleOverride::ScopedLibraryBundleOverride(
    std::shared_ptr<NSBundle> bundle) {
  std::lock_guard<std::mutex> lock(OverrideMutex());
  // The displaced value is kept, null included, so overrides ended in reverse order of creation
  // each bring back the one outside them.
  previous_ = std::exchange(Override(), std::move(bundle));
}

ScopedLibraryBundleOverride::~ScopedLibraryBundleOverride() {
  std::lock_guard<std::mutex> lock(OverrideMutex());
  Override() = std::move(previous_);
}

}  // namespace kit
