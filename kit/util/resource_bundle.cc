/*
 * Chooses the bundle for file lookup from one process-wide override guarded by a mutex, falling
 * back to the bundle of KitGraph. Each scoped object saves the value it replaces and restores it,
 * so overrides must end in reverse order.
 */
#include "kit/util/resource_bundle.h"

#include <mutex>
#include <utility>

#include "kit/framework/kit_graph.h"

namespace kit {
namespace {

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
    // Returned as a copy made under the lock, so the caller's bundle outlives the override.
    if (Override() != nullptr) return Override();
  }
  return NSBundle::bundleForClass<KitGraph>();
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
