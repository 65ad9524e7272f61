// The kit's file lookup: the order of its tries, their log lines, the
// TEST_SRCDIR join, and whole-file reads of what it finds.
#include "kit/util/resource_util.h"

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kit/util/resource_bundle.h"
#include "tests/calculators/glog_capture.h"
#include "tests/platform/temp_dir.h"

namespace kit {
namespace {

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before the variable changes, because the pointer from
  // getenv may not survive setenv or unsetenv. The name is kept as a bare pointer and must outlive
  // the object; a string literal does.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // A variable that was unset before is unset again rather than left empty, since the two states
    // differ to a later getenv.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Builds a fresh bundle folder and a fresh TEST_SRCDIR tree for each test. The file
// velmora_landscape.tflite is in both, at the top of the bundle and under its full path in the
// source tree, so which one is found shows the order of the tries.
class ResourceUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_dir_ = root_.path() + "/velmora.bundle";
    srcdir_ = root_.path() + "/srcdir";
    for (const char* dir :
         {"/velmora.bundle/kit/modules/velmora", "/srcdir/kit/models",
          "/srcdir/kit/modules/velmora"}) {
      std::filesystem::create_directories(root_.path() + dir);
    }
    root_.WriteFile("velmora.bundle/kit/modules/velmora/velmora.tflite", "A");
    root_.WriteFile("velmora.bundle/velmora_landscape.tflite", "B");
    root_.WriteFile("velmora.bundle/top.tflite", "C");
    root_.WriteFile("srcdir/kit/models/only_in_srcdir.tflite", "D");
    root_.WriteFile("srcdir/kit/modules/velmora/velmora_landscape.tflite", "E");
    absolute_file_ = root_.WriteFile("absolute.tflite", "F");
  }

  TempDir root_;
  std::string bundle_dir_;
  std::string srcdir_;
  std::string absolute_file_;
};

TEST_F(ResourceUtilTest, ResolutionOrderAndLogLines) {
  // An empty test_srcdir means the variable is unset for the row, not set to an empty string. The
  // logged lines are compared as a whole list, so an empty list demands that nothing was logged.
  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> test_srcdir;
    std::string bundle;  // The bundle folder as the override names it.
    std::string expected;
    std::vector<std::string> logged;
  };
  const std::string b = bundle_dir_;
  const std::string slash_b = bundle_dir_ + "/";
  // Relative paths are tried as given in the bundle, then by base name in the bundle, then under
  // TEST_SRCDIR/kit. For example, kit/modules/velmora/velmora_landscape.tflite is not in the
  // bundle under that path, but its base name is, so the bundle's copy wins although the source
  // tree has the full path. The log line names what was tried: the path or base name for a bundle
  // hit, the full path for a source tree hit.
  const std::vector<Case> cases = {
      {"absolute, missing: unchanged, unchecked",
       "/nowhere/model.tflite",
       srcdir_,
       b,
       "/nowhere/model.tflite",
       {}},
      {"absolute, present: unchanged, no log line",
       absolute_file_,
       srcdir_,
       b,
       absolute_file_,
       {}},
      {"found as given",
       "kit/modules/velmora/velmora.tflite",
       srcdir_,
       b,
       b + "/kit/modules/velmora/velmora.tflite",
       {"Successfully loaded: kit/modules/velmora/velmora.tflite"}},
      {"found as given, bundle path with a trailing slash",
       "kit/modules/velmora/velmora.tflite",
       std::nullopt,
       slash_b,
       b + "/kit/modules/velmora/velmora.tflite",
       {"Successfully loaded: kit/modules/velmora/velmora.tflite"}},
      {"doubled separators inside the path are found as given",
       "kit//modules/velmora//velmora.tflite",
       std::nullopt,
       b,
       b + "/kit//modules/velmora//velmora.tflite",
       {"Successfully loaded: kit//modules/velmora//velmora.tflite"}},
      {"found by base name, before TEST_SRCDIR",
       "kit/modules/velmora/velmora_landscape.tflite",
       srcdir_,
       b,
       b + "/velmora_landscape.tflite",
       {"Successfully loaded: velmora_landscape.tflite"}},
      {"base name after a backslash",
       "models\\top.tflite",
       std::nullopt,
       b,
       b + "/top.tflite",
       {"Successfully loaded: top.tflite"}},
      {"base name after the last of mixed separators",
       "a\\b/c\\top.tflite",
       std::nullopt,
       b,
       b + "/top.tflite",
       {"Successfully loaded: top.tflite"}},
      {"no separator, found as given",
       "top.tflite",
       std::nullopt,
       b,
       b + "/top.tflite",
       {"Successfully loaded: top.tflite"}},
      {"found under TEST_SRCDIR/kit",
       "models/only_in_srcdir.tflite",
       srcdir_,
       b,
       srcdir_ + "/kit/models/only_in_srcdir.tflite",
       {"Successfully loaded: " + srcdir_ +
        "/kit/models/only_in_srcdir.tflite"}},
      {"TEST_SRCDIR with a trailing slash doubles no separator",
       "models/only_in_srcdir.tflite",
       srcdir_ + "/",
       b,
       srcdir_ + "/kit/models/only_in_srcdir.tflite",
       {"Successfully loaded: " + srcdir_ +
        "/kit/models/only_in_srcdir.tflite"}},
      {"found nowhere: unchanged, success, no log line",
       "kit/modules/velmora/missing.tflite",
       srcdir_,
       b,
       "kit/modules/velmora/missing.tflite",
       {}},
      {"found nowhere with TEST_SRCDIR unset",
       "models/only_in_srcdir.tflite",
       std::nullopt,
       b,
       "models/only_in_srcdir.tflite",
       {}},
      {"no separator, found nowhere: unchanged, success",
       "nowhere.tflite",
       srcdir_,
       b,
       "nowhere.tflite",
       {}},
      {"empty path never names the bundle folder", "", srcdir_, b, "", {}},
      {"a trailing separator never names the bundle folder",
       "nowhere/",
       std::nullopt,
       b,
       "nowhere/",
       {}},
  };
  for (const Case& c : cases) {
    // The rows share the same assertions, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    // The variable, the bundle override and the log capture are made anew for each row and undone
    // at its end, so no row sees the state of another.
    ScopedEnv env("TEST_SRCDIR", c.test_srcdir);
    ScopedLibraryBundleOverride bundle(std::make_shared<NSBundle>(c.bundle));
    kit::testing::GlogInfoCapture log;
    absl::StatusOr<std::string> resolved = PathToResourceAsFile(c.path);
    // Rows that find nothing also expect success: a failed lookup shows only in the path coming
    // back unchanged.
    ASSERT_TRUE(resolved.ok()) << resolved.status();
    EXPECT_EQ(*resolved, c.expected);
    EXPECT_EQ(log.lines(), c.logged);
  }
}

// Empty parts add neither text nor a separator, and runs of separators at a join shrink to one, so
// "a//" and "//b" give "a/b". A leading slash of the first part is kept, which keeps an absolute
// path absolute.
TEST(JoinPathTest, OneSeparatorAtEachJoin) {
  EXPECT_EQ(JoinPath({"/src", "kit", "a/b"}), "/src/kit/a/b");
  EXPECT_EQ(JoinPath({"/src/", "/kit/", "a"}), "/src/kit/a");
  EXPECT_EQ(JoinPath({"", "kit", "a"}), "kit/a");
  EXPECT_EQ(JoinPath({"/", "kit"}), "/kit");
  EXPECT_EQ(JoinPath({"", "", ""}), "");
  EXPECT_EQ(JoinPath({"a//", "//b"}), "a/b");
}

TEST_F(ResourceUtilTest, ContentsAreTheWholeFile) {
  // The length is given because the literal holds a zero byte, at which the plain constructor
  // would stop: 4 + 1 + 3 + 2 + 4 + 1 = 15 bytes. The loop then appends 100000 more that run
  // through all 256 byte values.
  std::string bytes("head\0mid\r\ntail\xff", 15);
  for (int i = 0; i < 100000; ++i) bytes.push_back(static_cast<char>(i));
  root_.WriteFile("velmora.bundle/blob.bin", bytes);
  ScopedEnv env("TEST_SRCDIR", srcdir_);
  ScopedLibraryBundleOverride bundle(NSBundle::bundleWithPath(bundle_dir_));
  // Both modes must return the same bytes, so text mode may neither translate the line ending nor
  // stop at the zero byte. The stale text shows that old contents are replaced, not appended to.
  for (bool binary : {true, false}) {
    std::string contents = "stale";
    // The bundle has no some/dir folder; the file is found by its base name.
    ASSERT_TRUE(
        GetResourceContents("some/dir/blob.bin", &contents, binary).ok());
    EXPECT_EQ(contents, bytes) << "binary " << binary;
  }
  std::string model;
  // This file exists only in the source tree, so the read depends on the TEST_SRCDIR set above.
  ASSERT_TRUE(GetResourceContents("models/only_in_srcdir.tflite", &model).ok());
  EXPECT_EQ(model, "D");
}

TEST_F(ResourceUtilTest, UnreadableFilesGiveEmptyContentsAndSuccess) {
  ScopedLibraryBundleOverride bundle(NSBundle::bundleWithPath(bundle_dir_));
  // The paths are a missing relative file, a missing absolute one, a directory given by absolute
  // path and a directory inside the bundle. A directory exists but has no bytes to read, and it
  // gives the same result as a missing file.
  for (const std::string& path :
       {std::string("kit/modules/velmora/missing.tflite"),
        std::string("/nowhere/absolute.tflite"), root_.path(),
        std::string("kit/modules")}) {
    std::string contents = "stale";
    EXPECT_TRUE(GetResourceContents(path, &contents).ok()) << path;
    EXPECT_EQ(contents, "") << path;
  }
  // A null destination is an error even though the file itself exists in the bundle.
  EXPECT_EQ(GetResourceContents("top.tflite", nullptr).code(),
            absl::StatusCode::kInvalidArgument);
}

TEST(LibraryResourceBundleTest, IsTheBundleBesideTheLibrary) {
  std::shared_ptr<NSBundle> bundle = LibraryResourceBundle();
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(bundle->resourcePath(),
            std::string(VELMORA_LIBRARY_DIR) + "/velmora.bundle");
  {
    // Overrides nest: the end of the inner one brings back the outer one, not the library's own
    // bundle, which returns only after both have gone.
    ScopedLibraryBundleOverride outer(std::make_shared<NSBundle>("/outer"));
    {
      ScopedLibraryBundleOverride inner(std::make_shared<NSBundle>("/inner"));
      EXPECT_EQ(LibraryResourceBundle()->resourcePath(), "/inner");
    }
    EXPECT_EQ(LibraryResourceBundle()->resourcePath(), "/outer");
  }
  EXPECT_EQ(LibraryResourceBundle()->resourcePath(), bundle->resourcePath());
}

}  // namespace
}  // namespace kit
