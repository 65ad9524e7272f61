// The bundle in which the kit's file lookup finds files named by a relative
// path: the bundle of the library that holds the kit's graph object KitGraph,
// that is libvelmora.so's own bundle (velmora.bundle next to the library).
//
// Test hook: ScopedLibraryBundleOverride makes the lookup use another bundle
// (a temporary folder, say) while it lives. Overrides nest; the innermost
// wins. Thread-safe, but meant for tests that set it up before the code under
// test runs.
#ifndef KIT_UTIL_RESOURCE_BUNDLE_H_
#define KIT_UTIL_RESOURCE_BUNDLE_H_

#include <memory>

#include "platform/ns_bundle.h"

namespace kit {

// The bundle the file lookup uses: the override when one is active, otherwise
// the library's own bundle (null only if the library's location cannot be
// found, which does not happen for a loaded library).
std::shared_ptr<NSBundle> LibraryResourceBundle();

class ScopedLibraryBundleOverride {
 public:
  explicit ScopedLibraryBundleOverride(std::shared_ptr<NSBundle> bundle);
  ~ScopedLibraryBundleOverride();
  ScopedLibraryBundleOverride(const ScopedLibraryBundleOverride&) = delete;
  ScopedLibraryBundleOverride& operator=(const ScopedLibraryBundleOverride&) =
      delete;

 private:
  std::shared_ptr<NSBundle> previous_;
};

}  // namespace kit

#endif  // KIT_UTIL_RESOURCE_BUNDLE_H_
