// Bundles: the naming rule, the bundle of a class in the executable and in
// another shared library (also through a subclass), and resource lookup.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "platform/ns_bundle.h"
#include "tests/platform/anchor_library/library_class.h"
#include "tests/platform/temp_dir.h"

namespace {

// The anchor takes two steps: a declaration in the class and a definition at namespace scope. The
// binary that holds the definition decides which bundle is found, here the test executable's.
class ExecutableClass {
 public:
  BUNDLE_ANCHOR_DECLARE()
  virtual ~ExecutableClass() = default;
};
BUNDLE_ANCHOR_DEFINE(ExecutableClass)

// Defined here, derived from a class of the other library.
class ExecutableSubclass : public LibraryClass {
 public:
  // Its own anchor takes the place of the inherited one, so the class answers for the executable
  // although its base lives in the library.
  BUNDLE_ANCHOR_DECLARE()
};
BUNDLE_ANCHOR_DEFINE(ExecutableSubclass)

// Declares no anchor of its own, so it answers with its base class's.
class SubclassWithoutAnchor : public LibraryClass {};

// Follows the Linux link to the running binary, so the result does not depend on the working
// directory.
std::string ExecutableDirectory() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// The directory is kept and the file name loses its extension, version numbers included. The "lib"
// prefix goes just for shared libraries: libfoo.so.1 gives foo, but libtool.sh gives libtool. A
// bare lib.so keeps "lib", as nothing would be left otherwise, and the leading dot of .hidden does
// not start an extension.
TEST(BundleTest, BundlePathForBinary) {
  struct Case {
    const char* binary;
    const char* bundle;
  } cases[] = {
      {"/dir/libfoo.so", "/dir/foo.bundle"},
      {"/dir/libfoo.so.1", "/dir/foo.bundle"},
      {"/dir/libfoo.so.1.2.3", "/dir/foo.bundle"},
      {"/dir/foo", "/dir/foo.bundle"},
      {"/dir/foo.bin", "/dir/foo.bundle"},
      {"/a/b/velmora_demo", "/a/b/velmora_demo.bundle"},
      {"/dir/library", "/dir/library.bundle"},
      {"/dir/libtool.sh", "/dir/libtool.bundle"},
      {"/dir/lib", "/dir/lib.bundle"},
      {"/dir/lib.so", "/dir/lib.bundle"},
      {"relative/libbar.so", "relative/bar.bundle"},
      {"/dir/.hidden", "/dir/.hidden.bundle"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NSBundle::bundlePathForBinary(c.binary), c.bundle) << c.binary;
  }
}

TEST(BundleTest, ClassFindsTheBundleOfItsOwnBinary) {
  const std::string executableBundle =
      ExecutableDirectory() + "/platform_foundation_test.bundle";
  // The library's directory comes from the build, as it need not be the executable's.
  const std::string libraryBundle =
      std::string(VELMORA_ANCHOR_LIBRARY_DIR) + "/platform_test_anchors.bundle";

  EXPECT_EQ(NSBundle::bundleForClass<ExecutableClass>()->resourcePath(),
            executableBundle);
  EXPECT_EQ(NSBundle::bundleForClass<LibraryClass>()->resourcePath(),
            libraryBundle);
  EXPECT_EQ(NSBundle::mainBundle()->resourcePath(), executableBundle);

  ExecutableSubclass subclass;
  // Viewed through the base type on purpose: the lookup must go by the object's actual class,
  // which gives the executable's bundle and not the library's.
  const LibraryClass& asBase = subclass;
  EXPECT_EQ(NSBundle::bundleForClassOf(asBase)->resourcePath(),
            executableBundle);
  LibraryClass base;
  EXPECT_EQ(NSBundle::bundleForClassOf(base)->resourcePath(), libraryBundle);
  SubclassWithoutAnchor inheriting;
  EXPECT_EQ(NSBundle::bundleForClassOf(inheriting)->resourcePath(),
            libraryBundle);
}

TEST(BundleTest, AddressOutsideEveryBinaryGivesTheMainBundle) {
  // A local variable lies on the stack, in no loaded binary, so the lookup has nothing to match
  // and falls back, as it does for null.
  int onTheStack = 0;
  EXPECT_EQ(NSBundle::bundleContainingAddress(&onTheStack)->bundlePath(),
            NSBundle::mainBundle()->bundlePath());
  EXPECT_EQ(NSBundle::bundleContainingAddress(nullptr)->bundlePath(),
            NSBundle::mainBundle()->bundlePath());
}

TEST(BundleTest, URLForResource) {
  TempDir dir;
  dir.WriteFile("velmora_gpu.binarypb", "x");
  dir.WriteFile("plain", "y");
  dir.WriteFile("two.part.name", "z");
  std::filesystem::create_directory(dir.path() + "/sub");
  dir.WriteFile("sub/inner.txt", "w");
  std::shared_ptr<NSBundle> bundle = NSBundle::bundleWithPath(dir.path());
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(bundle->resourcePath(), dir.path());

  // Name and extension are joined with a dot, or the name is used alone when the extension is
  // empty. So "two.part" with "name" finds two.part.name, while "velmora_gpu" with no extension
  // finds nothing, as no file has exactly that name. An empty name gives no URL, even though the
  // bundle's folder itself exists.
  struct Case {
    const char* name;
    const char* extension;
    const char* found;  // Relative to the bundle; null for no URL.
  } cases[] = {
      {"velmora_gpu", "binarypb", "velmora_gpu.binarypb"},
      {"velmora_gpu", "pbtxt", nullptr},
      {"velmora_gpu", "", nullptr},
      {"plain", "", "plain"},
      {"two.part", "name", "two.part.name"},
      {"sub/inner", "txt", "sub/inner.txt"},
      {"missing", "binarypb", nullptr},
      {"", "binarypb", nullptr},
      {"", "", nullptr},
  };
  for (const Case& c : cases) {
    std::shared_ptr<NSURL> url = bundle->URLForResource(c.name, c.extension);
    if (c.found == nullptr) {
      EXPECT_EQ(url, nullptr) << c.name << "." << c.extension;
    } else {
      // Fatal, because the next line dereferences the URL.
      ASSERT_NE(url, nullptr) << c.name << "." << c.extension;
      EXPECT_EQ(url->path(), dir.path() + "/" + c.found);
    }
  }
}

TEST(BundleTest, BundleWithPathNeedsADirectory) {
  TempDir dir;
  dir.WriteFile("file", "");
  // A path that exists is not enough: a regular file is turned down just like a missing one.
  EXPECT_EQ(NSBundle::bundleWithPath(dir.path() + "/file"), nullptr);
  EXPECT_EQ(NSBundle::bundleWithPath(dir.path() + "/missing"), nullptr);
  EXPECT_EQ(NSBundle::bundleWithPath(""), nullptr);
  // A bundle whose folder is absent holds no resources but is usable.
  NSBundle absent(dir.path() + "/absent.bundle");
  // Built with the constructor, which skips the directory check that makes bundleWithPath return
  // null.
  EXPECT_EQ(absent.URLForResource("file", ""), nullptr);
}

// Escaping works on bytes: the two UTF-8 bytes C3 A9 of one letter become %C3%A9. The percent sign
// must itself become %25, or it would read as the start of an escape, while slashes stay as
// separators.
TEST(URLTest, AbsoluteStringEscapesOnlyWhatItMust) {
  EXPECT_EQ(NSURL::fileURLWithPath("/a/b-c_d.e~f/G9")->absoluteString(),
            "file:///a/b-c_d.e~f/G9");
  EXPECT_EQ(NSURL::fileURLWithPath("/with space/%/\xC3\xA9")->absoluteString(),
            "file:///with%20space/%25/%C3%A9");
}

}  // namespace
