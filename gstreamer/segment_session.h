// SegmentSession: what one velmorasegment element runs for a view and model:
// the graph resource composed as every front end composes it
// (frontend/view_graphs.h) from the view graph resources, which ship in the
// element's own bundle (gstvelmora.bundle beside the plugin), a lease on the
// bundle the models come from, and the VelmoraPipeline
// (segmenter/velmora_pipeline.h) started over them, whose outputs and
// failures go to the sink.
//
// Start() errors: a bundle folder or a view graph resource that cannot be
// used, a model file that is missing or damaged (named), a graph resource that
// cannot be loaded or does not start (the message holds the segmenter's log
// line, "Failed to load graph config: ..." or "Failed to start graph: ...").
//
// Threads: as VelmoraPipeline's. The destructor closes the pipeline (frames
// still in flight are not delivered; a sink call under way is waited for),
// then gives the lease back. It must not run inside OnOutput, and the sink
// must outlive the session.
#ifndef VELMORA_GSTREAMER_SEGMENT_SESSION_H_
#define VELMORA_GSTREAMER_SEGMENT_SESSION_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "frontend/controls.h"
#include "frontend/model_bundle_lease.h"
#include "frontend/views.h"
#include "segmenter/velmora_pipeline.h"

namespace velmora::gst {

struct SessionConfig {
  frontend::View view = frontend::View::kOutput;
  frontend::Model model = frontend::Model::kSquare;
  frontend::Quality quality = frontend::Quality::kFast;
  frontend::Controls controls;
  // The folder of model files (and of the output view's graph resource);
  // empty for the library's own bundle.
  std::string bundle_folder;
  // The replace view's picture (an absolute path).
  std::string background;
  // The pipeline's own stall timeout; 0: none. The element's flow watches
  // for stalls itself and calls on the pipeline's watch only once it has
  // found one, so a push that a paused downstream holds never counts.
  double timeout_seconds = 0;
};

class SegmentSession {
 public:
  static absl::StatusOr<std::unique_ptr<SegmentSession>> Start(
      const SessionConfig& config, VelmoraPipeline::Sink* sink);
  SegmentSession(const SegmentSession&) = delete;
  SegmentSession& operator=(const SegmentSession&) = delete;

  VelmoraPipeline& pipeline() { return *pipeline_; }
  const SessionConfig& config() const { return config_; }

 private:
  explicit SegmentSession(const SessionConfig& config) : config_(config) {}

  SessionConfig config_;
  // Declared first, so that it outlives the pipeline.
  std::unique_ptr<frontend::ModelBundleLease> lease_;
  std::unique_ptr<VelmoraPipeline> pipeline_;
};

}  // namespace velmora::gst

#endif  // VELMORA_GSTREAMER_SEGMENT_SESSION_H_
