/*
 * Puts an application-facing object around the graph runtime: pixel buffers go in through a
 * counted, timestamped submission step, and packets come back out through callbacks installed as
 * side packets. Output streams are hooked up first, because the start hands the runtime the
 * configuration and side packets built up by then. A frame takes a slot, gets its timestamp and
 * enters the graph under one lock; its delivery later runs on a worker thread, gives the slot back
 * and calls the delegate. The slot counter and the queue of pending timestamps link the two sides.
 * A thread-local stack of delivering graphs keeps a thread from waiting for a run that it is
 * itself holding up.
 */
#include "kit/framework/kit_graph.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_format.h"
#include "kit/framework/packet_callback.h"
#include "kit/gpu/gpu_buffer.h"
#include "kit/gpu/image.h"
#include "kit/gpu/image_frame.h"
#include "platform/autorelease_pool.h"
#include "platform/kit_status_error.h"
#include "platform/library_log.h"

namespace {

constexpr char kCallbackNodePrefix[] =
    "callback_calculator_that_collects_stream_";
constexpr char kCallbackSidePacketSuffix[] = "_callback";

// The graph objects whose deliveries run on this thread, innermost last.
// Entries only identify graphs; they are never dereferenced.
thread_local std::vector<const KitGraph*> tDeliveringGraphs;

// Scoped entry on the thread's stack of deliveries. The destructor pops the last entry whatever it
// is, so marks must be strictly nested, which holds for local variables; copying is deleted
// because a copy would pop twice.
class DeliveryMark {
 public:
  explicit DeliveryMark(const KitGraph* graph) {
    tDeliveringGraphs.push_back(graph);
  }
  ~DeliveryMark() { tDeliveringGraphs.pop_back(); }
  DeliveryMark(const DeliveryMark&) = delete;
  DeliveryMark& operator=(const DeliveryMark&) = delete;
};

// Searches the whole stack rather than its top, since a delivery of one graph may run nested
// inside that of another and the outer one is blocked just the same.
bool IsDeliveringOnThisThread(const KitGraph* graph) {
  return std::find(tDeliveringGraphs.begin(), tDeliveringGraphs.end(), graph) !=
         tDeliveringGraphs.end();
}

// `candidate`, or the first of candidate_02, candidate_03, ... not in `used`.
std::string UniqueName(const std::string& candidate,
                       const absl::flat_hash_set<std::string>& used) {
  // With "cam" and "cam_02" in use, the loop tries "cam_02", then returns "cam_03". The number is
  // padded to two digits but not cut, so 100 gives "cam_100".
  if (!used.contains(candidate)) return candidate;
  for (int counter = 2;; ++counter) {
    std::string name = absl::StrFormat("%s_%02d", candidate, counter);
    if (!used.contains(name)) return name;
  }
}

// The name part of a "TAG:index:name", "TAG:name" or "name" entry.
std::string EntryName(const std::string& entry) {
  // Searching from the right handles the three forms alike: "TAG:0:name" and "TAG:name" both give
  // "name", and an entry without a colon is the name itself.
  const std::size_t colon = entry.rfind(':');
  return colon == std::string::npos ? entry : entry.substr(colon + 1);
}

bool IsFrameKind(KitPacketType packetType) {
  return packetType == KitPacketTypePixelBuffer ||
         packetType == KitPacketTypeImage ||
         packetType == KitPacketTypeImageFrame;
}

void StoreError(const absl::Status& status, std::shared_ptr<NSError>* error) {
  if (error != nullptr) *error = NSErrorFromStatus(status);
}

// The packet payload a frame of `packetType` travels in; an empty packet
// when the buffer cannot be had in that form.
kit::Packet MakeFramePacket(CVPixelBufferRef pixelBuffer,
                            KitPacketType packetType) {
  switch (packetType) {
    case KitPacketTypePixelBuffer:
      return kit::MakePacket<kit::GpuBuffer>(pixelBuffer);
    case KitPacketTypeImage:
      return kit::MakePacket<kit::Image>(kit::GpuBuffer(pixelBuffer));
    case KitPacketTypeImageFrame:
      return kit::PacketFromShared<kit::ImageFrame>(
          kit::Image(kit::GpuBuffer(pixelBuffer)).GetImageFrameSharedPtr());
    case KitPacketTypeRaw:
      break;
  }
  // Reached for the raw kind, which has no frame form. sendPixelBuffer turns an empty packet into
  // an error instead of adding it.
  return kit::Packet();
}

// The pixel buffer of a delivered frame packet, held for the delegate call;
// empty when the payload is not what `packetType` says.
kit::GpuBuffer PixelBufferOfPacket(const kit::Packet& packet,
                                   KitPacketType packetType) {
  switch (packetType) {
    case KitPacketTypePixelBuffer:
      if (packet.Has<kit::GpuBuffer>()) return packet.Get<kit::GpuBuffer>();
      break;
    case KitPacketTypeImage:
      if (packet.Has<kit::Image>()) {
        return packet.Get<kit::Image>().GetGpuBuffer();
      }
      break;
    case KitPacketTypeImageFrame:
      if (auto frame = packet.Share<kit::ImageFrame>(); frame.ok()) {
        // The wrapping buffer is only read by the delegate.
        return kit::Image(std::const_pointer_cast<kit::ImageFrame>(*frame))
            .GetGpuBuffer();
      }
      break;
    case KitPacketTypeRaw:
      break;
  }
  return kit::GpuBuffer();
}

}  // namespace

BUNDLE_ANCHOR_DEFINE(KitGraph)

std::shared_ptr<KitGraph> KitGraph::initWithGraphConfig(
    const kit::CalculatorGraphConfig& config) {
  // Shared ownership is required, not just convenient: addFrameOutputStream relies on
  // weak_from_this(), which yields an empty pointer for an object no shared_ptr owns.
  return std::make_shared<KitGraph>(Key(), config);
}

KitGraph::KitGraph(Key, const kit::CalculatorGraphConfig& config)
    : config_(config), graph_(std::make_unique<kit::CalculatorGraph>()) {}

KitGraph::~KitGraph() {
  // By now the weak references in the callbacks have expired, so deliveries still running while
  // graph_ is destroyed find no graph object and return without touching the other members.
  if (!IsDeliveringOnThisThread(this)) return;  // graph_ waits for its run.
  // The run cannot end while this thread is inside one of its stages, so
  // waiting here would never return: stop the run and let another thread
  // wait for its end and free the runtime.
  graph_->Cancel();
  graph_->CloseAllInputStreams().IgnoreError();
  // Moving the runtime into the thread leaves graph_ null, so the member's own destruction does
  // not wait. The thread captures nothing else of this object, which is gone before the run ends.
  std::thread([graph = std::move(graph_)] {
    graph->WaitUntilDone().IgnoreError();
  }).detach();
}

void KitGraph::addFrameOutputStream(const std::string& streamName,
                                    KitPacketType packetType) {
  // Names are collected afresh on each call, so callback nodes added earlier count too:
  // registering "out" twice gives side packets "out_callback" and "out_callback_02".
  absl::flat_hash_set<std::string> nodeNames;
  absl::flat_hash_set<std::string> sidePacketNames;
  for (const kit::CalculatorGraphConfig::Node& node : config_.node()) {
    if (node.has_name()) nodeNames.insert(node.name());
    for (const std::string& entry : node.input_side_packet()) {
      sidePacketNames.insert(EntryName(entry));
    }
  }
  const std::string nodeName =
      UniqueName(kCallbackNodePrefix + streamName, nodeNames);
  const std::string sidePacketName =
      UniqueName(streamName + kCallbackSidePacketSuffix, sidePacketNames);

  kit::CalculatorGraphConfig::Node* node = config_.add_node();
  node->set_name(nodeName);
  node->set_calculator("CallbackCalculator");
  node->add_input_stream(streamName);
  node->add_input_side_packet("CALLBACK:" + sidePacketName);

  // The callback is stored in inputSidePackets_, which this object owns, so a strong reference
  // here would form a cycle and the graph object would never be freed. The raw pointer serves only
  // as an identity for the delivery mark, which is needed even once the weak reference has
  // expired.
  kit::PacketCallback callback = [graph = weak_from_this(), identity = this,
                                  streamName,
                                  packetType](const kit::Packet& packet) {
    deliver(graph, identity, streamName, packetType, packet);
  };
  inputSidePackets_[sidePacketName] =
      kit::MakePacket<kit::PacketCallback>(std::move(callback));
}

std::shared_ptr<KitGraphDelegate> KitGraph::delegate() const {
  // The lock covers only the pointer access. The caller gets a strong reference, so a delegate
  // replaced or released during a delivery lives until that call is over.
  std::lock_guard<std::mutex> lock(delegateMutex_);
  return delegate_.lock();
}

void KitGraph::setDelegate(std::weak_ptr<KitGraphDelegate> delegate) {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

int KitGraph::maxFramesInFlight() const { return maxFramesInFlight_.load(); }

void KitGraph::setMaxFramesInFlight(int maxFramesInFlight) {
  // Lowering the limit evicts nothing: with 3 frames in flight and a new limit of 2, submissions
  // are refused until the count is down to 1.
  maxFramesInFlight_.store(maxFramesInFlight);
}

int KitGraph::framesInFlight() const { return framesInFlight_.load(); }

bool KitGraph::startWithError(std::shared_ptr<NSError>* error) {
  absl::Status status = graph_->Initialize(config_);
  if (status.ok()) status = graph_->StartRun(inputSidePackets_);
  if (!status.ok()) {
    StoreError(status, error);
    return false;
  }
  return true;
}

bool KitGraph::reserveFrameSlot() {
  const int limit = maxFramesInFlight_.load();
  int count = framesInFlight_.load();
  // A failed exchange reloads `count`, so the limit is tested again with the fresh value. With
  // limit 2 and count 1, two threads may both read 1; one stores 2, the other reloads 2 and is
  // refused. Without a limit the frames are still counted.
  do {
    if (limit != 0 && count >= limit) return false;
  } while (!framesInFlight_.compare_exchange_weak(count, count + 1));
  return true;
}

bool KitGraph::sendPixelBuffer(CVPixelBufferRef pixelBuffer,
                               const std::string& streamName,
                               KitPacketType packetType) {
  // The slot is reserved last, so a null buffer or a raw kind is turned away before taking one and
  // this branch has nothing to give back.
  if (pixelBuffer == nullptr || !IsFrameKind(packetType) ||
      !reserveFrameSlot()) {
    nextFrameTimestamp_.fetch_add(1);
    return false;
  }
  kit::Packet packet = MakeFramePacket(pixelBuffer, packetType);
  absl::Status status;
  {
    // Held across the add, which may wait for room in a full stream; other admitted frames then
    // queue here, while refused ones return without needing this lock.
    std::lock_guard<std::mutex> lock(submitMutex_);
    const kit::Timestamp timestamp(nextFrameTimestamp_.fetch_add(1));
    // Read once, so that the cleanup after a failed add matches what was recorded even if the
    // limit changes meanwhile.
    const bool tracked = maxFramesInFlight_.load() != 0;
    if (tracked) {
      // Before the add: the frame's delivery may follow at once.
      std::lock_guard<std::mutex> pending(pendingMutex_);
      pendingFrames_.push_back(timestamp.Value());
    }
    if (packet.IsEmpty()) {
      status = absl::InvalidArgumentError(
          "The pixel buffer cannot be had as this packet kind.");
    } else {
      status = graph_->AddPacketToInputStream(streamName,
                                              std::move(packet).At(timestamp));
    }
    if (!status.ok() && tracked) {
      // pendingMutex_ is taken inside submitMutex_, never the other way round. Deliveries take
      // only pendingMutex_, and it is not held during the add, so a submitter waiting for room
      // does not block them.
      std::lock_guard<std::mutex> pending(pendingMutex_);
      auto it = std::find(pendingFrames_.begin(), pendingFrames_.end(),
                          timestamp.Value());
      if (it != pendingFrames_.end()) pendingFrames_.erase(it);
    }
  }
  if (!status.ok()) {
    // The frame never entered the graph, so no delivery will free its slot. Its timestamp stays
    // used up.
    framesInFlight_.fetch_sub(1);
    return false;
  }
  return true;
}

void KitGraph::cancel() { graph_->Cancel(); }

bool KitGraph::closeAllInputStreamsWithError(std::shared_ptr<NSError>* error) {
  absl::Status status = graph_->CloseAllInputStreams();
  if (!status.ok()) {
    StoreError(status, error);
    return false;
  }
  return true;
}

bool KitGraph::waitUntilDoneWithError(std::shared_ptr<NSError>* error) {
  absl::Status status;
  if (IsDeliveringOnThisThread(this)) {
    status = absl::FailedPreconditionError(
        "waitUntilDone called from inside a delivery of the same graph, whose "
        "run cannot end before the delivery returns.");
  } else {
    status = graph_->WaitUntilDone();
  }
  if (!status.ok()) {
    StoreError(status, error);
    return false;
  }
  return true;
}

void KitGraph::deliver(const std::weak_ptr<KitGraph>& graph,
                       const KitGraph* identity, const std::string& streamName,
                       KitPacketType packetType, const kit::Packet& packet) {
  // Declared before the strong reference, so the mark still stands when the
  // graph object's last reference goes at the end of this delivery.
  DeliveryMark mark(identity);
  std::shared_ptr<KitGraph> alive = graph.lock();
  if (alive == nullptr) return;
  alive->dispatch(streamName, packetType, packet);
}

void KitGraph::dispatch(const std::string& streamName, KitPacketType packetType,
                        const kit::Packet& packet) {
  // Declared first so that it is destroyed last, after the buffer and the delegate reference below
  // have been released.
  AutoreleasePool pool;
  if (packetType == KitPacketTypeRaw) {
    std::shared_ptr<KitGraphDelegate> delegate = this->delegate();
    // A cross-cast between unrelated interfaces, resolved by the delegate's actual class. It gives
    // null both when there is no delegate and when the interface is not implemented; the packet is
    // then dropped silently.
    if (auto* output = dynamic_cast<KitGraphPacketOutput*>(delegate.get())) {
      output->kitGraphDidOutputPacket(this, packet, streamName);
    }
    return;
  }
  // Done before the payload check and the delegate call: a mismatched packet still frees its slot,
  // and a delegate can send the next frame from inside its callback even at a limit of 1.
  framesInFlight_.fetch_sub(1);
  noteDelivery(streamName, packet.Timestamp());
  const kit::GpuBuffer buffer = PixelBufferOfPacket(packet, packetType);
  if (!buffer) {
    VELMORA_LOG(WARNING) << "A packet of type " << packet.TypeName()
                         << " on stream " << streamName
                         << " holds no frame of the stream's kind "
                         << static_cast<int>(packetType) << "; not delivered.";
    return;
  }
  std::shared_ptr<KitGraphDelegate> delegate = this->delegate();
  if (auto* timestamped =
          dynamic_cast<KitGraphTimestampedPixelBufferOutput*>(delegate.get())) {
    timestamped->kitGraphDidOutputPixelBufferAtTimestamp(
        this, buffer.GetCVPixelBufferRef(), streamName, packet.Timestamp());
  } else if (auto* plain =
                 dynamic_cast<KitGraphPixelBufferOutput*>(delegate.get())) {
    plain->kitGraphDidOutputPixelBuffer(this, buffer.GetCVPixelBufferRef(),
                                        streamName);
  }
}

void KitGraph::noteDelivery(const std::string& streamName,
                            kit::Timestamp timestamp) {
  std::optional<std::int64_t> skipped;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    // Pops everything up to the delivered timestamp and remembers the oldest entry passed over.
    // With 5, 6 and 7 pending, a delivery at 6 removes 5 and 6, marks 5 as skipped and keeps 7.
    // Without a limit the queue is normally empty and nothing is reported.
    while (!pendingFrames_.empty() &&
           pendingFrames_.front() <= timestamp.Value()) {
      if (pendingFrames_.front() < timestamp.Value() && !skipped) {
        skipped = pendingFrames_.front();
      }
      pendingFrames_.pop_front();
    }
    if (!skipped || missedFrameReported_) return;
    // Set under the lock, so that of several deliveries finding a gap at once only one logs; the
    // logging itself happens after the lock is released.
    missedFrameReported_ = true;
  }
  VELMORA_LOG(ERROR)
      << "The graph put no packet on \"" << streamName
      << "\" for the frame at timestamp " << *skipped
      << " but delivered a later one: a graph must put exactly one "
         "packet on its output stream per frame it is given, and "
         "each frame without one keeps its place among the frames in "
         "flight for good.";
}
