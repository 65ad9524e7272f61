#include "python/src/model_bundle.h"

#include <mutex>
#include <optional>

#include "absl/strings/str_cat.h"
#include "kit/util/resource_bundle.h"
#include "platform/ns_bundle.h"

namespace velmora::python {
namespace {

struct Claims {
  std::mutex mutex;
  std::string folder;  // of the live claims; empty: the library's bundle
  int count = 0;
  std::optional<kit::ScopedLibraryBundleOverride> override_;
};

Claims& TheClaims() {
  static Claims* claims = new Claims();
  return *claims;
}

std::string Describe(const std::string& folder) {
  return folder.empty() ? std::string("the library's own bundle")
                        : absl::StrCat("the bundle ", folder);
}

}  // namespace

absl::StatusOr<std::unique_ptr<ModelBundleClaim>> ModelBundleClaim::Claim(
    const std::string& folder) {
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
    if (!folder.empty()) {
      claims.override_.emplace(std::make_shared<NSBundle>(folder));
    }
  }
  ++claims.count;
  std::string resolved = folder;
  if (resolved.empty()) {
    std::shared_ptr<NSBundle> library = kit::LibraryResourceBundle();
    if (library != nullptr) resolved = library->resourcePath();
  }
  return std::unique_ptr<ModelBundleClaim>(
      new ModelBundleClaim(std::move(resolved)));
}

ModelBundleClaim::~ModelBundleClaim() {
  Claims& claims = TheClaims();
  std::lock_guard<std::mutex> lock(claims.mutex);
  if (--claims.count == 0) {
    claims.override_.reset();
    claims.folder.clear();
  }
}

}  // namespace velmora::python
