// ModelBundleLease: the folder the kit's file lookup reads model files from
// while a segmenter of this process runs.
//
// The lookup has one setting for the whole process (see
// kit/util/resource_bundle.h), so segmenters that run at the same time must
// agree on it. A lease on a folder points the lookup there for as long as
// any lease on that folder lives; a lease without folder leaves the lookup
// as the process has it (the library's own bundle, or whatever a test set).
// A lease that would change the folder under a running segmenter is refused
// with a message that names both folders, so no segmenter ever loads another
// one's models. Shared by every host of segmenters in a process (the
// GStreamer element, the Python module). Thread-safe.
#ifndef VELMORA_FRONTEND_MODEL_BUNDLE_LEASE_H_
#define VELMORA_FRONTEND_MODEL_BUNDLE_LEASE_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"

namespace velmora::frontend {

class ModelBundleLease {
 public:
  // `folder`: an existing folder, or empty for the process's setting.
  static absl::StatusOr<std::unique_ptr<ModelBundleLease>> Acquire(
      const std::string& folder);
  ~ModelBundleLease();
  ModelBundleLease(const ModelBundleLease&) = delete;
  ModelBundleLease& operator=(const ModelBundleLease&) = delete;

 private:
  ModelBundleLease() = default;
};

}  // namespace velmora::frontend

#endif  // VELMORA_FRONTEND_MODEL_BUNDLE_LEASE_H_
