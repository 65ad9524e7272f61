// Checks a front end runs before it starts a pipeline, so that a missing or
// damaged file is reported by name at once instead of as a pipeline that
// stops: the model file of a model selection, and the replace view's
// picture. Thread-safe.
#ifndef VELMORA_FRONTEND_MODEL_CHECKS_H_
#define VELMORA_FRONTEND_MODEL_CHECKS_H_

#include <string>

#include "absl/status/status.h"
#include "frontend/views.h"

namespace velmora::frontend {

// The model file of `model` in the tier `quality`, found as the segmentation
// subgraph will find it (through the kit's file lookup, so after any bundle
// override is in place) and read as a model: NotFound names the file and
// the bundle, InvalidArgument the damaged file.
absl::Status CheckModel(Model model, Quality quality,
                        const std::string& bundle_folder);

// The base name of that model file (velmora.tflite, ...).
std::string ModelFileName(Model model, Quality quality);

// The replace view's picture: a file that decodes as a picture.
absl::Status CheckBackground(const std::string& path);

}  // namespace velmora::frontend

#endif  // VELMORA_FRONTEND_MODEL_CHECKS_H_
