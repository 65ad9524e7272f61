#include "tools/velmora/frame_pipeline.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "kit/framework/kit_graph.h"
#include "platform/ns_error.h"
#include "platform/ns_log.h"
#include "segmenter/velmora.h"

namespace velmora::cli {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks at the interrupt flag.
constexpr auto kPoll = std::chrono::milliseconds(100);
// How long a refused frame waits for the watcher's report of the run's end
// before the refusal itself is the failure.
constexpr auto kRefusalReportWait = std::chrono::seconds(5);
// How long closing waits for a graph that stopped delivering to end.
constexpr auto kStuckTeardownWait = std::chrono::seconds(2);

// The segmenter over the bundle of the pipeline being created:
// Velmora::init() asks the class for its bundle, on the creating thread, and
// the class answers with the bundle set there for the creation under way.
class PipelineSegmenter : public Velmora {
 public:
  explicit PipelineSegmenter(InitKey key) : Velmora(key) {}

  static std::shared_ptr<NSBundle> classBundle() { return Creating(); }

  static std::shared_ptr<PipelineSegmenter> Create(
      std::shared_ptr<NSBundle> bundle) {
    Creating() = std::move(bundle);
    std::shared_ptr<PipelineSegmenter> segmenter =
        Velmora::init<PipelineSegmenter>();
    Creating().reset();
    return segmenter;
  }

  // Creations and starts take turns, so that the log lines captured during
  // one are its own.
  static std::mutex& CreationMutex() {
    static std::mutex mutex;
    return mutex;
  }

 private:
  static std::shared_ptr<NSBundle>& Creating() {
    thread_local std::shared_ptr<NSBundle> bundle;
    return bundle;
  }
};

// The segmenter's own log line among those captured, or empty.
std::string SegmenterLogLine(const ScopedLogCapture& capture) {
  for (const std::string& message : capture.messages()) {
    if (absl::StartsWith(message, "Failed to start graph:") ||
        absl::StartsWith(message, "Failed to load graph config:")) {
      return message;
    }
  }
  return std::string();
}

}  // namespace

// Everything the callers, the deliveries and the watcher share. Held by
// shared_ptr: a watcher left waiting on an abandoned graph keeps it alive.
struct FramePipeline::State : public VelmoraDelegate {
  State(const Options& options, Sink* sink)
      : timeout(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(options.timeout_seconds))),
        timeout_seconds(options.timeout_seconds),
        interrupted(options.interrupted),
        sink(sink) {}

  const Clock::duration timeout;
  const double timeout_seconds;
  const std::atomic<bool>* const interrupted;

  std::mutex mutex;
  std::condition_variable changed;
  Sink* sink;  // null without one, and from Close() on
  std::int64_t submitted = 0;
  std::int64_t delivered = 0;
  // Without a sink: tickets neither collected nor discarded, and those of
  // their outputs that have come.
  std::set<std::int64_t> awaited;
  std::map<std::int64_t, PixelBufferRef> outputs;
  // The last delivery, or the submission that ended an idle spell.
  Clock::time_point last_progress = Clock::now();
  absl::Status failure;
  bool reporting = false;  // a failure is being told to the sink
  bool held = false;
  bool closing = false;
  // The graph stopped delivering and may be stuck in a stage.
  bool stuck = false;

  void velmoraDidOutputPixelBuffer(Velmora* /*velmora*/,
                                   CVPixelBufferRef pixelBuffer) override {
    std::unique_lock<std::mutex> lock(mutex);
    const std::int64_t ticket = delivered++;
    last_progress = Clock::now();
    Sink* to = sink;
    if (to == nullptr && awaited.count(ticket) != 0) {
      outputs[ticket] = PixelBufferRef::Retaining(pixelBuffer);
    }
    changed.notify_all();
    lock.unlock();
    if (to != nullptr) to->OnOutput(ticket, pixelBuffer);
  }

  // With `lock` held: `status` becomes the failure unless there is one. The
  // sink hears of it first, with the lock let go meanwhile.
  void Fail(std::unique_lock<std::mutex>& lock, absl::Status status) {
    if (!failure.ok() || reporting) return;
    if (Sink* to = sink) {
      reporting = true;
      lock.unlock();
      to->OnFailure(status);
      lock.lock();
      reporting = false;
    }
    if (failure.ok()) failure = std::move(status);
    changed.notify_all();
  }

  // Waits, with `lock` held, until `ready()` or a failure, and finds the
  // failures no one reports: the interrupt flag, and frames in flight with
  // no delivery for the timeout.
  template <class Ready>
  absl::Status WaitFor(std::unique_lock<std::mutex>& lock, Ready ready) {
    for (;;) {
      if (!failure.ok()) return failure;
      if (held) return absl::CancelledError("the pipeline is held");
      const bool in_flight = submitted > delivered;
      if (!reporting) {
        if (ready()) return absl::OkStatus();
        if (interrupted != nullptr && interrupted->load()) {
          Fail(lock, absl::CancelledError("interrupted"));
          continue;
        }
        if (timeout > Clock::duration::zero() && in_flight &&
            Clock::now() - last_progress >= timeout) {
          stuck = true;
          Fail(lock, absl::DeadlineExceededError(absl::StrCat(
                         "the pipeline delivered nothing for ", timeout_seconds,
                         " s with ", submitted - delivered,
                         " frame(s) in flight; it stopped delivering")));
          continue;
        }
      }
      Clock::time_point until = Clock::time_point::max();
      if (timeout > Clock::duration::zero() && in_flight) {
        until = last_progress + timeout;
      }
      if (interrupted != nullptr) until = std::min(until, Clock::now() + kPoll);
      if (until == Clock::time_point::max()) {
        changed.wait(lock);
      } else {
        changed.wait_until(lock, until);
      }
    }
  }
};

absl::StatusOr<std::unique_ptr<FramePipeline>> FramePipeline::Start(
    const Options& options, Sink* sink) {
  auto state = std::make_shared<State>(options, sink);
  std::shared_ptr<PipelineSegmenter> segmenter;
  {
    std::lock_guard<std::mutex> creating(PipelineSegmenter::CreationMutex());
    ScopedLogCapture capture;
    segmenter = PipelineSegmenter::Create(options.graph_bundle);
    if (segmenter->kitGraph() == nullptr) {
      return absl::NotFoundError(
          absl::StrCat("the graph resource ", options.graph_name,
                       " cannot be read: ", SegmenterLogLine(capture)));
    }
    segmenter->setDelegate(std::weak_ptr<VelmoraDelegate>(state));
    segmenter->startGraph();
    const std::string failure = SegmenterLogLine(capture);
    if (!failure.empty()) {
      return absl::FailedPreconditionError(
          absl::StrCat("the graph resource ", options.graph_name,
                       " did not start: ", failure));
    }
  }
  return std::unique_ptr<FramePipeline>(
      new FramePipeline(std::move(state), std::move(segmenter)));
}

FramePipeline::FramePipeline(std::shared_ptr<State> state,
                             std::shared_ptr<Velmora> segmenter)
    : state_(std::move(state)), segmenter_(std::move(segmenter)) {
  std::shared_ptr<KitGraph> graph = segmenter_->kitGraph();
  watcher_ = std::thread([graph, state = state_] {
    std::shared_ptr<NSError> error;
    const bool ok = graph->waitUntilDoneWithError(&error);
    std::unique_lock<std::mutex> lock(state->mutex);
    if (state->closing) return;
    state->Fail(lock, absl::AbortedError(
                          ok || error == nullptr
                              ? std::string("the segmentation graph's run "
                                            "ended by itself")
                              : error->localizedDescription()));
  });
}

FramePipeline::~FramePipeline() { Close(); }

absl::StatusOr<std::int64_t> FramePipeline::Submit(CVPixelBufferRef frame) {
  std::lock_guard<std::mutex> submitting(submit_mutex_);
  State& state = *state_;
  std::int64_t ticket;
  {
    std::unique_lock<std::mutex> lock(state.mutex);
    absl::Status ready = state.WaitFor(lock, [&] {
      return state.submitted - state.delivered < Velmora::kMaxFramesInFlight;
    });
    if (!ready.ok()) return ready;
    ticket = state.submitted++;
    if (state.sink == nullptr) state.awaited.insert(ticket);
    if (state.submitted - state.delivered == 1) {
      state.last_progress = Clock::now();
    }
  }
  if (segmenter_->kitGraph()->sendPixelBuffer(frame, Velmora::kInputStream,
                                              KitPacketTypePixelBuffer)) {
    return ticket;
  }
  // Only a graph that is not running refuses a frame in a free slot; its
  // watcher reports why.
  std::unique_lock<std::mutex> lock(state.mutex);
  --state.submitted;
  state.awaited.erase(ticket);
  state.changed.wait_for(lock, kRefusalReportWait,
                         [&] { return !state.failure.ok() || state.held; });
  if (state.failure.ok() && !state.held) {
    state.Fail(lock, absl::AbortedError("the segmentation graph refused a "
                                        "frame: it is not running"));
  }
  // Returns the failure once it is published (another may be under report).
  return state.WaitFor(lock, [] { return false; });
}

absl::StatusOr<PixelBufferRef> FramePipeline::Collect(std::int64_t ticket) {
  State& state = *state_;
  std::unique_lock<std::mutex> lock(state.mutex);
  if (!state.failure.ok()) return state.failure;
  if (state.awaited.count(ticket) == 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("frame ", ticket, " is not awaited"));
  }
  absl::Status ready =
      state.WaitFor(lock, [&] { return state.outputs.count(ticket) != 0; });
  if (!ready.ok()) return ready;
  PixelBufferRef output = std::move(state.outputs[ticket]);
  state.outputs.erase(ticket);
  state.awaited.erase(ticket);
  return output;
}

void FramePipeline::Discard(std::int64_t ticket) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->awaited.erase(ticket);
  state_->outputs.erase(ticket);
}

void FramePipeline::Hold() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->held = true;
  state_->changed.notify_all();
}

void FramePipeline::Resume() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->held = false;
}

bool FramePipeline::Close() {
  std::lock_guard<std::mutex> closing(close_mutex_);
  if (segmenter_ == nullptr) return torn_down_;
  bool stuck;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closing = true;
    state_->sink = nullptr;
    if (state_->failure.ok()) {
      state_->failure =
          absl::FailedPreconditionError("the segmenter is closed");
    }
    state_->changed.notify_all();
    stuck = state_->stuck;
  }
  // A submission under way finishes first.
  std::lock_guard<std::mutex> submitting(submit_mutex_);
  if (stuck) {
    // Tearing down waits for a stage that may never return: the teardown
    // runs on a thread of its own, which is given a short while.
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> teardown_done = ended->get_future();
    std::thread teardown([segmenter = std::move(segmenter_), ended]() mutable {
      segmenter.reset();
      ended->set_value();
    });
    torn_down_ =
        teardown_done.wait_for(kStuckTeardownWait) == std::future_status::ready;
    if (torn_down_) {
      teardown.join();
    } else {
      teardown.detach();
    }
  } else {
    segmenter_.reset();
  }
  // Closed from the watcher's own report of the run's end, the watcher
  // cannot be joined; it ends as soon as the report returns.
  if (!torn_down_ || watcher_.get_id() == std::this_thread::get_id()) {
    watcher_.detach();
  } else {
    watcher_.join();
  }
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->outputs.clear();
  state_->awaited.clear();
  return torn_down_;
}

std::int64_t FramePipeline::submitted() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->submitted;
}

std::int64_t FramePipeline::delivered() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->delivered;
}

}  // namespace velmora::cli
