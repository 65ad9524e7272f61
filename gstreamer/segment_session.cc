/*
 * Builds a running session in one pass: it takes the model bundle lease, fills a graph request
 * from the configuration, composes the graph, writes it out as a bundle and starts the pipeline on
 * that bundle. A step that fails returns its status at once, and the half-built session is
 * destroyed with whatever it already holds. A caller therefore gets either a session whose
 * pipeline is set or an error.
 */
#include "gstreamer/segment_session.h"

#include <utility>

#include "platform/ns_bundle.h"
#include "segmenter/velmora.h"
#include "tools/velmora/view_graphs.h"

namespace velmora::gst {
namespace {

// The bundle of the binary that holds the element, where the view graph
// resources sit: the one that holds this function's static.
std::shared_ptr<NSBundle> ElementBundle() {
  static const char anchor = 0;
  return NSBundle::bundleContainingAddress(&anchor);
}

}  // namespace

absl::StatusOr<std::unique_ptr<SegmentSession>> SegmentSession::Start(
    const SessionConfig& config, cli::FramePipeline::Sink* sink) {
  std::unique_ptr<SegmentSession> session(new SegmentSession(config));
  absl::StatusOr<std::unique_ptr<cli::ModelBundleLease>> lease =
      cli::ModelBundleLease::Acquire(config.bundle_folder);
  if (!lease.ok()) return lease.status();
  session->lease_ = *std::move(lease);

  cli::ViewGraphRequest request;
  request.view = config.view;
  request.model = config.model;
  request.background = config.background;
  request.bundle_folder = config.bundle_folder;
  // The library's folder is filled in on the request alone: the lease above was acquired with the
  // configured string, and the session's config() still reports it as empty.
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
  absl::StatusOr<cli::ComposedGraph> composed = cli::ComposeViewGraph(request);
  if (!composed.ok()) return composed.status();
  // `graph` is a local, so the written bundle lives through FramePipeline::Start() below and is
  // released when this function returns.
  absl::StatusOr<std::unique_ptr<cli::GraphBundle>> graph =
      cli::GraphBundle::Write(composed->config);
  if (!graph.ok()) return graph.status();

  cli::FramePipeline::Options options;
  options.graph_bundle = (*graph)->bundle();
  options.graph_name = composed->source;
  absl::StatusOr<std::unique_ptr<cli::FramePipeline>> pipeline =
      cli::FramePipeline::Start(options, sink);
  if (!pipeline.ok()) return pipeline.status();
  session->pipeline_ = *std::move(pipeline);
  return session;
}

}  // namespace velmora::gst
