// A temporary directory for one test, removed with everything in it when the
// object goes.
#ifndef VELMORA_TESTS_PLATFORM_TEMP_DIR_H_
#define VELMORA_TESTS_PLATFORM_TEMP_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "gtest/gtest.h"

class TempDir {
 public:
  TempDir() {
    std::string base = testing::TempDir();
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string pattern = base + "/velmora_test_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed for " << pattern;
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes `contents` to `relative` (its folders must exist); returns the
  // full path.
  std::string WriteFile(const std::string& relative,
                        const std::string& contents) const {
    const std::string full = path_ + "/" + relative;
    std::ofstream out(full, std::ios::binary);
    out << contents;
    EXPECT_TRUE(out.good()) << full;
    return full;
  }

 private:
  std::string path_;
};

#endif  // VELMORA_TESTS_PLATFORM_TEMP_DIR_H_
