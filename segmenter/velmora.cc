/*
 * Loads a graph resource into a KitGraph, runs it, and passes its output frames to a delegate.
 * loadGraph turns bytes into a graph, attachGraph wires it to the segmenter, start runs it,
 * processVideoFrame feeds it, and results return through kitGraphDidOutputPixelBuffer. Teardown
 * starts in the deleter of the caller's handle, not in the destructor. releasing_ is atomic and
 * delegate_ sits behind a mutex, but kitGraph_ has no lock.
 */
#include "segmenter/velmora.h"

#include <climits>
#include <utility>

#include "kit/framework/calculator.pb.h"
#include "platform/ns_data.h"
#include "platform/ns_error.h"
#include "platform/ns_log.h"
#include "platform/ns_url.h"

BUNDLE_ANCHOR_DEFINE(Velmora)

absl::StatusOr<std::shared_ptr<KitGraph>> Velmora::loadGraph(
    const std::string& name, const std::shared_ptr<NSBundle>& bundle) {
  // An OK status holding null, so loadGraphFromResource passes it on without logging.
  if (name.empty()) return nullptr;
  std::shared_ptr<NSURL> url =
      bundle == nullptr ? nullptr
                        : bundle->URLForResource(name, kGraphResourceExtension);
  std::shared_ptr<NSError> error;
  std::shared_ptr<NSData> data =
      NSData::dataWithContentsOfURL(url, /*options=*/0, &error);
  if (data == nullptr) {
    return absl::NotFoundError(
        NSStringWithFormat("Failed to load graph config: %@", error));
  }
  kit::CalculatorGraphConfig config;
  // A damaged file is not refused here: the configuration keeps what was
  // decoded, and the start reports what is missing. A file too long for
  // the parser's int length is damaged by definition and decodes to nothing.
  if (data->length() <= static_cast<std::size_t>(INT_MAX)) {
    (void)config.ParseFromArray(data->bytes(),
                                static_cast<int>(data->length()));
  }
  std::shared_ptr<KitGraph> graph = KitGraph::initWithGraphConfig(config);
  // kitGraphDidOutputPixelBuffer compares against this same stream name, so the two must stay
  // equal.
  graph->addFrameOutputStream(kOutputStream, KitPacketTypePixelBuffer);
  return graph;
}

std::shared_ptr<KitGraph> Velmora::loadGraphFromResource(
    const std::string& name, const std::shared_ptr<NSBundle>& bundle) {
  absl::StatusOr<std::shared_ptr<KitGraph>> graph = loadGraph(name, bundle);
  if (!graph.ok()) {
    NSLog("%@", std::string(graph.status().message()));
    return nullptr;
  }
  return *std::move(graph);
}

absl::StatusOr<std::shared_ptr<Velmora>> Velmora::initWithBundle(
    const std::shared_ptr<NSBundle>& bundle) {
  absl::StatusOr<std::shared_ptr<KitGraph>> graph =
      loadGraph(kGraphResourceName, bundle);
  if (!graph.ok()) return graph.status();
  std::shared_ptr<Velmora> object = std::make_shared<Velmora>(InitKey());
  object->attachGraph(*std::move(graph), object);
  // The handle has its own reference count; its deleter runs tearDown while still owning the
  // object.
  return handleFor(std::move(object));
}

Velmora::Velmora(InitKey) {}

Velmora::~Velmora() = default;

void Velmora::attachGraph(std::shared_ptr<KitGraph> graph,
                          const std::shared_ptr<Velmora>& self) {
  // Stored before the null check, so that setKitGraph can wire a graph later even if loading
  // failed. It tracks the inner object, not the caller's handle.
  self_ = self;
  kitGraph_ = std::move(graph);
  if (kitGraph_ == nullptr) return;
  kitGraph_->setDelegate(std::weak_ptr<KitGraphDelegate>(self));
  kitGraph_->setMaxFramesInFlight(kMaxFramesInFlight);
}

void Velmora::detachGraph(const std::shared_ptr<KitGraph>& graph) {
  if (graph == nullptr) return;
  // The delegate goes first, so the graph no longer has the segmenter to report to while it winds
  // down; the wait comes last, after cancelling and closing the inputs.
  graph->setDelegate({});
  graph->cancel();
  graph->closeAllInputStreamsWithError(nullptr);
  // Inside a delivery this fails at once; the graph object then finishes the
  // wait itself when its last reference goes.
  graph->waitUntilDoneWithError(nullptr);
}

void Velmora::setKitGraph(std::shared_ptr<KitGraph> kitGraph) {
  // Without this check, setting the current graph again would cancel it and then reattach it.
  if (kitGraph == kitGraph_) return;
  detachGraph(kitGraph_);
  kitGraph_.reset();
  // Once release has begun the new graph is dropped and kitGraph_ stays null.
  if (releasing_.load()) return;
  attachGraph(std::move(kitGraph), self_.lock());
}

void Velmora::tearDown() {
  // Set before detaching, so a callback arriving during the wait returns without calling the
  // delegate.
  releasing_.store(true);
  detachGraph(kitGraph_);
}

absl::Status Velmora::start() {
  std::shared_ptr<NSError> error;
  if (kitGraph_ != nullptr && kitGraph_->startWithError(&error)) {
    return absl::OkStatus();
  }
  // The kit's errors carry a canonical status code; anything else is
  // Unknown.
  absl::StatusCode code = absl::StatusCode::kFailedPrecondition;
  // A null graph leaves error null and keeps FailedPrecondition. Code 5 becomes NotFound, while 0,
  // 17 or -1 become Unknown; passing 0 through would make the failure an OK status.
  if (error != nullptr) {
    code = error->code() > 0 && error->code() <= 16
               ? static_cast<absl::StatusCode>(error->code())
               : absl::StatusCode::kUnknown;
  }
  return absl::Status(code,
                      NSStringWithFormat("Failed to start graph: %@", error));
}

void Velmora::startGraph() {
  absl::Status status = start();
  if (!status.ok()) NSLog("%@", std::string(status.message()));
}

void Velmora::processVideoFrame(CVPixelBufferRef imageBuffer) {
  if (kitGraph_ == nullptr) return;
  kitGraph_->sendPixelBuffer(imageBuffer, kInputStream,
                             KitPacketTypePixelBuffer);
}

std::shared_ptr<VelmoraDelegate> Velmora::delegate() const {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  // Returns a strong reference and frees the mutex, so the delegate can call setDelegate from
  // inside its callback without deadlock.
  return delegate_.lock();
}

void Velmora::setDelegate(std::weak_ptr<VelmoraDelegate> delegate) {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

void Velmora::kitGraphDidOutputPixelBuffer(KitGraph* /*graph*/,
                                           CVPixelBufferRef pixelBuffer,
                                           const std::string& streamName) {
  if (streamName != kOutputStream || releasing_.load()) return;
  if (std::shared_ptr<VelmoraDelegate> delegate = this->delegate()) {
    delegate->velmoraDidOutputPixelBuffer(this, pixelBuffer);
  }
}

void Velmora::kitGraphDidOutputPacket(KitGraph* /*graph*/,
                                      const kit::Packet& /*packet*/,
                                      const std::string& /*streamName*/) {}
