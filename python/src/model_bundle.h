// Which bundle the kit's file lookup reads model files from, shared by every
// pipeline of the process.
//
// The lookup has one bundle for the whole process (the library's own, or an
// override; kit/util/resource_bundle.h), and a graph reads its model file
// when its stages open, after the start. So pipelines whose models come
// from different bundles cannot run side by side: a claim on a bundle holds
// the override for as long as any pipeline over that bundle lives, and a
// claim on another bundle meanwhile is refused with FailedPrecondition,
// naming the bundle in use. Claims on the same bundle (by its canonical
// path; the library's own bundle also when named by its folder) share it.
//
// Thread-safe. A claim is released when its object goes.
#ifndef VELMORA_PYTHON_SRC_MODEL_BUNDLE_H_
#define VELMORA_PYTHON_SRC_MODEL_BUNDLE_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"

namespace velmora::python {

class ModelBundleClaim {
 public:
  // `folder`: a bundle folder, or empty for the library's own bundle.
  static absl::StatusOr<std::unique_ptr<ModelBundleClaim>> Claim(
      const std::string& folder);
  ~ModelBundleClaim();
  ModelBundleClaim(const ModelBundleClaim&) = delete;
  ModelBundleClaim& operator=(const ModelBundleClaim&) = delete;

 private:
  ModelBundleClaim() = default;
};

}  // namespace velmora::python

#endif  // VELMORA_PYTHON_SRC_MODEL_BUNDLE_H_
