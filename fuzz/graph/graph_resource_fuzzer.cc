// Graph resources: the bytes a segmenter would read as "velmora_gpu.binarypb",
// driven the way the segmenter drives them, with the library's real stages
// and subgraphs registered and the skin-tone network as its models.
//
// Input: two mode bytes, then the configuration.
//   byte 0  bit 0     the configuration is text (else wire form, decoded as
//                     the segmenter does: what decodes before a fault stays)
//           bits 1-2  frames sent on "input_video" after the start (0-3)
//           bit 3     teardown as the segmenter's: cancel, then close (else
//                     close and let the run drain)
//           bits 4-5  packet kind of "output_video" and of the frames:
//                     pixel buffer, image, image frame, raw (frames then go
//                     as pixel buffers)
//           bit 6     frames are 8-bit one-component, not 32-bit BGRA
//           bit 7     no limit on frames in flight (else 2, the segmenter's)
//   byte 1  bits 0-1  delegate: pixel buffers, timestamped pixel buffers,
//                     packets, none
//           bit 2     the delegate calls waitUntilDone inside each delivery
//           bit 3     "output_video" is registered twice
//           bit 4     one frame is sent before the start
//           bit 5     frames are 1 x 1 (else 16 x 12)
//           bit 6     the limit is 1 frame in flight (unless bit 7 above)
//
// An unset num_threads is taken as 2 (see below).
//
// Findings beside crashes and sanitizer reports: a phase (start, a frame
// submission, the wait after close) that does not end within its deadline;
// a waitUntilDone inside a delivery that does not fail at once; deliveries
// of one stream that overlap or go back in time; a delivery after the run
// has ended.
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "fuzz/support/deadline.h"
#include "fuzz/support/finding.h"
#include "fuzz/support/quiet_logs.h"
#include "fuzz/support/skin_tone_bundle.h"
#include "google/protobuf/text_format.h"
#include "kit/framework/calculator.pb.h"
#include "kit/framework/kit_graph.h"
#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer.h"

namespace velmora::fuzz {
namespace {

struct Mode {
  explicit Mode(const uint8_t* data) : a(data[0]), b(data[1]) {}
  bool text() const { return a & 1; }
  int frames() const { return (a >> 1) & 3; }
  bool cancel_first() const { return a & 8; }
  KitPacketType kind() const {
    static constexpr KitPacketType kKinds[] = {
        KitPacketTypePixelBuffer, KitPacketTypeImage, KitPacketTypeImageFrame,
        KitPacketTypeRaw};
    return kKinds[(a >> 4) & 3];
  }
  bool one_component_frames() const { return a & 64; }
  int max_in_flight() const { return (a & 128) ? 0 : ((b & 64) ? 1 : 2); }
  int delegate() const { return b & 3; }
  bool wait_inside_delivery() const { return b & 4; }
  bool register_twice() const { return b & 8; }
  bool send_before_start() const { return b & 16; }
  bool tiny_frames() const { return b & 32; }

  uint8_t a, b;
};

// What every delegate checks and counts.
class Observer {
 public:
  Observer(const Mode& mode) : mode_(mode) {}

  void SetGraph(KitGraph* graph) { graph_ = graph; }
  void RunEnded() { ended_.store(true); }

  void Delivered(KitGraph* graph, const kit::Timestamp* timestamp) {
    if (ended_.load()) Finding("a delivery arrived after the run had ended");
    if (graph != graph_) Finding("a delivery names another graph object");
    const bool one_node = !mode_.register_twice();
    if (one_node && in_delivery_.fetch_add(1) != 0) {
      Finding("two deliveries of one stream overlap");
    }
    if (one_node && timestamp != nullptr) {
      if (last_.has_value() && !(*last_ < *timestamp)) {
        Finding("deliveries of one stream go back in time");
      }
      last_ = *timestamp;
    }
    if (mode_.wait_inside_delivery()) {
      Deadline deadline("waitUntilDone inside a delivery", PhaseLimit());
      std::shared_ptr<NSError> error;
      if (graph->waitUntilDoneWithError(&error)) {
        Finding("waitUntilDone inside a delivery succeeded");
      }
    }
    if (one_node) in_delivery_.fetch_sub(1);
  }

 private:
  const Mode& mode_;
  KitGraph* graph_ = nullptr;
  std::atomic<bool> ended_{false};
  std::atomic<int> in_delivery_{0};
  std::optional<kit::Timestamp> last_;
};

class PixelBufferDelegate : public KitGraphDelegate,
                            public KitGraphPixelBufferOutput {
 public:
  explicit PixelBufferDelegate(Observer* observer) : observer_(observer) {}
  void kitGraphDidOutputPixelBuffer(KitGraph* graph, CVPixelBufferRef buffer,
                                    const std::string&) override {
    if (buffer == nullptr) Finding("a null pixel buffer was delivered");
    observer_->Delivered(graph, nullptr);
  }

 private:
  Observer* observer_;
};

// Also a plain pixel-buffer output, which the timestamped call must win over.
class TimestampedDelegate : public PixelBufferDelegate,
                            public KitGraphTimestampedPixelBufferOutput {
 public:
  explicit TimestampedDelegate(Observer* observer)
      : PixelBufferDelegate(observer), observer_(observer) {}
  void kitGraphDidOutputPixelBuffer(KitGraph*, CVPixelBufferRef,
                                    const std::string&) override {
    Finding("the plain call reached a delegate with the timestamped one");
  }
  void kitGraphDidOutputPixelBufferAtTimestamp(
      KitGraph* graph, CVPixelBufferRef buffer, const std::string&,
      kit::Timestamp timestamp) override {
    if (buffer == nullptr) Finding("a null pixel buffer was delivered");
    observer_->Delivered(graph, &timestamp);
  }

 private:
  Observer* observer_;
};

class PacketDelegate : public KitGraphDelegate, public KitGraphPacketOutput {
 public:
  explicit PacketDelegate(Observer* observer) : observer_(observer) {}
  void kitGraphDidOutputPacket(KitGraph* graph, const kit::Packet& packet,
                               const std::string&) override {
    const kit::Timestamp timestamp = packet.Timestamp();
    observer_->Delivered(graph, &timestamp);
  }

 private:
  Observer* observer_;
};

std::shared_ptr<KitGraphDelegate> MakeDelegate(const Mode& mode,
                                               Observer* observer) {
  switch (mode.delegate()) {
    case 0:
      return std::make_shared<PixelBufferDelegate>(observer);
    case 1:
      return std::make_shared<TimestampedDelegate>(observer);
    case 2:
      return std::make_shared<PacketDelegate>(observer);
    default:
      return nullptr;
  }
}

PixelBufferRef MakeFrame(const Mode& mode) {
  const OSType format = mode.one_component_frames()
                            ? kCVPixelFormatType_OneComponent8
                            : kCVPixelFormatType_32BGRA;
  const int width = mode.tiny_frames() ? 1 : 16;
  const int height = mode.tiny_frames() ? 1 : 12;
  CVPixelBufferRef raw = nullptr;
  if (CVPixelBufferCreate(width, height, format, nullptr, &raw) !=
      kCVReturnSuccess) {
    Finding("a small frame could not be made");
  }
  return PixelBufferRef::Adopting(raw);
}

bool Parse(const Mode& mode, const uint8_t* data, size_t size,
           kit::CalculatorGraphConfig* config) {
  if (mode.text()) {
    return google::protobuf::TextFormat::ParseFromString(
        std::string(reinterpret_cast<const char*>(data), size), config);
  }
  // As the segmenter reads its resource: a damaged message keeps what was
  // decoded, and the start reports what is missing.
  if (size > static_cast<size_t>(INT_MAX)) return false;
  (void)config->ParseFromArray(data, static_cast<int>(size));
  return true;
}

// How each input's start and run ended, with VELMORA_FUZZ_VERBOSE set (for
// writing seeds).
std::string Describe(const std::shared_ptr<NSError>& error) {
  return error == nullptr ? "no error" : error->localizedDescription();
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::QuietLogs();
  velmora::fuzz::UseSkinToneBundle();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::fuzz;
  if (size < 2) return 0;
  const Mode mode(data);
  kit::CalculatorGraphConfig config;
  if (!Parse(mode, data + 2, size - 2, &config)) return 0;
  // The default thread pool has a thread per core of the machine, which is
  // no property of the input; two keep the run concurrent without spending
  // most of it starting and joining threads. A count the input sets stays.
  if (config.num_threads() == 0) config.set_num_threads(2);

  Observer observer(mode);
  std::shared_ptr<KitGraph> graph = KitGraph::initWithGraphConfig(config);
  observer.SetGraph(graph.get());
  const KitPacketType kind = mode.kind();
  const KitPacketType frame_kind =
      kind == KitPacketTypeRaw ? KitPacketTypePixelBuffer : kind;
  graph->addFrameOutputStream("output_video", kind);
  if (mode.register_twice()) graph->addFrameOutputStream("output_video", kind);
  std::shared_ptr<KitGraphDelegate> delegate = MakeDelegate(mode, &observer);
  graph->setDelegate(delegate);
  graph->setMaxFramesInFlight(mode.max_in_flight());
  const PixelBufferRef frame = MakeFrame(mode);

  Deadline deadline("startWithError", PhaseLimit());
  if (mode.send_before_start() &&
      graph->sendPixelBuffer(frame.get(), "input_video", frame_kind)) {
    Finding("a frame was accepted before the start");
  }
  std::shared_ptr<NSError> error;
  if (!graph->startWithError(&error)) {
    if (Verbose()) std::fprintf(stderr, "start: %s\n", Describe(error).c_str());
    return 0;
  }
  deadline.Set("sendPixelBuffer", PhaseLimit());
  for (int i = 0; i < mode.frames(); ++i) {
    graph->sendPixelBuffer(frame.get(), "input_video", frame_kind);
  }
  if (mode.cancel_first()) {
    deadline.Set("cancel", PhaseLimit());
    graph->cancel();
  }
  deadline.Set("closeAllInputStreams", PhaseLimit());
  graph->closeAllInputStreamsWithError(nullptr);
  deadline.Set("the wait for the run's end after close", PhaseLimit());
  const bool ok = graph->waitUntilDoneWithError(&error);
  observer.RunEnded();
  if (Verbose()) {
    std::fprintf(stderr, "run: %s\n", ok ? "ok" : Describe(error).c_str());
  }
  deadline.Set("the graph object's release", PhaseLimit());
  graph.reset();
  return 0;
}
