// A class defined in a shared library of its own, so the bundle tests can
// show that a class finds the bundle of the binary that defines it.
#ifndef VELMORA_TESTS_PLATFORM_ANCHOR_LIBRARY_LIBRARY_CLASS_H_
#define VELMORA_TESTS_PLATFORM_ANCHOR_LIBRARY_LIBRARY_CLASS_H_

#include "platform/ns_bundle.h"

class LibraryClass {
 public:
  BUNDLE_ANCHOR_DECLARE()
  virtual ~LibraryClass() = default;
};

#endif  // VELMORA_TESTS_PLATFORM_ANCHOR_LIBRARY_LIBRARY_CLASS_H_
