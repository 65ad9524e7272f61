#include "segmenter/velmora.h"

#include <climits>
#include <utility>

#include "kit/framework/calculator.pb.h"
#include "platform/ns_data.h"
#include "platform/ns_error.h"
#include "platform/ns_log.h"
#include "platform/ns_url.h"

BUNDLE_ANCHOR_DEFINE(Velmora)

std::shared_ptr<KitGraph> Velmora::loadGraphFromResource(
    const std::string& name, const std::shared_ptr<NSBundle>& bundle) {
  if (name.empty()) return nullptr;
  std::shared_ptr<NSURL> url =
      bundle == nullptr ? nullptr
                        : bundle->URLForResource(name, kGraphResourceExtension);
  std::shared_ptr<NSError> error;
  std::shared_ptr<NSData> data =
      NSData::dataWithContentsOfURL(url, /*options=*/0, &error);
  if (data == nullptr) {
    NSLog("Failed to load graph config: %@", error);
    return nullptr;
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
  graph->addFrameOutputStream(kOutputStream, KitPacketTypePixelBuffer);
  return graph;
}

Velmora::Velmora(InitKey) {}

Velmora::~Velmora() = default;

void Velmora::attachGraph(std::shared_ptr<KitGraph> graph,
                          const std::shared_ptr<Velmora>& self) {
  kitGraph_ = std::move(graph);
  if (kitGraph_ == nullptr) return;
  kitGraph_->setDelegate(std::weak_ptr<KitGraphDelegate>(self));
  kitGraph_->setMaxFramesInFlight(kMaxFramesInFlight);
}

void Velmora::tearDown() {
  releasing_.store(true);
  if (kitGraph_ == nullptr) return;
  kitGraph_->setDelegate({});
  kitGraph_->cancel();
  kitGraph_->closeAllInputStreamsWithError(nullptr);
  // Inside a delivery this fails at once; the graph object then finishes the
  // wait itself when its last reference goes.
  kitGraph_->waitUntilDoneWithError(nullptr);
}

void Velmora::startGraph() {
  std::shared_ptr<NSError> error;
  const bool started =
      kitGraph_ != nullptr && kitGraph_->startWithError(&error);
  if (!started) NSLog("Failed to start graph: %@", error);
}

void Velmora::processVideoFrame(CVPixelBufferRef imageBuffer) {
  if (kitGraph_ == nullptr) return;
  kitGraph_->sendPixelBuffer(imageBuffer, kInputStream,
                             KitPacketTypePixelBuffer);
}

std::shared_ptr<VelmoraDelegate> Velmora::delegate() const {
  std::lock_guard<std::mutex> lock(delegateMutex_);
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
