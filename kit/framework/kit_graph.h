// KitGraph: the graph object for applications. It owns a copy of a graph
// configuration and the graph runtime that runs it, stamps and admits the
// pixel buffers an application sends into the graph, and hands what the
// graph produces on chosen output streams to its delegate.
//
// Use:
//   std::shared_ptr<KitGraph> graph = KitGraph::initWithGraphConfig(config);
//   graph->addFrameOutputStream("output_video", KitPacketTypePixelBuffer);
//   graph->setDelegate(delegate);            // held weakly
//   graph->setMaxFramesInFlight(2);
//   if (!graph->startWithError(&error)) ...
//   graph->sendPixelBuffer(frame, "input_video", KitPacketTypePixelBuffer);
//   ...
//   graph->cancel(); graph->closeAllInputStreamsWithError(nullptr);
//   graph->waitUntilDoneWithError(nullptr);
//
// Frames in flight. framesInFlight() counts the frames sendPixelBuffer
// admitted into the graph and not yet delivered on an output stream of a
// frame kind (pixel buffer or image). With a limit set, a submission is
// refused at once, without building a packet, while the count is at the
// limit; the slot is reserved in one atomic step, so submissions from several
// threads at once never exceed the limit. A delivery frees its slot before
// the delegate is called. Nothing else changes the count, so a graph must
// emit exactly one packet on such an output stream per admitted frame. With
// a limit set, a frame delivered while an earlier admitted frame got nothing
// (the graph skipped it) logs one error line per graph object, naming the
// stream, the skipped timestamp and that rule: such a frame keeps its slot
// for good, and a graph that skips as many frames as the limit stalls.
//
// Frame timestamps. Every submission, refused ones included, uses up the next
// frame timestamp: Timestamp::Min() for the first, then one more each time.
// Taking the timestamp and adding the packet happen in one ordered step, so
// the packets of a stream carry strictly increasing timestamps whichever
// threads submit them.
//
// Delivery. Each packet on a stream registered with addFrameOutputStream
// reaches the delegate on one of the runtime's worker threads, one packet of
// a stream at a time, in timestamp order, inside a release scope of its own
// (AutoreleasePool), with the graph object kept alive for the call. Which
// delegate method is called depends on the interfaces below that the
// delegate's class implements. A packet whose payload does not match the
// stream's kind frees its slot and reaches no delegate.
//
// Threads. Every method may be called from any thread. From inside a
// delivery, waitUntilDoneWithError of the delivering graph fails at once
// instead of waiting for the delivery itself, and a graph object whose last
// reference goes inside its own delivery cancels its run and leaves the wait
// for the run's end, and the freeing of the runtime, to a background thread.
#ifndef KIT_FRAMEWORK_KIT_GRAPH_H_
#define KIT_FRAMEWORK_KIT_GRAPH_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kit/framework/calculator.pb.h"
#include "kit/framework/calculator_graph.h"
#include "kit/framework/packet.h"
#include "kit/framework/timestamp.h"
#include "platform/cv_pixel_buffer.h"
#include "platform/ns_bundle.h"
#include "platform/ns_error.h"

class KitGraph;

// How a pixel buffer becomes a packet on input, and a packet becomes a
// delegate call on output.
enum KitPacketType : int {
  // Any payload; delivered as the packet itself, frees no slot. Not a way to
  // send a pixel buffer.
  KitPacketTypeRaw = 0,
  // A kit::GpuBuffer sharing the pixel buffer.
  KitPacketTypePixelBuffer = 1,
  // A kit::Image over a kit::GpuBuffer sharing the pixel buffer.
  KitPacketTypeImage = 2,
  // A kit::ImageFrame over the pixel buffer's memory (no copy).
  KitPacketTypeImageFrame = 3,
};

// The delegate of a graph object. Its class also implements one or more of
// the output interfaces below; the graph object calls the ones it finds.
class KitGraphDelegate {
 public:
  virtual ~KitGraphDelegate() = default;
};

// Frames of the frame kinds. The buffer belongs to the packet and is valid
// for the duration of the call; retain it to keep it longer.
class KitGraphPixelBufferOutput {
 public:
  virtual ~KitGraphPixelBufferOutput() = default;
  virtual void kitGraphDidOutputPixelBuffer(KitGraph* graph,
                                            CVPixelBufferRef pixelBuffer,
                                            const std::string& streamName) = 0;
};

// As KitGraphPixelBufferOutput, with the packet's timestamp. Preferred over
// it when a delegate implements both.
class KitGraphTimestampedPixelBufferOutput {
 public:
  virtual ~KitGraphTimestampedPixelBufferOutput() = default;
  virtual void kitGraphDidOutputPixelBufferAtTimestamp(
      KitGraph* graph, CVPixelBufferRef pixelBuffer,
      const std::string& streamName, kit::Timestamp timestamp) = 0;
};

// Packets of streams registered with KitPacketTypeRaw.
class KitGraphPacketOutput {
 public:
  virtual ~KitGraphPacketOutput() = default;
  virtual void kitGraphDidOutputPacket(KitGraph* graph,
                                       const kit::Packet& packet,
                                       const std::string& streamName) = 0;
};

class KitGraph final : public std::enable_shared_from_this<KitGraph> {
  struct Key {
    explicit Key() = default;
  };

 public:
  // The bundle of KitGraph is the library's own: the kit's file lookup
  // resolves relative paths against it.
  BUNDLE_ANCHOR_DECLARE()

  // A graph object over a copy of `config`. The runtime is created but not
  // initialised: the configuration is first checked by startWithError.
  static std::shared_ptr<KitGraph> initWithGraphConfig(
      const kit::CalculatorGraphConfig& config);

  KitGraph(Key, const kit::CalculatorGraphConfig& config);
  ~KitGraph();
  KitGraph(const KitGraph&) = delete;
  KitGraph& operator=(const KitGraph&) = delete;

  // Before start: appends a "CallbackCalculator" node that consumes
  // `streamName` and forwards each of its packets to the delegate as
  // `packetType` says. The node is named
  // "callback_calculator_that_collects_stream_" + streamName and reads the
  // side packet "CALLBACK:" + streamName + "_callback"; a name already used
  // by a node (or a node's input side packet) gets "_02", "_03", ... Adding a
  // stream twice adds a second node.
  void addFrameOutputStream(const std::string& streamName,
                            KitPacketType packetType);

  std::shared_ptr<KitGraphDelegate> delegate() const;
  void setDelegate(std::weak_ptr<KitGraphDelegate> delegate);

  // 0 means no limit.
  int maxFramesInFlight() const;
  void setMaxFramesInFlight(int maxFramesInFlight);
  int framesInFlight() const;

  // The configuration as the runtime will be given it (with the callback
  // nodes).
  const kit::CalculatorGraphConfig& config() const { return config_; }
  // The side packets the run will be started with.
  const std::map<std::string, kit::Packet>& inputSidePackets() const {
    return inputSidePackets_;
  }

  // Initialises the runtime from the configuration (subgraph expansion,
  // validation) and starts the run with the callback side packets. On
  // failure returns false and, when `error` is not null, stores the kit's
  // error there.
  bool startWithError(std::shared_ptr<NSError>* error);

  // Stamps the frame with the next frame timestamp, applies the limit, and
  // adds a packet of `packetType` holding its own reference to the buffer to
  // the graph input stream `streamName`. True when the graph took it. A null
  // buffer or KitPacketTypeRaw is refused like a frame over the limit. After
  // the start, a stream whose queue is full makes the call wait for room.
  bool sendPixelBuffer(CVPixelBufferRef pixelBuffer,
                       const std::string& streamName, KitPacketType packetType);

  // A running graph stops as soon as possible; no effect otherwise.
  void cancel();
  bool closeAllInputStreamsWithError(std::shared_ptr<NSError>* error);
  // Blocks until the run has ended. Fails at once on a graph that was never
  // started, and when called from inside one of this graph's deliveries.
  bool waitUntilDoneWithError(std::shared_ptr<NSError>* error);

 private:
  // Called by the callback stage for every packet on a registered stream.
  static void deliver(const std::weak_ptr<KitGraph>& graph,
                      const KitGraph* identity, const std::string& streamName,
                      KitPacketType packetType, const kit::Packet& packet);
  void dispatch(const std::string& streamName, KitPacketType packetType,
                const kit::Packet& packet);
  bool reserveFrameSlot();
  // Forgets the frames up to `timestamp`; reports a skipped one.
  void noteDelivery(const std::string& streamName, kit::Timestamp timestamp);

  kit::CalculatorGraphConfig config_;
  std::map<std::string, kit::Packet> inputSidePackets_;
  std::unique_ptr<kit::CalculatorGraph> graph_;

  mutable std::mutex delegateMutex_;
  std::weak_ptr<KitGraphDelegate> delegate_;

  std::atomic<int> maxFramesInFlight_{0};
  std::atomic<int> framesInFlight_{0};
  std::atomic<std::int64_t> nextFrameTimestamp_{kit::Timestamp::Min().Value()};
  // Orders timestamp and add of admitted frames.
  std::mutex submitMutex_;
  // With a limit set: the timestamps of admitted frames not yet delivered,
  // oldest first (at most the limit of them, as each holds a slot).
  std::mutex pendingMutex_;
  std::deque<std::int64_t> pendingFrames_;
  bool missedFrameReported_ = false;  // guarded by pendingMutex_
};

#endif  // KIT_FRAMEWORK_KIT_GRAPH_H_
