/*
 * Maps views, models and qualities to their user-facing names and back, each parser comparing
 * against the name function so the spellings exist once, and picks a model from a frame's shape.
 */
#include "frontend/views.h"

#include <cstdint>

namespace velmora::frontend {

const char* ViewName(View view) {
  switch (view) {
    case View::kOutput:
      return "output";
    case View::kMask:
      return "mask";
    case View::kOverlay:
      return "overlay";
    case View::kBlur:
      return "blur";
    case View::kReplace:
      return "replace";
    case View::kMatte:
      return "matte";
    case View::kCutout:
      return "cutout";
  }
  return "output";
}

const char* ModelName(Model model) {
  return model == Model::kLandscape ? "landscape" : "square";
}

const char* QualityName(Quality quality) {
  return quality == Quality::kAccurate ? "accurate" : "fast";
}

std::optional<View> ParseView(const std::string& name) {
  // A view missing from kAllViews could be named but not parsed.
  for (View view : kAllViews) {
    if (name == ViewName(view)) return view;
  }
  return std::nullopt;
}

std::optional<Model> ParseModel(const std::string& name) {
  for (Model model : {Model::kSquare, Model::kLandscape}) {
    if (name == ModelName(model)) return model;
  }
  return std::nullopt;
}

std::optional<Quality> ParseQuality(const std::string& name) {
  for (Quality quality : {Quality::kFast, Quality::kAccurate}) {
    if (name == QualityName(quality)) return quality;
  }
  return std::nullopt;
}

Model ModelForFrame(int width, int height) {
  // Cross-multiplies in 64 bits, avoiding both rounding and int overflow: 1920x1080 gives 5760 >
  // 4320, landscape; 640x480 gives 1920 on both sides, so exactly 4:3 stays square.
  return static_cast<std::int64_t>(width) * 3 >
                 static_cast<std::int64_t>(height) * 4
             ? Model::kLandscape
             : Model::kSquare;
}

}  // namespace velmora::frontend
