// NSBundle: the folder of resources that belongs to a binary (the executable
// or a shared library), found at run time from where that binary was loaded.
//
// Naming: a binary at /dir/libfoo.so, /dir/libfoo.so.1 or /dir/foo has its
// bundle at /dir/foo.bundle/: the "lib" of a shared library's name
// (lib<name>.so or lib<name>.so.<version>) and everything from the first "."
// of the file name are dropped, ".bundle" is added. The bundle is flat: its
// resource directory is the bundle folder itself. A bundle whose folder does
// not exist is still a bundle; it just holds no resources.
//
// The bundle of a class. C++ has no class objects to ask, so a class that
// wants its bundle carries an anchor: BUNDLE_ANCHOR_DECLARE() in its body and
// BUNDLE_ANCHOR_DEFINE(Class) in the .cc file of the binary that defines it.
// The anchor is the address of a function-local static of that .cc file,
// which always lies inside the defining binary (a function or type-info
// address may be moved into the executable by PLT stubs or copy relocations).
// NSBundle::bundleForClass<T>() is the bundle of T's anchor;
// NSBundle::bundleForClassOf(object) uses the anchor of the object's dynamic
// class, so a subclass defined in another binary finds its own bundle as long
// as it declares an anchor of its own.
//
// Bundles are immutable and may be used from any thread.
#ifndef VELMORA_PLATFORM_NS_BUNDLE_H_
#define VELMORA_PLATFORM_NS_BUNDLE_H_

#include <memory>
#include <string>

#include "platform/ns_url.h"

// In a class body: declares the class's anchor and a virtual accessor that
// answers for the dynamic class of an object.
#define BUNDLE_ANCHOR_DECLARE()      \
  static const void* BundleAnchor(); \
  virtual const void* bundleAnchorOfClass() const { return BundleAnchor(); }

// In the .cc file of the binary that defines the class.
#define BUNDLE_ANCHOR_DEFINE(Class)   \
  const void* Class::BundleAnchor() { \
    static const char anchor = 0;     \
    return &anchor;                   \
  }

class NSBundle {
 public:
  // The bundle of the binary that contains `address`; the executable's bundle
  // when the address lies in no loaded binary; null only when not even the
  // executable's location can be found.
  static std::shared_ptr<NSBundle> bundleContainingAddress(const void* address);

  template <typename T>
  static std::shared_ptr<NSBundle> bundleForClass() {
    return bundleContainingAddress(T::BundleAnchor());
  }

  template <typename T>
  static std::shared_ptr<NSBundle> bundleForClassOf(const T& object) {
    return bundleContainingAddress(object.bundleAnchorOfClass());
  }

  // The executable's bundle.
  static std::shared_ptr<NSBundle> mainBundle();

  // A bundle over an existing directory (tests use temporary folders); null
  // when `path` is not a directory.
  static std::shared_ptr<NSBundle> bundleWithPath(const std::string& path);

  // The bundle folder for a binary at `binaryPath`, by the naming rule above.
  static std::string bundlePathForBinary(const std::string& binaryPath);

  const std::string& bundlePath() const { return path_; }
  const std::string& resourcePath() const { return path_; }

  // The file URL of resource `name` + "." + `extension` (just `name` when the
  // extension is empty) in the resource directory, or null when there is no
  // such file or the name is empty.
  std::shared_ptr<NSURL> URLForResource(const std::string& name,
                                        const std::string& extension) const;

  explicit NSBundle(std::string path) : path_(std::move(path)) {}

 private:
  std::string path_;
};

#endif  // VELMORA_PLATFORM_NS_BUNDLE_H_
