// Velmora: the segmenter, the library's public object. It takes video frames
// one at a time and hands each frame the pipeline completes to its delegate.
//
// Use:
//   std::shared_ptr<Velmora> segmenter = Velmora::init();
//   segmenter->setDelegate(delegate);   // held weakly
//   segmenter->startGraph();
//   segmenter->processVideoFrame(frame);  // for each frame
//   segmenter.reset();                    // teardown
//
// The pipeline is the graph resource "velmora_gpu.binarypb" in the bundle of
// the segmenter's class, run by a KitGraph that the segmenter owns. Frames
// enter on the stream "input_video"; each packet the graph puts on
// "output_video" reaches the delegate's velmoraDidOutputPixelBuffer on one of
// the graph's worker threads, one at a time, in frame order. At most 2 frames
// are in the pipeline; a frame offered while 2 are in flight is dropped at
// once. A failure to load or to start the pipeline is written to the system
// log as "Failed to load graph config: %@" or "Failed to start graph: %@";
// no operation returns an error, and a refused frame is dropped without a
// word.
//
// Ownership and threads. init() returns the caller's handle. When the last
// copy of the handle goes, the segmenter is torn down on the thread that
// releases it: the graph object is detached from the segmenter, the run is
// cancelled, its inputs closed, and the release waits until the run has
// ended; weak references to the handle yield nothing from the moment the
// release begins, and no delivery that begins after that reaches the
// delegate. Released from inside a delivery (on a worker thread of the run,
// which cannot wait for its own end), the release cancels and closes at once
// and the graph object finishes the wait on a thread of its own. The graph
// object holds the segmenter weakly and the segmenter holds its delegate
// weakly, so no cycle forms. processVideoFrame may be called from several
// threads at once; the delegate may be set at any time from any thread.
//
// The bundle of a class: the bundle of the binary holding the class's anchor
// (see platform/ns_bundle.h). A subclass defined in another binary declares
// an anchor of its own to find its own bundle; a class whose resources live
// elsewhere declares `static std::shared_ptr<NSBundle> classBundle()`.
#ifndef VELMORA_SEGMENTER_VELMORA_H_
#define VELMORA_SEGMENTER_VELMORA_H_

#include <atomic>
#include <concepts>
#include <memory>
#include <mutex>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "kit/framework/kit_graph.h"
#include "platform/cv_pixel_buffer.h"
#include "platform/ns_bundle.h"

class Velmora;

class VelmoraDelegate {
 public:
  virtual ~VelmoraDelegate() = default;
  // One output frame. `velmora` is the segmenter that delivers it; the
  // buffer belongs to the pipeline and is valid for the duration of the
  // call (retain it to keep it longer). Called on a worker thread.
  virtual void velmoraDidOutputPixelBuffer(Velmora* velmora,
                                           CVPixelBufferRef pixelBuffer) = 0;
};

class Velmora : public KitGraphDelegate,
                public KitGraphPixelBufferOutput,
                public KitGraphPacketOutput {
 public:
  // Only init() makes one; a subclass takes it in its constructor and hands
  // it on: `explicit Sub(InitKey key) : Velmora(key) {}`.
  class InitKey {
    InitKey() = default;
    friend class Velmora;
  };

  static constexpr char kGraphResourceName[] = "velmora_gpu";
  static constexpr char kGraphResourceExtension[] = "binarypb";
  static constexpr char kInputStream[] = "input_video";
  static constexpr char kOutputStream[] = "output_video";
  static constexpr int kMaxFramesInFlight = 2;

  BUNDLE_ANCHOR_DECLARE()

  // A segmenter of class `Class` (Velmora or a subclass) over the graph
  // resource of Class's bundle; not started. Also returned when the resource
  // could not be loaded: it then has no graph object and does nothing.
  template <class Class = Velmora>
  static std::shared_ptr<Class> init() {
    std::shared_ptr<Class> object = std::make_shared<Class>(InitKey());
    object->attachGraph(loadGraphFromResource<Class>(kGraphResourceName),
                        object);
    return handleFor(std::move(object));
  }

  // Class operation: reads the resource `name`.binarypb from the bundle of
  // `Class`, parses it and wraps it in a new graph object that reports
  // "output_video" as pixel buffers. Null for an empty name (nothing is
  // logged) and for a resource that cannot be read (logged). Bytes that do
  // not parse still give a graph object; it fails when started.
  template <class Class = Velmora>
  static std::shared_ptr<KitGraph> loadGraphFromResource(
      const std::string& name) {
    return loadGraphFromResource(name, bundleForClass<Class>());
  }
  static std::shared_ptr<KitGraph> loadGraphFromResource(
      const std::string& name, const std::shared_ptr<NSBundle>& bundle);

  template <class Class>
  static std::shared_ptr<NSBundle> bundleForClass() {
    if constexpr (requires {
                    {
                      Class::classBundle()
                      } -> std::convertible_to<std::shared_ptr<NSBundle>>;
                  }) {
      return Class::classBundle();
    } else {
      return NSBundle::bundleForClass<Class>();
    }
  }

  explicit Velmora(InitKey);
  ~Velmora() override;
  Velmora(const Velmora&) = delete;
  Velmora& operator=(const Velmora&) = delete;

  // Starts the pipeline once; logs "Failed to start graph: %@" on failure.
  void startGraph();
  // Submits one frame on "input_video". The pipeline takes its own reference;
  // the caller may release the buffer when the call returns.
  void processVideoFrame(CVPixelBufferRef imageBuffer);

  std::shared_ptr<VelmoraDelegate> delegate() const;
  void setDelegate(std::weak_ptr<VelmoraDelegate> delegate);

  // Set by init. A replacement is wired as init wires its own graph (the
  // segmenter becomes its delegate, and it takes the limit of 2 frames in
  // flight); the graph it replaces is detached and torn down first, as at
  // release. The new graph must report "output_video" as pixel buffers, as
  // the graphs of loadGraphFromResource do. Not to be called while frames
  // are submitted on other threads.
  const std::shared_ptr<KitGraph>& kitGraph() const { return kitGraph_; }
  void setKitGraph(std::shared_ptr<KitGraph> kitGraph);

  // Frames of "output_video" go to the delegate; other streams do not.
  void kitGraphDidOutputPixelBuffer(KitGraph* graph,
                                    CVPixelBufferRef pixelBuffer,
                                    const std::string& streamName) override;
  // Raw packets are not the segmenter's business.
  void kitGraphDidOutputPacket(KitGraph* graph, const kit::Packet& packet,
                               const std::string& streamName) override;

 private:
  // VelmoraPipeline creates its segmenters over a bundle of its choice and
  // needs the reasons of a failed load or start as values.
  friend class VelmoraPipeline;

  // init() over the graph resource of `bundle`; a resource that cannot be
  // read is NotFound with the text of the log line init() would write
  // ("Failed to load graph config: ..."), and nothing is logged.
  static absl::StatusOr<std::shared_ptr<Velmora>> initWithBundle(
      const std::shared_ptr<NSBundle>& bundle);
  // loadGraphFromResource without the log line: the read failure is
  // returned (its message is the log line); null for an empty name.
  static absl::StatusOr<std::shared_ptr<KitGraph>> loadGraph(
      const std::string& name, const std::shared_ptr<NSBundle>& bundle);
  // startGraph without the log line: a failed start's status carries the
  // kit's code and, as its message, the log line ("Failed to start graph:
  // ...").
  absl::Status start();

  template <class Class>
  static std::shared_ptr<Class> handleFor(std::shared_ptr<Class> object) {
    return std::shared_ptr<Class>(object.get(), [object](Class*) mutable {
      object->tearDown();
      object.reset();
    });
  }
  void attachGraph(std::shared_ptr<KitGraph> graph,
                   const std::shared_ptr<Velmora>& self);
  static void detachGraph(const std::shared_ptr<KitGraph>& graph);
  void tearDown();

  mutable std::mutex delegateMutex_;
  std::weak_ptr<VelmoraDelegate> delegate_;
  std::shared_ptr<KitGraph> kitGraph_;
  // The object init made, for wiring a graph given to setKitGraph.
  std::weak_ptr<Velmora> self_;
  std::atomic<bool> releasing_{false};
};

#endif  // VELMORA_SEGMENTER_VELMORA_H_
