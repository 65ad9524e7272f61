// The model bundle of the fuzz targets: a temporary folder holding the
// hand-designed skin-tone network (tflite/testing/skin_tone_model.h) as
// "velmora.tflite" (256 x 256) and "velmora_landscape.tflite" (256 x 144),
// made the kit's library bundle for the rest of the process. The pipelines
// under test then load the same small deterministic network whatever model
// files the build ships. The folder is removed when the process exits.
//
// Call before any graph runs; later calls do nothing. Thread-safe.
#ifndef VELMORA_FUZZ_SUPPORT_SKIN_TONE_BUNDLE_H_
#define VELMORA_FUZZ_SUPPORT_SKIN_TONE_BUNDLE_H_

#include <string>

namespace velmora::fuzz {

// The bundle's folder.
const std::string& UseSkinToneBundle();

}  // namespace velmora::fuzz

#endif  // VELMORA_FUZZ_SUPPORT_SKIN_TONE_BUNDLE_H_
