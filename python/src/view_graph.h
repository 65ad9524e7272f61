// The graph resource a Python pipeline hands to its segmenter, for each view:
//   output  the bundle's own graph resource (velmora_gpu.binarypb)
//   mask    one VelmoraGpu node, its mask on "output_video"
// and, in both cases, a ConstantSidePacketCalculator node producing the
// chosen model selection, connected to every VelmoraGpu node whose
// MODEL_SELECTION the graph leaves unconnected.
//
// The composed configuration is written as "velmora_gpu.binarypb" into a
// private temporary bundle folder, which the segmenter then loads like any
// bundle; the folder is removed with the GraphBundle object.
#ifndef VELMORA_PYTHON_SRC_VIEW_GRAPH_H_
#define VELMORA_PYTHON_SRC_VIEW_GRAPH_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "kit/framework/calculator.pb.h"
#include "platform/ns_bundle.h"

namespace velmora::python {

enum class View { kOutput, kMask };

// Model selection 0 ("square", 256x256) or 1 ("landscape", 256x144).
enum class Model { kSquare = 0, kLandscape = 1 };

struct ViewGraphRequest {
  View view = View::kOutput;
  Model model = Model::kSquare;
  // The bundle folder whose graph resource the output view shows.
  std::string bundle_folder;
};

struct ComposedGraph {
  kit::CalculatorGraphConfig config;
  // True when the selection reaches a VelmoraGpu node; false when the graph
  // resource connects its own or has no such node.
  bool selection_applied = false;
  // True when some node of the graph is a VelmoraGpu subgraph (which loads
  // the model files).
  bool segments = false;
  // The view's graph resource, for messages.
  std::string source;
};

absl::StatusOr<ComposedGraph> ComposeViewGraph(const ViewGraphRequest& request);

// The model file of `model`, found as VelmoraGpu finds it (through the
// kit's file lookup) and read as a model, so that a missing or damaged
// file is reported by name before a run.
absl::Status CheckModel(Model model, const std::string& bundle_folder);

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

}  // namespace velmora::python

#endif  // VELMORA_PYTHON_SRC_VIEW_GRAPH_H_
