// The views a front end (the velmora command, the GStreamer element, the
// Python module) shows for each frame, the two models, their names as users
// write them, and the model chosen for a frame's shape. Plain values; no
// state, thread-safe.
#ifndef VELMORA_FRONTEND_VIEWS_H_
#define VELMORA_FRONTEND_VIEWS_H_

#include <optional>
#include <string>

namespace velmora::frontend {

// What is shown for each frame.
// kMatte: the mask as a grey matte (blue, green, red and alpha hold it).
// kCutout: the person cut out, the frame's colours with the mask as alpha.
enum class View { kOutput, kMask, kOverlay, kBlur, kReplace, kMatte, kCutout };

inline constexpr View kAllViews[] = {
    View::kOutput,  View::kMask,  View::kOverlay, View::kBlur,
    View::kReplace, View::kMatte, View::kCutout};

// Whether the view's alpha channel is part of what it shows (a picture
// written from it keeps the alpha).
inline bool ShowsAlpha(View view) { return view == View::kCutout; }

// Model selection 0 ("square", 256x256) or 1 ("landscape", 256x144).
enum class Model { kSquare = 0, kLandscape = 1 };

// The model tier: "fast" runs the library's own segmentation subgraph and
// model files; "accurate" runs the front ends' accurate subgraph, whose
// model files are velmora_accurate.tflite and
// velmora_accurate_landscape.tflite in the same bundle.
enum class Quality { kFast, kAccurate };

const char* ViewName(View view);
const char* ModelName(Model model);
const char* QualityName(Quality quality);

// The view or model of that name; nullopt for any other word.
std::optional<View> ParseView(const std::string& name);
std::optional<Model> ParseModel(const std::string& name);
std::optional<Quality> ParseQuality(const std::string& name);

// The model selection for frames of this size: landscape for frames wider
// than 4:3, square otherwise.
Model ModelForFrame(int width, int height);

}  // namespace velmora::frontend

#endif  // VELMORA_FRONTEND_VIEWS_H_
