// The graph resource a front end hands to its segmenter, for each view:
//   output   the bundle's own graph resource (velmora_gpu.binarypb)
//   mask, overlay, blur, replace
//            the front ends' view graph resources ("velmora_view_<view>",
//            frontend/graphs/) from the front end's resource folder
// and, in both cases, the model selection resource
// ("velmora_model_selection", a ConstantSidePacketCalculator node) set to
// the chosen model and connected to every VelmoraGpu node whose
// MODEL_SELECTION the graph leaves unconnected. The replace view's picture
// path is written into its "background_path" constant; a video background
// (model_checks.h: IsVideoBackground) takes "velmora_view_replace_video",
// whose background loops behind the person. For the accurate
// tier, every VelmoraGpu node becomes a node of the front ends' accurate
// subgraph ("velmora_accurate", type VelmoraAccurate, registered with the
// kit the first time a graph asks for it), which reads the accurate model
// files from the same bundle.
//
// The effect controls (frontend/controls.h) set the mask stages of the
// graph (MaskSmoothingCalculator, MaskRefinementCalculator,
// MaskShapingCalculator; a stage whose control is off is taken out and its
// mask passed straight on) and the radius of its BoxBlurCalculator nodes.
// A graph without mask stages (the bundle's own graph resource of the
// output view) gets the stages that are on inserted after each
// segmentation node, between its mask and every stage that reads it.
//
// The composed configuration is written as "velmora_gpu.binarypb" into a
// private temporary bundle folder, which the segmenter then loads like any
// bundle; the folder is removed with the GraphBundle object.
#ifndef VELMORA_FRONTEND_VIEW_GRAPHS_H_
#define VELMORA_FRONTEND_VIEW_GRAPHS_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "frontend/controls.h"
#include "frontend/views.h"
#include "kit/framework/calculator.pb.h"
#include "platform/ns_bundle.h"

namespace velmora::frontend {

struct ComposedGraph {
  kit::CalculatorGraphConfig config;
  // True when the front end's model selection reaches a VelmoraGpu node;
  // false when the graph resource connects its own or has no such node.
  bool selection_applied = false;
  // True when some node of the graph is a VelmoraGpu subgraph (which loads
  // the model files).
  bool segments = false;
  // The view's graph resource file.
  std::string source;
};

struct ViewGraphRequest {
  View view = View::kOutput;
  Model model = Model::kSquare;
  Quality quality = Quality::kFast;
  Controls controls;
  std::string background;  // absolute path, for kReplace
  // For kOutput: the bundle folder whose graph resource is shown.
  std::string bundle_folder;
  // Where the front end's view graph resources are.
  std::string resource_folder;
  // The threads of the graph's default executor, which runs its stages
  // (inference among them); 0 keeps the graph resource's own setting.
  int graph_threads = 0;
};

absl::StatusOr<ComposedGraph> ComposeViewGraph(const ViewGraphRequest& request);

// The resource folder of the running program's own bundle (for the velmora
// command, velmora.bundle beside the executable).
std::string DefaultResourceFolder();

// A temporary bundle folder holding one graph resource.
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

}  // namespace velmora::frontend

#endif  // VELMORA_FRONTEND_VIEW_GRAPHS_H_
