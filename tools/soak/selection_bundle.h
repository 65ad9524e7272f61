// A temporary bundle holding a graph resource "velmora_gpu.binarypb" that is
// the library's own with the model selection side packet set: a
// ConstantSidePacketCalculator node produces the int "model_selection" and
// the "VelmoraGpu" node reads it on MODEL_SELECTION. The models are still
// found in the library's bundle by the kit's file lookup. The folder is
// removed when the object goes.
#ifndef VELMORA_TOOLS_SOAK_SELECTION_BUNDLE_H_
#define VELMORA_TOOLS_SOAK_SELECTION_BUNDLE_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "platform/ns_bundle.h"

namespace velmora::soak {

class SelectionBundle {
 public:
  static absl::StatusOr<std::unique_ptr<SelectionBundle>> Create(
      int model_selection);
  ~SelectionBundle();
  SelectionBundle(const SelectionBundle&) = delete;
  SelectionBundle& operator=(const SelectionBundle&) = delete;

  const std::shared_ptr<NSBundle>& bundle() const { return bundle_; }

 private:
  SelectionBundle(std::string path, std::shared_ptr<NSBundle> bundle)
      : path_(std::move(path)), bundle_(std::move(bundle)) {}

  std::string path_;
  std::shared_ptr<NSBundle> bundle_;
};

}  // namespace velmora::soak

#endif  // VELMORA_TOOLS_SOAK_SELECTION_BUNDLE_H_
