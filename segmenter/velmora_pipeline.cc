#include "segmenter/velmora_pipeline.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <utility>

#include "absl/strings/str_cat.h"
#include "kit/framework/kit_graph.h"
#include "platform/ns_error.h"
#include "segmenter/velmora.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks at the interrupt flag.
constexpr auto kPoll = std::chrono::milliseconds(100);
// How long a refused frame waits for the watcher's report of the run's end
// before the refusal itself is the failure.
constexpr auto kRefusalReportWait = std::chrono::seconds(5);
// How long closing waits for a graph that stopped delivering to end.
constexpr auto kStuckTeardownWait = std::chrono::seconds(2);

}  // namespace

// Everything the callers, the deliveries and the watcher share. Held by
// shared_ptr: a watcher left waiting on an abandoned graph keeps it alive.
struct VelmoraPipeline::State : public VelmoraDelegate {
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
  // Deliveries whose sink call (if any) has returned.
  std::int64_t completed = 0;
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
    if (to == nullptr) ++completed;
    changed.notify_all();
    lock.unlock();
    if (to == nullptr) return;
    to->OnOutput(ticket, pixelBuffer);
    lock.lock();
    ++completed;
    changed.notify_all();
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

  // With `lock` held: OK when `ready()` now, the failure when there is one,
  // and Unavailable otherwise.
  template <class Ready>
  absl::Status CheckNow(std::unique_lock<std::mutex>& lock, Ready ready) {
    if (!failure.ok()) return failure;
    if (held) return absl::CancelledError("the pipeline is held");
    if (!reporting && interrupted != nullptr && interrupted->load()) {
      Fail(lock, absl::CancelledError("interrupted"));
      return failure.ok() ? absl::CancelledError("interrupted") : failure;
    }
    if (!reporting && ready()) return absl::OkStatus();
    return absl::UnavailableError(absl::StrCat(
        "no free slot: ", submitted - delivered, " frames are in flight"));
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
                         " frame(s) in flight; it stopped delivering: ",
                         kOneOutputRule)));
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

absl::StatusOr<std::unique_ptr<VelmoraPipeline>> VelmoraPipeline::Start(
    const Options& options, Sink* sink) {
  auto state = std::make_shared<State>(options, sink);
  std::shared_ptr<NSBundle> bundle = options.graph_bundle != nullptr
                                         ? options.graph_bundle
                                         : NSBundle::bundleForClass<Velmora>();
  std::string name = options.graph_name;
  if (name.empty()) {
    name = bundle == nullptr ? std::string(Velmora::kGraphResourceName)
                             : absl::StrCat(bundle->resourcePath(), "/",
                                            Velmora::kGraphResourceName, ".",
                                            Velmora::kGraphResourceExtension);
  }
  absl::StatusOr<std::shared_ptr<Velmora>> segmenter =
      Velmora::initWithBundle(bundle);
  if (!segmenter.ok()) {
    return absl::NotFoundError(
        absl::StrCat("the graph resource ", name,
                     " cannot be read: ", segmenter.status().message()));
  }
  (*segmenter)->setDelegate(std::weak_ptr<VelmoraDelegate>(state));
  absl::Status started = (*segmenter)->start();
  if (!started.ok()) {
    return absl::FailedPreconditionError(absl::StrCat(
        "the graph resource ", name, " did not start: ", started.message()));
  }
  return std::unique_ptr<VelmoraPipeline>(
      new VelmoraPipeline(std::move(state), *std::move(segmenter)));
}

VelmoraPipeline::VelmoraPipeline(std::shared_ptr<State> state,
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

VelmoraPipeline::~VelmoraPipeline() { Close(); }

absl::StatusOr<std::int64_t> VelmoraPipeline::Submit(CVPixelBufferRef frame) {
  std::lock_guard<std::mutex> submitting(submit_mutex_);
  return SubmitLocked(frame, /*wait=*/true);
}

absl::StatusOr<std::int64_t> VelmoraPipeline::TrySubmit(
    CVPixelBufferRef frame) {
  std::unique_lock<std::mutex> submitting(submit_mutex_, std::try_to_lock);
  if (!submitting.owns_lock()) {
    return absl::UnavailableError("another submission is under way");
  }
  return SubmitLocked(frame, /*wait=*/false);
}

absl::StatusOr<std::int64_t> VelmoraPipeline::SubmitLocked(
    CVPixelBufferRef frame, bool wait) {
  State& state = *state_;
  std::int64_t ticket;
  {
    std::unique_lock<std::mutex> lock(state.mutex);
    auto free_slot = [&] {
      return state.submitted - state.delivered < Velmora::kMaxFramesInFlight;
    };
    absl::Status ready =
        wait ? state.WaitFor(lock, free_slot) : state.CheckNow(lock, free_slot);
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

absl::Status VelmoraPipeline::Drain() {
  State& state = *state_;
  std::unique_lock<std::mutex> lock(state.mutex);
  return state.WaitFor(lock,
                       [&] { return state.completed == state.submitted; });
}

absl::StatusOr<PixelBufferRef> VelmoraPipeline::Collect(std::int64_t ticket) {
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

void VelmoraPipeline::Discard(std::int64_t ticket) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->awaited.erase(ticket);
  state_->outputs.erase(ticket);
}

void VelmoraPipeline::Hold() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->held = true;
  state_->changed.notify_all();
}

void VelmoraPipeline::Resume() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->held = false;
}

bool VelmoraPipeline::Close() {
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

std::int64_t VelmoraPipeline::submitted() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->submitted;
}

std::int64_t VelmoraPipeline::delivered() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->delivered;
}
