/*
 * Counts the live claims on one model folder and keeps the kit's bundle override in step with that
 * count. The first claim fixes the folder and installs an override if needed, later ones only
 * raise the count, and the last destructor clears both. One mutex guards this shared state
 * throughout.
 */
#include "python/src/model_bundle.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "absl/strings/str_cat.h"
#include "kit/framework/kit_graph.h"
#include "kit/util/resource_bundle.h"
#include "platform/ns_bundle.h"

namespace velmora::python {
namespace {

struct Claims {
  std::mutex mutex;
  std::string folder;  // of the live claims
  int count = 0;
  std::optional<kit::ScopedLibraryBundleOverride> override_;
};

Claims& TheClaims() {
  // Never deleted, so a claim destroyed during static destruction still finds its mutex and count.
  static Claims* claims = new Claims();
  return *claims;
}

std::string Canonical(const std::string& folder) {
  std::error_code error;
  const std::filesystem::path path =
      std::filesystem::weakly_canonical(folder, error);
  // Symbolic links and dot segments are resolved so that two spellings of one folder compare
  // equal. If that fails, the name is compared as given.
  return error ? folder : path.string();
}

// The library's own bundle, which the lookup uses without an override.
const std::string& LibraryFolder() {
  static const std::string* folder = [] {
    std::shared_ptr<NSBundle> bundle = NSBundle::bundleForClass<KitGraph>();
    return new std::string(
        bundle == nullptr ? std::string() : Canonical(bundle->resourcePath()));
  }();
  return *folder;
}

std::string Describe(const std::string& folder) {
  return folder == LibraryFolder() ? std::string("the library's own bundle")
                                   : absl::StrCat("the bundle ", folder);
}

}  // namespace

absl::StatusOr<std::unique_ptr<ModelBundleClaim>> ModelBundleClaim::Claim(
    const std::string& named) {
  const std::string folder = named.empty() ? LibraryFolder() : Canonical(named);
  Claims& claims = TheClaims();
  std::lock_guard<std::mutex> lock(claims.mutex);
  if (claims.count > 0 && claims.folder != folder) {
    return absl::FailedPreconditionError(absl::StrCat(
        "models are read from ", Describe(claims.folder),
        " by a segmenter still open in this process; one process reads "
        "models from one bundle at a time, so close it before opening one "
        "over ",
        Describe(folder)));
  }
  if (claims.count == 0) {
    claims.folder = folder;
    // The library's folder needs no override, since the lookup falls back to it.
    if (folder != LibraryFolder()) {
      claims.override_.emplace(std::make_shared<NSBundle>(folder));
    }
  }
  ++claims.count;
  return std::unique_ptr<ModelBundleClaim>(new ModelBundleClaim());
}

ModelBundleClaim::~ModelBundleClaim() {
  Claims& claims = TheClaims();
  std::lock_guard<std::mutex> lock(claims.mutex);
  // With two claims on one folder, the first release leaves the override in place and the second
  // removes it, after which another folder can be claimed.
  if (--claims.count == 0) {
    claims.override_.reset();
    claims.folder.clear();
  }
}

}  // namespace velmora::python
