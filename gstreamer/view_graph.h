// The graph resource a velmorasegment element hands to its segmenter: what
// the element's view, model and bundle settings ask for, composed into one
// CalculatorGraphConfig with "input_video" in and "output_video" out.
//
//   output  the bundle's own graph resource (velmora_gpu.binarypb), as the
//           library ships it or as the bundle folder replaces it
//   mask    input_video -> VelmoraGpu -> output_video: the person mask as a
//           32-bit BGRA buffer whose red and alpha hold the mask value
//
// The model choice becomes the int side packet "model_selection" of a
// ConstantSidePacketCalculator node, connected to every VelmoraGpu node that
// leaves its MODEL_SELECTION unconnected; a graph resource that connects its
// own keeps it.
#ifndef VELMORA_GSTREAMER_VIEW_GRAPH_H_
#define VELMORA_GSTREAMER_VIEW_GRAPH_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "kit/framework/calculator.pb.h"
#include "platform/ns_bundle.h"

namespace velmora::gst {

enum class View { kOutput, kMask };

// kSquare is model selection 0 (velmora.tflite, 256x256), kLandscape 1
// (velmora_landscape.tflite, 256x144). kAuto picks by the frame's shape.
enum class Model { kAuto, kSquare, kLandscape };

// Model selection 0 or 1 for `model` and a width x height frame: kAuto
// takes the landscape model for frames wider than 4:3.
int ModelSelection(Model model, int width, int height);

// True when the view's output buffers are the person mask (one 8-bit value
// per pixel out of the element) rather than a picture.
inline bool IsMaskView(View view) { return view == View::kMask; }

// The composed graph. `bundle_folder` is the folder whose graph resource the
// output view shows. Errors name the file that cannot be read.
absl::StatusOr<kit::CalculatorGraphConfig> ComposeViewGraph(
    View view, int model_selection, const std::string& bundle_folder);

// A temporary bundle folder holding one graph resource,
// "velmora_gpu.binarypb", for a segmenter to load; removed with the object.
class GraphBundle {
 public:
  static absl::StatusOr<std::unique_ptr<GraphBundle>> Write(
      const kit::CalculatorGraphConfig& config);
  ~GraphBundle();
  GraphBundle(const GraphBundle&) = delete;
  GraphBundle& operator=(const GraphBundle&) = delete;

  const std::shared_ptr<NSBundle>& bundle() const { return bundle_; }

 private:
  explicit GraphBundle(std::string folder);
  std::string folder_;
  std::shared_ptr<NSBundle> bundle_;
};

}  // namespace velmora::gst

#endif  // VELMORA_GSTREAMER_VIEW_GRAPH_H_
