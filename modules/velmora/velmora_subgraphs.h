// The library's two segmentation subgraphs, registered with the kit's
// subgraph registry when the library loads:
//
//   "VelmoraGpu": IMAGE (GpuBuffer frames, 32-bit BGRA) in,
//     SEGMENTATION_MASK (a GpuBuffer of the frame's size whose red and alpha
//     hold the person mask, green and blue 0) out, one mask per frame at the
//     frame's timestamp; optional int side packet MODEL_SELECTION.
//   "VelmoraModelLoader": optional MODEL_SELECTION in, the model chosen by
//     it out as side packet MODEL.
//
// Model selection 0 (or unset) gives 256 x 256 input tensors and the model
// "kit/modules/velmora/velmora.tflite"; 1 gives 256 x 144 and
// "kit/modules/velmora/velmora_landscape.tflite". Other values have no
// channel and fail the run before any model is opened.
//
// The definitions are the wire form of velmora_gpu.pbtxt and
// velmora_model_loader.pbtxt in this folder; these accessors give the stored
// bytes (valid for the life of the process).
#ifndef MODULES_VELMORA_VELMORA_SUBGRAPHS_H_
#define MODULES_VELMORA_VELMORA_SUBGRAPHS_H_

#include "absl/strings/string_view.h"

namespace velmora {

inline constexpr char kVelmoraGpuType[] = "VelmoraGpu";
inline constexpr char kVelmoraModelLoaderType[] = "VelmoraModelLoader";

absl::string_view VelmoraGpuConfigBytes();
absl::string_view VelmoraModelLoaderConfigBytes();

}  // namespace velmora

#endif  // MODULES_VELMORA_VELMORA_SUBGRAPHS_H_
