#include "python/src/frame_pipeline.h"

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

namespace velmora::python {

using Clock = std::chrono::steady_clock;

// How long closing waits for a graph that stopped delivering to end.
constexpr auto kStuckTeardownWait = std::chrono::seconds(2);

// The segmenter over the bundle of the pipeline being created: init() asks
// the class for its bundle, and the class answers with the bundle set for
// the creation under way (creations take turns).
class PipelineSegmenter : public Velmora {
 public:
  explicit PipelineSegmenter(InitKey key) : Velmora(key) {}

  static std::shared_ptr<NSBundle> classBundle() {
    std::lock_guard<std::mutex> lock(BundleMutex());
    return Bundle();
  }

  // Call with CreationMutex() held.
  static std::shared_ptr<PipelineSegmenter> Create(
      std::shared_ptr<NSBundle> bundle) {
    {
      std::lock_guard<std::mutex> lock(BundleMutex());
      Bundle() = std::move(bundle);
    }
    std::shared_ptr<PipelineSegmenter> segmenter =
        Velmora::init<PipelineSegmenter>();
    std::lock_guard<std::mutex> lock(BundleMutex());
    Bundle().reset();
    return segmenter;
  }

  // Creations and starts take turns, so that the log lines captured during
  // one are its own.
  static std::mutex& CreationMutex() {
    static std::mutex mutex;
    return mutex;
  }

 private:
  static std::mutex& BundleMutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::shared_ptr<NSBundle>& Bundle() {
    static std::shared_ptr<NSBundle> bundle;
    return bundle;
  }
};

struct PipelineState : public VelmoraDelegate {
  std::mutex mutex;
  std::condition_variable changed;
  std::int64_t submitted = 0;
  std::int64_t delivered = 0;
  // Tickets submitted and neither collected nor discarded.
  std::set<std::int64_t> outstanding;
  // Outputs of outstanding tickets, waiting to be collected.
  std::map<std::int64_t, PixelBufferRef> outputs;
  Clock::time_point last_progress = Clock::now();
  Clock::duration timeout{};
  std::string graph_name;
  absl::Status failure;
  bool closing = false;
  // The graph stopped delivering and may be stuck in a stage.
  bool stuck = false;

  void Fail(absl::Status status) {
    if (failure.ok()) failure = std::move(status);
    changed.notify_all();
  }

  void velmoraDidOutputPixelBuffer(Velmora* /*velmora*/,
                                   CVPixelBufferRef pixelBuffer) override {
    PixelBufferRef held = PixelBufferRef::Retaining(pixelBuffer);
    std::lock_guard<std::mutex> lock(mutex);
    const std::int64_t ticket = delivered++;
    last_progress = Clock::now();
    if (outstanding.count(ticket) != 0) outputs[ticket] = std::move(held);
    changed.notify_all();
  }

  // Waits, with `lock` held, until `ready()` or a failure. While frames are
  // in flight and none is delivered for the timeout, the pipeline is taken
  // for stuck.
  template <class Ready>
  absl::Status WaitFor(std::unique_lock<std::mutex>& lock, Ready ready) {
    for (;;) {
      if (!failure.ok()) return failure;
      if (ready()) return absl::OkStatus();
      if (submitted > delivered && Clock::now() - last_progress >= timeout) {
        stuck = true;
        Fail(absl::DeadlineExceededError(absl::StrCat(
            "the pipeline of ", graph_name, " delivered nothing for ",
            std::chrono::duration<double>(timeout).count(), " s with ",
            submitted - delivered,
            " frame(s) in flight; it stopped delivering")));
        continue;
      }
      if (submitted > delivered) {
        changed.wait_until(lock, last_progress + timeout);
      } else {
        changed.wait(lock);
      }
    }
  }
};

namespace {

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

absl::StatusOr<std::unique_ptr<FramePipeline>> FramePipeline::Start(
    const Options& options) {
  auto state = std::make_shared<PipelineState>();
  state->graph_name = options.graph_name;
  state->timeout = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options.timeout_seconds));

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

FramePipeline::FramePipeline(std::shared_ptr<PipelineState> state,
                             std::shared_ptr<PipelineSegmenter> segmenter)
    : state_(std::move(state)), segmenter_(std::move(segmenter)) {
  std::shared_ptr<KitGraph> graph = segmenter_->kitGraph();
  watcher_ = std::thread([graph, state = state_] {
    std::shared_ptr<NSError> error;
    const bool ok = graph->waitUntilDoneWithError(&error);
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->closing) return;
    state->Fail(absl::AbortedError(absl::StrCat(
        "the pipeline of ", state->graph_name, " stopped: ",
        ok || error == nullptr ? std::string("the graph's run ended")
                               : error->localizedDescription())));
  });
}

FramePipeline::~FramePipeline() { Close(); }

absl::StatusOr<std::int64_t> FramePipeline::Submit(CVPixelBufferRef frame) {
  std::lock_guard<std::mutex> submitting(submit_mutex_);
  std::int64_t ticket;
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    absl::Status ready = state_->WaitFor(lock, [&] {
      return state_->submitted - state_->delivered <
             Velmora::kMaxFramesInFlight;
    });
    if (!ready.ok()) return ready;
    ticket = state_->submitted++;
    state_->outstanding.insert(ticket);
    if (state_->submitted - state_->delivered == 1) {
      state_->last_progress = Clock::now();
    }
  }
  segmenter_->processVideoFrame(frame);
  return ticket;
}

absl::StatusOr<PixelBufferRef> FramePipeline::Collect(std::int64_t ticket) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (!state_->failure.ok()) return state_->failure;
  if (state_->outstanding.count(ticket) == 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("frame ", ticket, " is not awaited"));
  }
  absl::Status ready =
      state_->WaitFor(lock, [&] { return state_->outputs.count(ticket) != 0; });
  if (!ready.ok()) return ready;
  PixelBufferRef output = std::move(state_->outputs[ticket]);
  state_->outputs.erase(ticket);
  state_->outstanding.erase(ticket);
  return output;
}

void FramePipeline::Discard(std::int64_t ticket) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->outstanding.erase(ticket);
  state_->outputs.erase(ticket);
}

void FramePipeline::Close() {
  std::lock_guard<std::mutex> closing(close_mutex_);
  if (segmenter_ == nullptr) return;
  bool stuck;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closing = true;
    state_->Fail(absl::FailedPreconditionError("the segmenter is closed"));
    stuck = state_->stuck;
  }
  // A submission under way finishes first.
  std::lock_guard<std::mutex> submitting(submit_mutex_);
  if (stuck) {
    // The graph may be stuck in a stage, and tearing down waits for it: the
    // teardown runs on a thread of its own, which is given a short while. A
    // graph still stuck then is left to the process.
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> teardown_done = ended->get_future();
    std::thread teardown([segmenter = std::move(segmenter_), ended]() mutable {
      segmenter.reset();
      ended->set_value();
    });
    if (teardown_done.wait_for(kStuckTeardownWait) ==
        std::future_status::ready) {
      teardown.join();
      watcher_.join();
    } else {
      teardown.detach();
      watcher_.detach();
    }
  } else {
    segmenter_.reset();
    watcher_.join();
  }
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->outputs.clear();
  state_->outstanding.clear();
}

std::int64_t FramePipeline::submitted() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->submitted;
}

std::int64_t FramePipeline::delivered() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->delivered;
}

}  // namespace velmora::python
