#include "gstreamer/segment_session.h"

#include <mutex>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "kit/framework/kit_graph.h"
#include "platform/ns_bundle.h"
#include "platform/ns_error.h"
#include "platform/ns_log.h"
#include "segmenter/velmora.h"
#include "tools/velmora/view_graphs.h"

namespace velmora::gst {

// The segmenter over a session's composed graph resource: Velmora::init()
// asks its class for its bundle, and this class answers with the bundle of
// the session being created (sessions are created one at a time).
class ElementSegmenter : public Velmora {
 public:
  explicit ElementSegmenter(InitKey key) : Velmora(key) {}

  // The bundle of the binary that holds the element: the view graph
  // resources sit there.
  BUNDLE_ANCHOR_DECLARE()

  static std::shared_ptr<NSBundle> classBundle() { return Creating(); }

  // Creates and starts a segmenter over `bundle`'s graph resource. `log`
  // gets the segmenter's log line of a failed load or start, if any.
  static std::shared_ptr<ElementSegmenter> CreateAndStart(
      std::shared_ptr<NSBundle> bundle,
      const std::weak_ptr<VelmoraDelegate>& delegate, std::string* log) {
    static std::mutex creating;
    std::lock_guard<std::mutex> lock(creating);
    ScopedLogCapture capture;
    Creating() = std::move(bundle);
    std::shared_ptr<ElementSegmenter> segmenter =
        Velmora::init<ElementSegmenter>();
    Creating().reset();
    if (segmenter->kitGraph() != nullptr) {
      segmenter->setDelegate(delegate);
      segmenter->startGraph();
    }
    for (const std::string& message : capture.messages()) {
      if (absl::StartsWith(message, "Failed to load graph config:") ||
          absl::StartsWith(message, "Failed to start graph:")) {
        *log = message;
        break;
      }
    }
    return segmenter;
  }

 private:
  // Guarded by CreateAndStart's mutex.
  static std::shared_ptr<NSBundle>& Creating() {
    static std::shared_ptr<NSBundle> bundle;
    return bundle;
  }
};

BUNDLE_ANCHOR_DEFINE(ElementSegmenter)

class SegmentSession::Delivery : public VelmoraDelegate {
 public:
  explicit Delivery(Listener* listener) : listener_(listener) {}
  void velmoraDidOutputPixelBuffer(Velmora* /*velmora*/,
                                   CVPixelBufferRef pixelBuffer) override {
    listener_->OnFrame(pixelBuffer);
  }

 private:
  Listener* listener_;
};

SegmentSession::SegmentSession(const SessionConfig& config, Listener* listener)
    : config_(config), listener_(listener) {}

absl::StatusOr<std::unique_ptr<SegmentSession>> SegmentSession::Start(
    const SessionConfig& config, Listener* listener) {
  std::unique_ptr<SegmentSession> session(new SegmentSession(config, listener));
  absl::StatusOr<std::unique_ptr<cli::ModelBundleLease>> lease =
      cli::ModelBundleLease::Acquire(config.bundle_folder);
  if (!lease.ok()) return lease.status();
  session->lease_ = *std::move(lease);

  cli::ViewGraphRequest request;
  request.view = config.view;
  request.model = config.model;
  request.background = config.background;
  request.bundle_folder = config.bundle_folder;
  if (request.bundle_folder.empty()) {
    std::shared_ptr<NSBundle> library = NSBundle::bundleForClass<Velmora>();
    if (library == nullptr) {
      return absl::NotFoundError("the library's bundle cannot be found");
    }
    request.bundle_folder = library->resourcePath();
  }
  std::shared_ptr<NSBundle> own = NSBundle::bundleForClass<ElementSegmenter>();
  if (own == nullptr) {
    return absl::NotFoundError("the element's bundle cannot be found");
  }
  request.resource_folder = own->resourcePath();
  absl::StatusOr<cli::ComposedGraph> composed = cli::ComposeViewGraph(request);
  if (!composed.ok()) return composed.status();
  absl::StatusOr<std::unique_ptr<cli::GraphBundle>> graph =
      cli::GraphBundle::Write(composed->config);
  if (!graph.ok()) return graph.status();

  session->delivery_ = std::make_shared<Delivery>(listener);
  std::string failure;
  session->segmenter_ = ElementSegmenter::CreateAndStart(
      (*graph)->bundle(), session->delivery_, &failure);
  if (!failure.empty() || session->segmenter_->kitGraph() == nullptr) {
    if (failure.empty()) failure = "Failed to load graph config: (null)";
    return absl::FailedPreconditionError(failure);
  }

  std::shared_ptr<KitGraph> kit_graph = session->segmenter_->kitGraph();
  SegmentSession* self = session.get();
  session->watcher_ = std::thread([self, kit_graph] {
    std::shared_ptr<NSError> error;
    const bool ok = kit_graph->waitUntilDoneWithError(&error);
    if (self->ending_.load()) return;
    self->listener_->OnRunFailed(
        ok || error == nullptr
            ? std::string("the segmentation graph's run ended by itself")
            : error->localizedDescription());
  });
  return session;
}

SegmentSession::~SegmentSession() {
  ending_.store(true);
  // The teardown cancels the run and waits for its end, which also ends the
  // watcher's wait.
  segmenter_.reset();
  if (!watcher_.joinable()) return;
  // An application that ends the run from inside OnRunFailed (from a bus
  // handler that runs synchronously) does so on the watcher's own thread.
  if (watcher_.get_id() == std::this_thread::get_id()) {
    watcher_.detach();
  } else {
    watcher_.join();
  }
}

bool SegmentSession::Submit(CVPixelBufferRef frame) {
  return segmenter_->kitGraph()->sendPixelBuffer(frame, Velmora::kInputStream,
                                                 KitPacketTypePixelBuffer);
}

}  // namespace velmora::gst
