/*
 * Moves each video buffer through a segmentation pipeline and pushes the result out of a source
 * pad. Prepare resets the state for a stream, Configure starts the session and settles the output
 * format, Chain queues each input and submits its pixel buffer, and OnOutput pairs a delivery with
 * the front of that queue and pushes it. The streaming thread and the delivering threads meet in
 * in_flight_, pushing_ and the flags under mutex_, with changed_ waking the waits. Prepare must
 * come before Configure, and Configure before Chain, which answers not-negotiated without a
 * session.
 */
#include "gstreamer/segment_flow.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "frontend/model_checks.h"
#include "platform/ns_bundle.h"
#include "segmenter/velmora.h"

namespace velmora::gst {

SegmentFlow::SegmentFlow(GstElement* element, GstPad* srcpad)
    : element_(element), srcpad_(srcpad) {
  gst_video_info_init(&in_info_);
}

// Stop may already have run; a second call finds no session and an empty queue.
SegmentFlow::~SegmentFlow() { Stop(); }

// The state is reset before the checks, because Fail stays silent while reported_ is still set
// from an earlier stream.
bool SegmentFlow::Prepare(const ElementSettings& given) {
  ElementSettings settings = given;
  std::error_code error;
  // Paths as the user gave them, made absolute against the current folder
  // now, whatever the folder is when the graph opens them.
  for (std::string* path : {&settings.bundle, &settings.background}) {
    if (path->empty()) continue;
    // From /home/a, "x/../m" becomes "/home/a/m". The error-code form does not throw, and on
    // failure the path stays as given.
    const std::filesystem::path absolute =
        std::filesystem::absolute(*path, error);
    if (!error) *path = absolute.lexically_normal().string();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_ = settings;
    // Stop leaves this flag set, and Chain would answer GST_FLOW_FLUSHING until it is cleared.
    flushing_ = false;
    failed_ = false;
    reported_ = false;
    downstream_ = GST_FLOW_OK;
    ++epoch_;
    longest_in_flight_ = 0;
    frame_duration_ = GST_CLOCK_TIME_NONE;
    last_progress_ = Clock::now();
  }
  if (!settings.bundle.empty() &&
      NSBundle::bundleWithPath(settings.bundle) == nullptr) {
    Fail(absl::StrCat("bundle ", settings.bundle, ": no such folder"),
         "the bundle property names the folder of the model files");
    return false;
  }
  if (settings.view == frontend::View::kReplace) {
    if (settings.background.empty()) {
      Fail("the replace view needs a background picture",
           "set the background property to a picture file");
      return false;
    }
    // A FIFO or a device is refused here, before the graph would open it.
    if (absl::Status background =
            frontend::CheckBackground(settings.background);
        !background.ok()) {
      Fail(std::string(background.message()),
           "the background property names the replace view's picture or "
           "video");
      return false;
    }
  }
  return true;
}

// No FlushStop need follow: flushing_ then stays set until the next Prepare.
void SegmentFlow::Unblock() { FlushStart(); }

void SegmentFlow::Stop() {
  Unblock();
  {
    // Cleared before the session goes, so that a FlushStart on another thread cannot call Hold on
    // a destroyed pipeline.
    std::lock_guard<std::mutex> lock(mutex_);
    pipeline_ = nullptr;
  }
  // Teardown waits for the run's end; deliveries meanwhile are dropped.
  session_.reset();
  std::deque<InFlight> leftovers;
  std::shared_ptr<OutputFormat> output;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    leftovers.swap(in_flight_);
    output = std::move(output_);
  }
  // Frames submitted but not delivered still own their input. They are released outside the lock,
  // since dropping a last reference runs the buffer's own release code.
  for (InFlight& frame : leftovers) gst_buffer_unref(frame.input);
}

void SegmentFlow::Fail(const std::string& message, const std::string& debug) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first caller claims the report. A second one returns at once, perhaps while the first is
    // still posting, so failed_ may still be false when Fail returns.
    if (reported_) return;
    reported_ = true;
  }
  // Posted before anything waiting is let go, so that this error, and not
  // the one upstream posts for the failed flow, is the pipeline's first.
  GST_ELEMENT_ERROR(element_, LIBRARY, FAILED, ("%s", message.c_str()),
                    ("%s", debug.c_str()));
  std::lock_guard<std::mutex> lock(mutex_);
  failed_ = true;
  changed_.notify_all();
}

// A flush hides a failure, and both hide the result of an earlier push.
GstFlowReturn SegmentFlow::BlockedFlow() const {
  if (flushing_) return GST_FLOW_FLUSHING;
  if (failed_) return GST_FLOW_ERROR;
  return downstream_;
}

template <class Ready>
void SegmentFlow::WaitWatched(std::unique_lock<std::mutex>& lock, Ready ready) {
  // The wait does not say why it ended, so callers look at the flags again. The loop also absorbs
  // spurious wakeups.
  for (;;) {
    if (ready() || flushing_ || failed_) return;
    const double seconds = settings_.timeout_seconds;
    // A push under way, or an error being posted, ends with a notify.
    if (!(seconds > 0) || in_flight_.empty() || pushing_ > 0 || reported_) {
      changed_.wait(lock);
      continue;
    }
    // Worked out anew on each turn: with a 30 s timeout and progress at 10 s the deadline is 40 s,
    // and a delivery at 25 s moves it to 55 s.
    const Clock::time_point deadline =
        last_progress_ + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(seconds));
    if (Clock::now() < deadline) {
      changed_.wait_until(lock, deadline);
      continue;
    }
    const std::size_t stalled = in_flight_.size();
    // Fail takes the same non-recursive mutex, so it must be free here. On the next turn failed_
    // ends the loop, or, if another thread is still posting, reported_ makes it wait for the
    // notify.
    lock.unlock();
    FailStalled(stalled);
    lock.lock();
  }
}

bool SegmentFlow::Configure(GstCaps* in_caps, GstCaps* out_caps) {
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, in_caps) ||
      GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_BGRA) {
    return false;
  }
  // Frames of the old caps must leave before the new caps event and before output_ is replaced.
  if (!Drain()) return false;
  ElementSettings settings;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    settings = settings_;
  }
  const frontend::Model model =
      settings.model == ModelChoice::kSquare ? frontend::Model::kSquare
      : settings.model == ModelChoice::kLandscape
          ? frontend::Model::kLandscape
          : frontend::ModelForFrame(GST_VIDEO_INFO_WIDTH(&info),
                                    GST_VIDEO_INFO_HEIGHT(&info));
  // Only the model is compared, as the other settings change through Prepare alone. New caps that
  // need the same model keep the running session.
  if (session_ == nullptr || session_->config().model != model) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pipeline_ = nullptr;
    }
    // Done without the lock: ending the session waits for sink calls under way, and those take
    // mutex_.
    session_.reset();
    SessionConfig config;
    config.view = settings.view;
    config.model = model;
    config.quality = settings.quality;
    config.controls = settings.controls;
    config.bundle_folder = settings.bundle;
    config.background = settings.background;
    config.timeout_seconds = settings.timeout_seconds;
    absl::StatusOr<std::unique_ptr<SegmentSession>> session =
        SegmentSession::Start(config, this);
    if (!session.ok()) {
      Fail(std::string(session.status().message()),
           "the segmenter could not be created and started");
      return false;
    }
    session_ = *std::move(session);
    std::lock_guard<std::mutex> lock(mutex_);
    pipeline_ = &session_->pipeline();
    // A flush that began while pipeline_ was null had nothing to hold. Publishing the pointer and
    // reading the flag under one lock leaves no gap between the two.
    if (flushing_) pipeline_->Hold();
  }
  in_info_ = info;
  if (!gst_pad_push_event(srcpad_, gst_event_new_caps(out_caps))) return false;
  absl::StatusOr<std::shared_ptr<OutputFormat>> output = NegotiateOutput(
      srcpad_, out_caps, settings.view == frontend::View::kMask);
  if (!output.ok()) {
    Fail(std::string(output.status().message()),
         "the output buffers cannot be allocated");
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  output_ = *std::move(output);
  // In nanoseconds, rounded down: 30/1 gives 33333333. A rate of 0/1 means a variable rate and
  // leaves the duration unknown.
  frame_duration_ =
      GST_VIDEO_INFO_FPS_N(&info) > 0
          ? gst_util_uint64_scale_int(GST_SECOND, GST_VIDEO_INFO_FPS_D(&info),
                                      GST_VIDEO_INFO_FPS_N(&info))
          : GST_CLOCK_TIME_NONE;
  return true;
}

// Owns `buffer` on every path: it is released here on refusal, or passes to in_flight_ and from
// there to OnOutput or Stop.
GstFlowReturn SegmentFlow::Chain(GstBuffer* buffer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    GstFlowReturn blocked = BlockedFlow();
    if (blocked == GST_FLOW_OK && session_ == nullptr) {
      blocked = GST_FLOW_NOT_NEGOTIATED;
    }
    // Reported once and then forgotten, so that a later buffer tries again in case the pad has
    // been linked since.
    if (blocked == GST_FLOW_NOT_LINKED) downstream_ = GST_FLOW_OK;
    if (blocked != GST_FLOW_OK) {
      gst_buffer_unref(buffer);
      return blocked;
    }
  }
  absl::StatusOr<PixelBufferRef> wrapped = WrapInputFrame(buffer, in_info_);
  if (!wrapped.ok()) {
    gst_buffer_unref(buffer);
    Fail(std::string(wrapped.status().message()),
         "the input buffer does not hold the frame its caps describe");
    return GST_FLOW_ERROR;
  }
  PixelBufferRef held = *std::move(wrapped);
  // Keeps its value when `held` is moved, and so identifies the queue entry in the searches below.
  CVPixelBufferRef frame = held.get();
  absl::StatusOr<std::int64_t> ticket = absl::UnavailableError("no free slot");
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A free slot, as the pipeline counts them: its deliveries are counted
      // before OnOutput takes them off in_flight_.
      WaitWatched(lock, [this] {
        return in_flight_.size() < Velmora::kMaxFramesInFlight;
      });
      // The wait may have ended with a flush or a failure, and a push may have set downstream_
      // meanwhile.
      if (const GstFlowReturn blocked = BlockedFlow(); blocked != GST_FLOW_OK) {
        if (blocked == GST_FLOW_NOT_LINKED) downstream_ = GST_FLOW_OK;
        lock.unlock();
        // The pixel buffer lies over the input's memory, so it goes first.
        held.reset();
        gst_buffer_unref(buffer);
        return blocked;
      }
      // Noted before the pipeline may deliver it.
      if (in_flight_.empty()) last_progress_ = Clock::now();
      in_flight_.push_back({buffer, std::move(held), epoch_, Clock::now()});
    }
    ticket = session_->pipeline().TrySubmit(frame);
    if (!absl::IsUnavailable(ticket.status())) break;
    // No slot yet as the pipeline counts them (a delivery between its count
    // and OnOutput): take the frame back and wait a moment.
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = std::find_if(in_flight_.begin(), in_flight_.end(),
                           [frame](const InFlight& entry) {
                             return entry.wrapped.get() == frame;
                           });
    if (it == in_flight_.end()) break;  // cannot happen: not delivered
    held = std::move(it->wrapped);
    in_flight_.erase(it);
    // Bounded, because OnOutput's notify may already have passed and the pipeline's own count
    // changes without one.
    changed_.wait_for(lock, std::chrono::milliseconds(2));
  }
  if (ticket.ok()) return GST_FLOW_OK;

  // Not taken: held by a flush, or the pipeline failed (and OnFailure has
  // posted why).
  InFlight refused{nullptr, {}, 0, {}};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(in_flight_.begin(), in_flight_.end(),
                           [frame](const InFlight& entry) {
                             return entry.wrapped.get() == frame;
                           });
    // If OnOutput has already taken the entry, refused.input stays null and the buffer is not
    // released twice.
    if (it != in_flight_.end()) {
      refused = std::move(*it);
      in_flight_.erase(it);
    }
    changed_.notify_all();
  }
  refused.wrapped.reset();
  if (refused.input != nullptr) gst_buffer_unref(refused.input);
  std::lock_guard<std::mutex> lock(mutex_);
  // Without a flush a refusal means failure, even if failed_ is not set yet because the error is
  // still being posted.
  return flushing_ && !failed_ ? GST_FLOW_FLUSHING : GST_FLOW_ERROR;
}

bool SegmentFlow::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  // OnOutput takes a frame off the queue before pushing it, so an empty queue alone would let an
  // event overtake the last buffer.
  WaitWatched(lock, [this] { return in_flight_.empty() && pushing_ == 0; });
  return !flushing_ && !failed_;
}

void SegmentFlow::FailStalled(std::size_t in_flight) {
  double seconds;
  VelmoraPipeline* pipeline;
  {
    // The copied pointer stays valid after unlocking: this runs on the streaming thread, and the
    // session is replaced only there or in Stop.
    std::lock_guard<std::mutex> lock(mutex_);
    seconds = settings_.timeout_seconds;
    pipeline = pipeline_;
  }
  // Comes before the pipeline's Drain, so that a failure this one raises through OnFailure is
  // dropped as a second report.
  Fail(absl::StrCat("the segmenter delivered nothing for ", seconds, " s with ",
                    in_flight, " frame(s) in flight; it stopped delivering: ",
                    VelmoraPipeline::kOneOutputRule),
       "raise the timeout property if the graph is only slow");
  // The pipeline's own watch, over the same timeout, finds the stall at
  // once and so bounds the teardown of a graph stuck in a stage.
  if (pipeline != nullptr) (void)pipeline->Drain();
}

void SegmentFlow::FlushStart() {
  std::lock_guard<std::mutex> lock(mutex_);
  flushing_ = true;
  if (pipeline_ != nullptr) pipeline_->Hold();
  changed_.notify_all();
}

void SegmentFlow::FlushStop() {
  std::unique_lock<std::mutex> lock(mutex_);
  // This wait has no timeout: the push must be able to return, as it does once downstream is
  // flushing too.
  changed_.wait(lock, [this] { return pushing_ == 0; });
  // Frames queued under epoch 4, say, no longer match 5. OnOutput drops them, but they fill their
  // slots until then.
  ++epoch_;
  flushing_ = false;
  downstream_ = GST_FLOW_OK;
  // A flush is not a stall: the watch starts again from its end.
  last_progress_ = Clock::now();
  if (pipeline_ != nullptr) pipeline_->Resume();
  changed_.notify_all();
}

GstClockTime SegmentFlow::Latency() {
  std::lock_guard<std::mutex> lock(mutex_);
  // At 25 frames per second each slot adds 40 ms.
  if (GST_CLOCK_TIME_IS_VALID(frame_duration_)) {
    return frame_duration_ * Velmora::kMaxFramesInFlight;
  }
  return longest_in_flight_;
}

// The ticket is unused: pairing relies on one delivery per frame, in the order of submission.
void SegmentFlow::OnOutput(std::int64_t /*ticket*/, CVPixelBufferRef output) {
  InFlight frame{nullptr, {}, 0, {}};
  std::shared_ptr<OutputFormat> format;
  bool push = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (in_flight_.empty()) return;
    frame = std::move(in_flight_.front());
    in_flight_.pop_front();
    last_progress_ = Clock::now();
    const GstClockTime spent = static_cast<GstClockTime>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() -
                                                             frame.submitted)
            .count());
    longest_in_flight_ = std::max(longest_in_flight_, spent);
    push = !flushing_ && !failed_ && frame.epoch == epoch_ && output_;
    if (push) {
      // Counted in the same locked step that empties the queue, so Drain cannot see the frame in
      // neither place. The copied format stays alive if output_ is replaced.
      ++pushing_;
      format = output_;
    }
    changed_.notify_all();
  }
  if (!push) {
    gst_buffer_unref(frame.input);
    return;
  }

  GstBuffer* out = nullptr;
  std::string failure;
  // The input can go out as it is only if no mask is wanted and downstream either reads video meta
  // or has none to miss, since ignored meta would mean a misread layout.
  if (output == frame.wrapped.get() && !format->mask &&
      (format->video_meta ||
       gst_buffer_get_video_meta(frame.input) == nullptr)) {
    // The graph handed the frame itself back.
    out = frame.input;
    frame.input = nullptr;
  } else {
    // An unavailable buffer drops this frame quietly; other errors fail the stream.
    absl::StatusOr<GstBuffer*> made = MakeOutputBuffer(output, *format);
    if (made.ok()) {
      out = *made;
      gst_buffer_copy_into(
          out, frame.input,
          static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS |
                                          GST_BUFFER_COPY_TIMESTAMPS),
          0, static_cast<gsize>(-1));
    } else if (!absl::IsUnavailable(made.status())) {
      failure = std::string(made.status().message());
    }
  }
  frame.wrapped.reset();
  if (frame.input != nullptr) gst_buffer_unref(frame.input);

  // The push takes ownership of `out` whatever it returns. It may block for as long as downstream
  // is paused, so the lock is not held.
  const GstFlowReturn flow =
      out != nullptr ? gst_pad_push(srcpad_, out) : GST_FLOW_OK;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --pushing_;
    last_progress_ = Clock::now();
    // The first bad result is kept for Chain to return with a later buffer. Results from a flush
    // or an older epoch are ignored, or they would stop the stream after a seek.
    if (flow != GST_FLOW_OK && !flushing_ && frame.epoch == epoch_ &&
        downstream_ == GST_FLOW_OK) {
      downstream_ = flow;
    }
    changed_.notify_all();
  }
  if (!failure.empty()) {
    Fail(failure, "a frame delivered by the segmenter cannot be pushed");
  }
}

void SegmentFlow::OnFailure(const absl::Status& status) {
  Fail(std::string(status.message()),
       "the segmentation graph failed while running");
}

}  // namespace velmora::gst
