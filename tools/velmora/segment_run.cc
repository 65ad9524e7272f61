#include "tools/velmora/segment_run.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "absl/strings/str_cat.h"
#include "frontend/frame_pools.h"
#include "opencv2/imgproc.hpp"
#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer.h"
#include "segmenter/velmora.h"

namespace velmora::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Decoded frames waiting for a slot, and delivered frames waiting for the
// encoder: enough to ride out uneven frame times, few enough to keep memory
// small.
constexpr std::size_t kDecodeAhead = 3;
constexpr std::int64_t kEncodeBehind = 4;
// How often the feeder looks at the interrupt flag.
constexpr auto kPoll = std::chrono::milliseconds(100);

struct DecodedFrame {
  PixelBufferRef buffer;
  std::string name;
};

// What the decoder, the feeder and the encoder of one run share.
struct RunState {
  std::mutex mutex;
  std::condition_variable changed;

  std::deque<DecodedFrame> decoded;
  bool decoding_done = false;
  // The names of the frames submitted and not yet written, in order.
  std::deque<std::string> names;
  std::int64_t submitted = 0;
  std::int64_t written = 0;
  bool feeding_done = false;
  bool stop = false;     // every thread winds down
  absl::Status failure;  // the first error

  void Fail(absl::Status status) {
    if (failure.ok()) failure = std::move(status);
    stop = true;
    changed.notify_all();
  }
};

// The pipeline's failures in the command's words.
absl::Status Worded(const absl::Status& status) {
  if (status.code() != absl::StatusCode::kAborted) return status;
  return absl::AbortedError(
      absl::StrCat("the pipeline stopped while running: ", status.message()));
}

cv::Mat MatOver(CVPixelBufferRef buffer) {
  return cv::Mat(static_cast<int>(CVPixelBufferGetHeight(buffer)),
                 static_cast<int>(CVPixelBufferGetWidth(buffer)), CV_8UC4,
                 CVPixelBufferGetBaseAddress(buffer),
                 CVPixelBufferGetBytesPerRow(buffer));
}

void Decode(FrameSource& source, const RunSettings& settings, RunState& state,
            RunResult& result) {
  frontend::FramePools pools;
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

// Writes the outputs, in ticket order, as the pipeline delivers them.
void Encode(VelmoraPipeline& pipeline, FrameSink& sink,
            const RunSettings& settings, RunState& state, RunResult& result) {
  cv::Mat bgr;
  for (std::int64_t ticket = 0;; ++ticket) {
    std::string name;
    {
      std::unique_lock<std::mutex> lock(state.mutex);
      state.changed.wait(lock, [&] {
        return state.stop || ticket < state.submitted || state.feeding_done;
      });
      if (state.stop || ticket >= state.submitted) return;
      name = std::move(state.names.front());
      state.names.pop_front();
    }
    absl::StatusOr<PixelBufferRef> output = pipeline.Collect(ticket);
    if (!output.ok()) {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.Fail(Worded(output.status()));
      return;
    }
    CVPixelBufferRef buffer = output->get();
    if (CVPixelBufferGetPixelFormatType(buffer) != kCVPixelFormatType_32BGRA) {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.Fail(absl::InvalidArgumentError(
          absl::StrCat("the graph delivered frame ", ticket + 1,
                       " in a pixel format other than 32-bit BGRA")));
      return;
    }
    CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    cv::cvtColor(MatOver(buffer), bgr, cv::COLOR_BGRA2BGR);
    CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    output->reset();
    absl::Status written = sink.Write(bgr, name);
    std::int64_t count;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (!written.ok()) {
        state.Fail(written);
        return;
      }
      if (settings.keep.count(ticket) != 0) {
        result.kept_outputs[ticket] = bgr.clone();
      }
      count = ++state.written;
      state.changed.notify_all();
    }
    if (settings.on_written) settings.on_written(count);
  }
}

// Waits, with `lock` held, until `ready()` or the run fails; checks the
// interrupt flag meanwhile. False when the run has failed.
template <class Ready>
bool WaitFor(std::unique_lock<std::mutex>& lock, RunState& state,
             const RunSettings& settings, Ready ready) {
  while (!state.stop && !ready()) {
    state.changed.wait_for(lock, kPoll);
    const std::atomic<bool>* interrupted = settings.pipeline.interrupted;
    if (interrupted != nullptr && interrupted->load()) {
      state.Fail(absl::CancelledError("interrupted"));
    }
  }
  return !state.stop;
}

// Hands the decoded frames to the pipeline, keeping the encoder's backlog
// short: outputs wait in the pipeline until the encoder collects them.
void Feed(VelmoraPipeline& pipeline, const RunSettings& settings,
          RunState& state) {
  std::unique_lock<std::mutex> lock(state.mutex);
  for (;;) {
    if (!WaitFor(lock, state, settings, [&] {
          return !state.decoded.empty() || state.decoding_done;
        })) {
      break;
    }
    if (state.decoded.empty()) break;
    DecodedFrame frame = std::move(state.decoded.front());
    state.decoded.pop_front();
    state.changed.notify_all();
    if (!WaitFor(lock, state, settings, [&] {
          return state.submitted - state.written <
                 Velmora::kMaxFramesInFlight + kEncodeBehind;
        })) {
      break;
    }
    lock.unlock();
    absl::StatusOr<std::int64_t> ticket = pipeline.Submit(frame.buffer.get());
    frame.buffer.reset();
    lock.lock();
    if (!ticket.ok()) {
      state.Fail(Worded(ticket.status()));
      break;
    }
    state.names.push_back(std::move(frame.name));
    ++state.submitted;
    state.changed.notify_all();
  }
  state.feeding_done = true;
  state.changed.notify_all();
}

}  // namespace

absl::Status RunFrames(FrameSource& source, FrameSink& sink,
                       const RunSettings& settings, RunResult* result) {
  const Clock::time_point begin = Clock::now();
  absl::StatusOr<std::unique_ptr<VelmoraPipeline>> pipeline =
      VelmoraPipeline::Start(settings.pipeline);
  if (!pipeline.ok()) return pipeline.status();

  RunState state;
  std::thread decoder([&] { Decode(source, settings, state, *result); });
  std::thread encoder(
      [&] { Encode(**pipeline, sink, settings, state, *result); });
  Feed(**pipeline, settings, state);
  // The encoder collects every frame submitted, unless the run fails.
  encoder.join();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.stop = true;
    state.changed.notify_all();
  }
  decoder.join();

  result->pipeline_abandoned = !(*pipeline)->Close();
  result->frames_in = state.submitted;
  result->frames_out = state.written;
  result->seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  return state.failure;
}

}  // namespace velmora::cli
