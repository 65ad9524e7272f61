// SegmentFlow: the frame flow of one velmorasegment element: frames from the
// sink pad into a SegmentSession, and the segmenter's deliveries out of the
// source pad, in order, with each input's timestamps, duration and flags.
//
// No frame is lost: Chain() hands each frame to the session's VelmoraPipeline,
// which waits while Velmora::kMaxFramesInFlight frames are undelivered, and
// matches each delivery to its input in order. Deliveries are pushed
// downstream on the kit's worker thread that makes them. Drain() waits until
// every frame handed over has been pushed: serialized events (caps, segment,
// EOS, ...) go downstream only after the frames before them.
//
// Flushing: FlushStart() makes waiting calls return (it holds the pipeline)
// and every delivery be dropped; FlushStop() waits for a push under way to
// return, then starts a new epoch and resumes the pipeline: frames still in
// it from before the flush are dropped when they come out, so nothing from
// before a flushing seek follows it.
//
// Stall watch: while frames are in the segmenter and no buffer is being
// pushed downstream, a wait for a free slot (Chain) or for the last frames
// (Drain) that sees no delivery for the timeout property's seconds posts an
// element error naming the stall and the rule a graph resource must keep
// (one frame on "output_video" per frame given), and fails the stream. Time
// spent in a push (a paused or slow downstream) never counts, so a paused
// pipeline is not a stall. Teardown after a stall waits a bounded time for a
// graph stuck in a stage.
//
// Failures: a session that does not start, a graph that fails while running
// (a model that cannot be loaded, say) or a delivery that cannot be turned
// into a buffer posts an element error on the bus (the segmenter's log line
// or the graph's error as its message) and makes Chain() return
// GST_FLOW_ERROR and Drain() false, so the pipeline stops instead of
// waiting for frames that will not come.
//
// Threads: Configure, Chain and Drain run on the sink pad's streaming thread
// (one at a time). FlushStart, Unblock and Latency may be called from any
// thread; Prepare and Stop from the element's state changes, when no
// streaming thread is in the element. Deliveries arrive on the kit's worker
// threads. The flow's state is guarded by its own mutex, which is never held
// while a session is started or ended or a buffer pushed (only while the
// pipeline is held or resumed, which never waits).
#ifndef VELMORA_GSTREAMER_SEGMENT_FLOW_H_
#define VELMORA_GSTREAMER_SEGMENT_FLOW_H_

#include <gst/gst.h>
#include <gst/video/video.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "frontend/controls.h"
#include "frontend/views.h"
#include "gstreamer/buffer_bridge.h"
#include "gstreamer/segment_session.h"
#include "platform/cf_holder.h"
#include "segmenter/velmora_pipeline.h"

namespace velmora::gst {

// The model the element's "model" property asks for; kAuto takes the
// front ends' choice for the frame's shape (frontend::ModelForFrame).
enum class ModelChoice { kAuto, kSquare, kLandscape };

// What the element's properties ask for.
struct ElementSettings {
  frontend::View view = frontend::View::kOutput;
  ModelChoice model = ModelChoice::kAuto;
  frontend::Quality quality = frontend::Quality::kFast;
  frontend::Controls controls;
  std::string bundle;      // empty: the library's own bundle
  std::string background;  // the replace view's picture
  // The stall watch's timeout (as the velmora command's --timeout); 0 waits
  // for ever.
  double timeout_seconds = 30;
};

class SegmentFlow : public VelmoraPipeline::Sink {
 public:
  SegmentFlow(GstElement* element, GstPad* srcpad);
  ~SegmentFlow() override;

  // READY -> PAUSED: a new stream with these settings. False, after posting
  // an error, when they cannot work: a bundle folder or a background picture
  // that does not exist, the replace view without a background.
  bool Prepare(const ElementSettings& settings);
  // PAUSED -> READY: makes waiting calls return (before the pads are
  // deactivated)...
  void Unblock();
  // ... and ends the session (after).
  void Stop();

  // New input caps: drains, (re)starts the session when the model it needs
  // changes, and sets `out_caps` on the source pad. False after posting an
  // error, or when flushing.
  bool Configure(GstCaps* in_caps, GstCaps* out_caps);
  // Takes `buffer`.
  GstFlowReturn Chain(GstBuffer* buffer);
  bool Drain();

  void FlushStart();
  void FlushStop();

  // The latency the element adds: the time the slots cover at the input's
  // frame rate (Velmora::kMaxFramesInFlight frame durations), or the
  // longest time a frame has spent in the pipeline when the rate is
  // unknown.
  GstClockTime Latency();

  // VelmoraPipeline::Sink, on the kit's threads.
  void OnOutput(std::int64_t ticket, CVPixelBufferRef output) override;
  void OnFailure(const absl::Status& status) override;

 private:
  using Clock = std::chrono::steady_clock;

  struct InFlight {
    GstBuffer* input;        // owned
    PixelBufferRef wrapped;  // the pixel buffer over the input
    std::uint64_t epoch;
    Clock::time_point submitted;
  };

  // Posts an element error once per stream; later failures are dropped.
  void Fail(const std::string& message, const std::string& debug);
  // With the lock: the flow result for a caller that cannot go on, or
  // GST_FLOW_OK.
  GstFlowReturn BlockedFlow() const;
  // With the lock: waits until `ready()`, a flush or a failure, and turns a
  // stall (see above) into the stream's failure.
  template <class Ready>
  void WaitWatched(std::unique_lock<std::mutex>& lock, Ready ready);
  // Posts the stall of `in_flight` frames and makes the session's pipeline
  // give up on them (lock not held).
  void FailStalled(std::size_t in_flight);

  GstElement* element_;
  GstPad* srcpad_;
  ElementSettings settings_;  // set by Prepare, read by the streaming thread

  // Replaced only by the streaming thread (Configure) and by Stop.
  std::unique_ptr<SegmentSession> session_;
  GstVideoInfo in_info_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // The session's pipeline, for the threads that hold and resume it.
  VelmoraPipeline* pipeline_ = nullptr;
  std::deque<InFlight> in_flight_;
  int pushing_ = 0;
  bool flushing_ = false;
  bool reported_ = false;  // an error has been (or is being) posted
  bool failed_ = false;    // and it has been posted
  std::uint64_t epoch_ = 0;
  GstFlowReturn downstream_ = GST_FLOW_OK;
  std::shared_ptr<OutputFormat> output_;
  GstClockTime frame_duration_ = GST_CLOCK_TIME_NONE;
  GstClockTime longest_in_flight_ = 0;
  // The last delivery, end of a push, or frame in while none was in flight.
  Clock::time_point last_progress_;
};

}  // namespace velmora::gst

#endif  // VELMORA_GSTREAMER_SEGMENT_FLOW_H_
