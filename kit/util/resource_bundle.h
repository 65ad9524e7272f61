// The bundle in which the kit's file lookup finds files named by a relative
// path: the bundle of the library that holds the kit (and its graph object
// KitGraph), that is libvelmora.so's own bundle (velmora.bundle next to the
// library).
//
// Another bundle: ScopedLibraryBundleOverride makes the lookup use another
// bundle while it lives: an application's own folder of model files (the
// velmora command's --bundle), or a temporary folder in a test. Overrides
// nest; the innermost wins. Thread-safe; set it up before the graph that
// should read from it starts (its stages resolve their files as they open,
// after the start) and keep it until that graph has ended.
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
