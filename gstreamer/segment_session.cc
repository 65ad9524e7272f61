/*
 * Builds a running segmentation session in one call: it leases the model bundle, composes the
 * graph for the requested view, checks the model file where the graph needs it, writes the graph
 * to a bundle and starts a pipeline on it. Each step needs the one before, and the first error is
 * returned as it is. The half-built session then goes out of scope and gives back what it had
 * acquired.
 */
#include "gstreamer/segment_session.h"

#include <utility>

#include "frontend/model_checks.h"
#include "frontend/view_graphs.h"
#include "platform/ns_bundle.h"
#include "segmenter/velmora.h"

namespace velmora::gst {
namespace {

// The bundle of the binary that holds the element, where the view graph
// resources sit: the one that holds this function's static.
std::shared_ptr<NSBundle> ElementBundle() {
  // Only the address matters: it lies inside the binary this code is linked into, which identifies
  // the bundle even when another program loaded it.
  static const char anchor = 0;
  return NSBundle::bundleContainingAddress(&anchor);
}

}  // namespace

absl::StatusOr<std::unique_ptr<SegmentSession>> SegmentSession::Start(
    const SessionConfig& config, VelmoraPipeline::Sink* sink) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<SegmentSession> session(new SegmentSession(config));
  absl::StatusOr<std::unique_ptr<frontend::ModelBundleLease>> lease =
      frontend::ModelBundleLease::Acquire(config.bundle_folder);
  if (!lease.ok()) return lease.status();
  // Held before any file of the folder is used, and for as long as the session lives.
  session->lease_ = *std::move(lease);

  frontend::ViewGraphRequest request;
  request.view = config.view;
  request.model = config.model;
  request.quality = config.quality;
  request.controls = config.controls;
  request.background = config.background;
  request.bundle_folder = config.bundle_folder;
  // Only the request gets the resolved folder; the session's config() keeps the empty string.
  if (request.bundle_folder.empty()) {
    std::shared_ptr<NSBundle> library = NSBundle::bundleForClass<Velmora>();
    if (library == nullptr) {
      return absl::NotFoundError("the library's bundle cannot be found");
    }
    request.bundle_folder = library->resourcePath();
  }
  std::shared_ptr<NSBundle> own = ElementBundle();
  if (own == nullptr) {
    return absl::NotFoundError("the element's bundle cannot be found");
  }
  request.resource_folder = own->resourcePath();
  absl::StatusOr<frontend::ComposedGraph> composed =
      frontend::ComposeViewGraph(request);
  if (!composed.ok()) return composed.status();
  // A graph that does not segment, or that does not take the chosen model, is not refused over a
  // model file it would not load.
  if (composed->segments && composed->selection_applied) {
    absl::Status model = frontend::CheckModel(config.model, config.quality,
                                              request.bundle_folder);
    if (!model.ok()) return model;
  }
  // This object lives only until Start returns; the session itself keeps no hold on it.
  absl::StatusOr<std::unique_ptr<frontend::GraphBundle>> graph =
      frontend::GraphBundle::Write(composed->config);
  if (!graph.ok()) return graph.status();

  VelmoraPipeline::Options options;
  options.graph_bundle = (*graph)->bundle();
  options.graph_name = composed->source;
  options.timeout_seconds = config.timeout_seconds;
  absl::StatusOr<std::unique_ptr<VelmoraPipeline>> pipeline =
      VelmoraPipeline::Start(options, sink);
  if (!pipeline.ok()) return pipeline.status();
  session->pipeline_ = *std::move(pipeline);
  return session;
}

}  // namespace velmora::gst
