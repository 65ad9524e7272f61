// Checks a front end runs before it starts a pipeline, so that a missing or
// damaged file is reported by name at once instead of as a pipeline that
// stops: the model file of a model selection, and the replace view's
// picture. Thread-safe.
#ifndef VELMORA_FRONTEND_MODEL_CHECKS_H_
#define VELMORA_FRONTEND_MODEL_CHECKS_H_

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "frontend/views.h"
#include "opencv2/core/mat.hpp"

namespace velmora::frontend {

// The model file of `model` in the tier `quality`, found as the segmentation
// subgraph will find it (through the kit's file lookup, so after any bundle
// override is in place) and read as a model: NotFound names the file and
// the bundle, InvalidArgument the damaged file.
absl::Status CheckModel(Model model, Quality quality,
                        const std::string& bundle_folder);

// The base name of that model file (velmora.tflite, ...).
std::string ModelFileName(Model model, Quality quality);

// True when the replace view's background names a video (by its
// extension: .mp4, .m4v, .mov, .mkv, .avi, .webm, .mpg, .mpeg), which loops
// behind the person; any other file is taken as a picture.
bool IsVideoBackground(const std::string& path);

// A picture file decoded as 8-bit BGR. The file is read with
// velmora::ReadRegularFile (platform/file_reader.h), so a FIFO, a directory,
// a device or a file too large is refused at once with the reader's message
// ("picture '/x' is a FIFO, not a regular file"); InvalidArgument "PATH:
// cannot be decoded as a picture" for bytes OpenCV cannot read as one (and
// never an exception).
absl::StatusOr<cv::Mat> ReadPicture(const std::string& path);

// The replace view's background: a picture file that decodes, or a video
// file from which a frame can be read. NotFound "background PATH: no such
// file"; what is not a regular file is refused before anything opens it,
// in the reader's words ("background '/x' is a directory, not a regular
// file").
absl::Status CheckBackground(const std::string& path);

}  // namespace velmora::frontend

#endif  // VELMORA_FRONTEND_MODEL_CHECKS_H_
