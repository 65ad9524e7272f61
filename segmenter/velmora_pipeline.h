// VelmoraPipeline: a started Velmora segmenter fed with flow control, so that
// no frame is lost, and watched for the ways its run can end, so that every
// failure comes back as an absl::Status instead of a silence. It sits beside
// the segmenter (segmenter/velmora.h), whose own contract is unchanged: a
// frame offered to a bare segmenter while 2 are in flight is dropped.
//
//   absl::StatusOr<std::unique_ptr<VelmoraPipeline>> pipeline =
//       VelmoraPipeline::Start({}, &sink);      // the library's own graph
//   for (CVPixelBufferRef frame : frames) {
//     absl::StatusOr<std::int64_t> ticket = (*pipeline)->Submit(frame);
//     if (!ticket.ok()) ...;                    // waits for a free slot
//   }
//   absl::Status done = (*pipeline)->Drain();   // every output delivered
//
// Frames and tickets. Submit() offers a frame once fewer than
// Velmora::kMaxFramesInFlight frames are in flight, waiting for a free slot,
// and returns its ticket: accepted frames are numbered from 0 in order.
// TrySubmit() never waits: with no free slot it returns Unavailable and the
// frame is not taken. The segmenter delivers one output per accepted frame,
// in frame order, so the n-th delivery is the output of ticket n. With a
// Sink, each output goes to Sink::OnOutput; without one, it is kept until
// Collect() takes it or Discard() drops it. Drain() waits until every
// accepted frame has been delivered (with a sink: until OnOutput has
// returned for each).
//
// Failures end the pipeline for good: every waiting and later call returns
// the first one.
//   Start()             NotFound when the graph resource cannot be read,
//                       FailedPrecondition when the graph does not start;
//                       the message names the graph resource and holds the
//                       segmenter's own report ("Failed to load graph
//                       config: ..." or "Failed to start graph: ...").
//   Aborted             the run ended by itself (a stage that fails puts the
//                       graph into its error state, which ends the run), or
//                       the graph refused a frame; the message is the kit's
//                       error alone, for the caller to put in its words.
//   DeadlineExceeded    frames were in flight and none was delivered for the
//                       timeout: "the pipeline delivered nothing for ...",
//                       followed by kOneOutputRule, what such a graph most
//                       likely got wrong.
//   Cancelled           "interrupted": the interrupt flag was set.
//   FailedPrecondition  "the segmenter is closed": Close() has begun.
// Every failure but Close() is told to Sink::OnFailure once, before any call
// returns it.
//
// Hold() makes waiting calls, and later ones until Resume(), return
// Cancelled without ending the pipeline: frames in flight are still
// delivered (a flushing seek).
//
// Threads. Every method may be called from any thread; Submit() calls take
// turns. OnOutput runs on the graph's worker threads, one call at a time, in
// ticket order. OnFailure runs on the watcher's thread for the run's end,
// and otherwise inside the waiting call that found the failure. The sink is
// called with no lock of the pipeline held; OnFailure may Close (or destroy)
// the pipeline when it runs on the watcher's thread, OnOutput never.
//
// Ownership. The caller owns the pipeline, and the sink must outlive it.
// Submit() takes its own reference to the frame; the caller may release its
// own when the call returns. Close() (also run by the destructor) tears the
// segmenter down: the run is cancelled, frames in flight are not delivered,
// and the call waits for the run's end. After a timeout the graph may be
// stuck in a stage: the teardown then gets 2 seconds, and a graph still
// running after that is left to the process (Close returns false; the
// process should end soon).
#ifndef VELMORA_SEGMENTER_VELMORA_PIPELINE_H_
#define VELMORA_SEGMENTER_VELMORA_PIPELINE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer.h"
#include "platform/ns_bundle.h"

class Velmora;

class VelmoraPipeline {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    // The output of frame `ticket`; the buffer is valid for the call
    // (retain it to keep it).
    virtual void OnOutput(std::int64_t ticket, CVPixelBufferRef output) = 0;
    // The pipeline has failed with `status` (see above).
    virtual void OnFailure(const absl::Status& status) = 0;
  };

  // The rule a graph that stops delivering most likely broke, for the
  // messages of every front end.
  static constexpr char kOneOutputRule[] =
      "a graph resource must put exactly one frame on \"output_video\" for "
      "every frame it is given on \"input_video\"; one that skips frames, "
      "or puts anything but frames on \"output_video\", stalls";

  struct Options {
    // The bundle whose "velmora_gpu.binarypb" the segmenter runs; null for
    // the library's own bundle.
    std::shared_ptr<NSBundle> graph_bundle;
    // The graph resource as the user knows it, for messages; empty: its
    // path.
    std::string graph_name;
    // How long frames in flight may go without a delivery before the
    // pipeline is taken to have stopped delivering; 0: for ever.
    double timeout_seconds = 30;
    // Looked at while a call waits: once set (from a signal handler, say),
    // the pipeline fails with Cancelled "interrupted".
    const std::atomic<bool>* interrupted = nullptr;
  };

  // Creates and starts the segmenter. `sink` (optional) takes every output
  // and is told of failures.
  static absl::StatusOr<std::unique_ptr<VelmoraPipeline>> Start(
      const Options& options, Sink* sink = nullptr);

  ~VelmoraPipeline();
  VelmoraPipeline(const VelmoraPipeline&) = delete;
  VelmoraPipeline& operator=(const VelmoraPipeline&) = delete;

  // Offers `frame` (32-bit BGRA) once fewer than 2 frames are in flight and
  // returns its ticket.
  absl::StatusOr<std::int64_t> Submit(CVPixelBufferRef frame);
  // As Submit, but Unavailable at once, the frame not taken, when no slot
  // is free (or another Submit is under way).
  absl::StatusOr<std::int64_t> TrySubmit(CVPixelBufferRef frame);

  // Waits until every frame accepted so far has been delivered: OK, or the
  // pipeline's failure.
  absl::Status Drain();

  // Without a sink: waits for the output of `ticket` and hands it over. A
  // ticket is collected once; an unknown, discarded or collected ticket is
  // InvalidArgument.
  absl::StatusOr<PixelBufferRef> Collect(std::int64_t ticket);

  // Without a sink: the output of `ticket` is not wanted; it is dropped when
  // it comes (or now, if it is here). Unknown tickets are ignored.
  void Discard(std::int64_t ticket);

  void Hold();
  void Resume();

  // Idempotent; later calls fail with FailedPrecondition. Must not run
  // inside OnOutput. False when a stuck graph was left to the process.
  bool Close();

  std::int64_t submitted() const;
  std::int64_t delivered() const;

 private:
  struct State;
  VelmoraPipeline(std::shared_ptr<State> state,
                  std::shared_ptr<Velmora> segmenter);
  absl::StatusOr<std::int64_t> SubmitLocked(CVPixelBufferRef frame, bool wait);

  const std::shared_ptr<State> state_;
  // Orders tickets with the frames handed to the segmenter.
  std::mutex submit_mutex_;
  std::mutex close_mutex_;
  std::shared_ptr<Velmora> segmenter_;
  std::thread watcher_;
  bool torn_down_ = true;
};

#endif  // VELMORA_SEGMENTER_VELMORA_PIPELINE_H_
