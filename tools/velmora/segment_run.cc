#include "tools/velmora/segment_run.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "kit/framework/kit_graph.h"
#include "opencv2/imgproc.hpp"
#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer.h"
#include "platform/cv_pixel_buffer_pool.h"
#include "platform/ns_error.h"
#include "platform/ns_log.h"
#include "segmenter/velmora.h"

namespace velmora::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Decoded frames waiting for a slot, and delivered frames waiting for the
// encoder: enough to ride out uneven frame times, few enough to keep memory
// small.
constexpr std::size_t kDecodeAhead = 3;
constexpr std::int64_t kEncodeBehind = 4;
// How often waiting threads look at the clock, the interrupt flag and the
// graph.
constexpr auto kPoll = std::chrono::milliseconds(100);

// The segmenter over the bundle the run names: Velmora::init() asks its
// class for its bundle, and this class answers with the bundle set for the
// run being created (runs are created one at a time).
class CommandSegmenter : public Velmora {
 public:
  explicit CommandSegmenter(InitKey key) : Velmora(key) {}

  static std::shared_ptr<NSBundle> classBundle() {
    std::lock_guard<std::mutex> lock(BundleMutex());
    return Bundle();
  }

  static std::shared_ptr<CommandSegmenter> Create(
      std::shared_ptr<NSBundle> bundle) {
    std::lock_guard<std::mutex> creating(CreateMutex());
    {
      std::lock_guard<std::mutex> lock(BundleMutex());
      Bundle() = std::move(bundle);
    }
    return Velmora::init<CommandSegmenter>();
  }

 private:
  static std::mutex& BundleMutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::mutex& CreateMutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::shared_ptr<NSBundle>& Bundle() {
    static std::shared_ptr<NSBundle> bundle;
    return bundle;
  }
};

struct DecodedFrame {
  PixelBufferRef buffer;
  std::string name;
};

struct DeliveredFrame {
  PixelBufferRef buffer;
  std::string name;
};

// Everything the threads of one run share. Held by shared_ptr: a watcher
// left waiting on an abandoned graph keeps it alive.
struct RunState : public VelmoraDelegate {
  std::mutex mutex;
  std::condition_variable changed;

  std::deque<DecodedFrame> decoded;
  bool decoding_done = false;
  std::deque<std::string> names;  // of frames offered, in order
  std::deque<DeliveredFrame> delivered_queue;
  std::int64_t submitted = 0;
  std::int64_t delivered = 0;
  std::int64_t written = 0;
  Clock::time_point last_progress = Clock::now();
  bool stop = false;       // every thread winds down
  bool finishing = false;  // the feeder is done; the graph may now end
  absl::Status failure;    // the first error

  void Fail(absl::Status status) {
    if (failure.ok()) failure = std::move(status);
    stop = true;
    changed.notify_all();
  }

  void velmoraDidOutputPixelBuffer(Velmora* /*velmora*/,
                                   CVPixelBufferRef pixelBuffer) override {
    PixelBufferRef held = PixelBufferRef::Retaining(pixelBuffer);
    std::lock_guard<std::mutex> lock(mutex);
    std::string name;
    if (!names.empty()) {
      name = std::move(names.front());
      names.pop_front();
    }
    delivered_queue.push_back({std::move(held), std::move(name)});
    ++delivered;
    last_progress = Clock::now();
    changed.notify_all();
  }
};

// Pixel buffer pools by frame size.
class FramePools {
 public:
  absl::StatusOr<PixelBufferRef> Get(int width, int height) {
    PixelBufferPoolRef& pool = pools_[{width, height}];
    if (!pool) {
      CVPixelBufferPoolRef created = nullptr;
      if (CVPixelBufferPoolCreate(width, height, kCVPixelFormatType_32BGRA,
                                  nullptr, nullptr,
                                  &created) != kCVReturnSuccess) {
        return absl::ResourceExhaustedError(
            absl::StrCat("a ", width, "x", height,
                         " frame cannot be held in a pixel buffer"));
      }
      pool = PixelBufferPoolRef::Adopting(created);
    }
    CVPixelBufferRef buffer = nullptr;
    if (CVPixelBufferPoolCreatePixelBuffer(pool.get(), &buffer) !=
        kCVReturnSuccess) {
      return absl::ResourceExhaustedError(
          absl::StrCat("no memory for a ", width, "x", height, " frame"));
    }
    return PixelBufferRef::Adopting(buffer);
  }

 private:
  std::map<std::pair<int, int>, PixelBufferPoolRef> pools_;
};

cv::Mat MatOver(CVPixelBufferRef buffer) {
  return cv::Mat(static_cast<int>(CVPixelBufferGetHeight(buffer)),
                 static_cast<int>(CVPixelBufferGetWidth(buffer)), CV_8UC4,
                 CVPixelBufferGetBaseAddress(buffer),
                 CVPixelBufferGetBytesPerRow(buffer));
}

void Decode(FrameSource& source, const RunSettings& settings, RunState& state,
            RunResult& result) {
  FramePools pools;
  for (std::int64_t index = 0;
       settings.max_frames == 0 || index < settings.max_frames; ++index) {
    cv::Mat bgr;
    std::string name;
    absl::StatusOr<bool> next = source.Next(&bgr, &name);
    if (!next.ok() || !*next) {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (!next.ok()) state.Fail(next.status());
      break;
    }
    absl::StatusOr<PixelBufferRef> buffer = pools.Get(bgr.cols, bgr.rows);
    if (!buffer.ok()) {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.Fail(buffer.status());
      break;
    }
    CVPixelBufferLockBaseAddress(buffer->get(), 0);
    cv::Mat bgra = MatOver(buffer->get());
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    CVPixelBufferUnlockBaseAddress(buffer->get(), 0);

    std::unique_lock<std::mutex> lock(state.mutex);
    if (settings.keep.count(index) != 0) result.kept_inputs[index] = bgr;
    state.changed.wait(lock, [&] {
      return state.stop || state.decoded.size() < kDecodeAhead;
    });
    if (state.stop) return;
    state.decoded.push_back({*std::move(buffer), std::move(name)});
    state.changed.notify_all();
  }
  std::lock_guard<std::mutex> lock(state.mutex);
  state.decoding_done = true;
  state.changed.notify_all();
}

void Encode(FrameSink& sink, const RunSettings& settings, RunState& state,
            RunResult& result) {
  cv::Mat bgr;
  for (;;) {
    DeliveredFrame frame;
    std::int64_t index;
    {
      std::unique_lock<std::mutex> lock(state.mutex);
      state.changed.wait(lock, [&] {
        return state.stop || !state.delivered_queue.empty() ||
               (state.finishing && state.written == state.delivered);
      });
      if (state.stop || state.delivered_queue.empty()) return;
      frame = std::move(state.delivered_queue.front());
      state.delivered_queue.pop_front();
      index = state.written;
    }
    CVPixelBufferRef buffer = frame.buffer.get();
    if (CVPixelBufferGetPixelFormatType(buffer) != kCVPixelFormatType_32BGRA) {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.Fail(absl::InvalidArgumentError(
          absl::StrCat("the graph delivered frame ", index + 1,
                       " in a pixel format other than 32-bit BGRA")));
      return;
    }
    CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    cv::cvtColor(MatOver(buffer), bgr, cv::COLOR_BGRA2BGR);
    CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    frame.buffer.reset();
    absl::Status written = sink.Write(bgr, frame.name);
    std::int64_t count;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (!written.ok()) {
        state.Fail(written);
        return;
      }
      if (settings.keep.count(index) != 0) {
        result.kept_outputs[index] = bgr.clone();
      }
      count = ++state.written;
      state.changed.notify_all();
    }
    if (settings.on_written) settings.on_written(count);
  }
}

// Waits, with `lock` held, until `ready()` or the run fails; checks the
// interrupt flag and the delivery timeout meanwhile. False when the run has
// failed.
template <class Ready>
bool WaitFor(std::unique_lock<std::mutex>& lock, RunState& state,
             const RunSettings& settings, Ready ready) {
  const auto timeout = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(settings.timeout_seconds));
  while (!state.stop && !ready()) {
    state.changed.wait_for(lock, kPoll);
    if (settings.interrupted != nullptr && settings.interrupted->load()) {
      state.Fail(absl::CancelledError("interrupted"));
    } else if (state.submitted > state.delivered &&
               Clock::now() - state.last_progress > timeout) {
      state.Fail(absl::DeadlineExceededError(absl::StrCat(
          "the pipeline delivered nothing for ", settings.timeout_seconds,
          " s with ", state.submitted - state.delivered,
          " frame(s) in flight; it stopped delivering")));
    }
  }
  return !state.stop;
}

// The segmenter's log line of a failed start, when one was logged.
std::string StartFailure(const ScopedLogCapture& capture) {
  for (const std::string& message : capture.messages()) {
    if (absl::StartsWith(message, "Failed to start graph:") ||
        absl::StartsWith(message, "Failed to load graph config:")) {
      return message;
    }
  }
  return std::string();
}

}  // namespace

absl::Status RunFrames(FrameSource& source, FrameSink& sink,
                       const RunSettings& settings, RunResult* result) {
  const Clock::time_point begin = Clock::now();
  auto state = std::make_shared<RunState>();

  std::shared_ptr<CommandSegmenter> segmenter =
      CommandSegmenter::Create(settings.graph_bundle);
  if (segmenter->kitGraph() == nullptr) {
    return absl::NotFoundError(absl::StrCat(
        "the graph resource ", settings.graph_name, " cannot be read"));
  }
  segmenter->setDelegate(std::weak_ptr<VelmoraDelegate>(state));
  {
    ScopedLogCapture capture;
    segmenter->startGraph();
    const std::string failure = StartFailure(capture);
    if (!failure.empty()) {
      return absl::FailedPreconditionError(
          absl::StrCat("the graph resource ", settings.graph_name,
                       " did not start: ", failure));
    }
  }

  std::shared_ptr<KitGraph> graph = segmenter->kitGraph();
  std::thread watcher([graph, state] {
    std::shared_ptr<NSError> error;
    const bool ok = graph->waitUntilDoneWithError(&error);
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->finishing) {
      state->Fail(absl::AbortedError(absl::StrCat(
          "the pipeline stopped while running: ",
          ok || error == nullptr ? std::string("the graph's run ended")
                                 : error->localizedDescription())));
    }
    state->changed.notify_all();
  });
  std::thread decoder([&] { Decode(source, settings, *state, *result); });
  std::thread encoder([&] { Encode(sink, settings, *state, *result); });

  {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
      if (!WaitFor(lock, *state, settings, [&] {
            return !state->decoded.empty() || state->decoding_done;
          })) {
        break;
      }
      if (state->decoded.empty()) break;
      DecodedFrame frame = std::move(state->decoded.front());
      state->decoded.pop_front();
      state->changed.notify_all();
      if (!WaitFor(lock, *state, settings, [&] {
            return state->submitted - state->delivered <
                       Velmora::kMaxFramesInFlight &&
                   state->delivered - state->written < kEncodeBehind;
          })) {
        break;
      }
      state->names.push_back(std::move(frame.name));
      ++state->submitted;
      state->last_progress = Clock::now();
      lock.unlock();
      segmenter->processVideoFrame(frame.buffer.get());
      frame.buffer.reset();
      lock.lock();
    }
    if (state->failure.ok()) {
      WaitFor(lock, *state, settings, [&] {
        return state->delivered == state->submitted &&
               state->written == state->delivered;
      });
    }
    state->finishing = true;
    if (state->failure.ok()) state->stop = true;
    state->changed.notify_all();
  }
  decoder.join();
  encoder.join();

  absl::Status failure;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    failure = state->failure;
    result->frames_in = state->submitted;
    result->frames_out = state->written;
  }
  if (failure.code() == absl::StatusCode::kDeadlineExceeded) {
    // A stage may be stuck: tearing the segmenter down would wait for it.
    result->pipeline_abandoned = true;
    watcher.detach();
    new std::shared_ptr<CommandSegmenter>(std::move(segmenter));
  } else {
    segmenter.reset();
    watcher.join();
  }
  result->seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  return failure;
}

}  // namespace velmora::cli
