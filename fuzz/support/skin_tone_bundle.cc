/*
 * Builds a temporary bundle once, on the first call, and holds it in a function-local static.
 * Construction writes both models before it installs the override, and destruction at normal exit
 * undoes this in reverse.
 */
#include "fuzz/support/skin_tone_bundle.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "kit/util/resource_bundle.h"
#include "platform/ns_bundle.h"
#include "tflite/testing/skin_tone_model.h"

namespace velmora::fuzz {
namespace {

void WriteOrDie(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out.good()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

class SkinToneBundle {
 public:
  SkinToneBundle() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velmora_fuzz_XXXXXX")
            .string();
    // mkdtemp replaces the trailing XXXXXX in place, so pattern holds the real folder name
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "mkdtemp failed for %s\n", pattern.c_str());
      std::abort();
    }
    path_ = pattern;
    WriteOrDie(path_ + "/velmora.tflite",
               tflite::testing::BuildSkinToneModel(256, 256));
    WriteOrDie(path_ + "/velmora_landscape.tflite",
               tflite::testing::BuildSkinToneModel(256, 144));
    override_ = std::make_unique<kit::ScopedLibraryBundleOverride>(
        NSBundle::bundleWithPath(path_));
  }
  ~SkinToneBundle() {
    // Reset by hand, because members are destroyed only after this body, when the folder is
    // already gone.
    override_.reset();
    std::error_code error;
    // The error_code overload reports a failed removal instead of throwing out of the destructor.
    std::filesystem::remove_all(path_, error);
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::unique_ptr<kit::ScopedLibraryBundleOverride> override_;
};

}  // namespace

const std::string& UseSkinToneBundle() {
  static SkinToneBundle bundle;
  return bundle.path();
}

}  // namespace velmora::fuzz
