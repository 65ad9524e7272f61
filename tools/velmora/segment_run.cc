#include "tools/velmora/segment_run.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "absl/strings/str_cat.h"
#include "frontend/frame_pools.h"
#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer.h"
#include "segmenter/velmora.h"
#include "tools/velmora/bgra_pictures.h"

namespace velmora::cli {
namespace {

using Clock = std::chrono::steady_clock;

// How much less CPU share the decoding and encoding threads (and the
// encoder's own threads, which they start) take than the segmenter's when
// cores are scarce, outside live runs: the segmenter's latency sets the
// rate, and the queues let decoding and encoding catch up in its pauses.
constexpr int kInputOutputNiceness = 10;

// Decoded frames waiting for a slot, and delivered frames waiting for the
// encoder: enough to ride out uneven frame times, few enough to keep memory
// small.
constexpr std::size_t kDecodeAhead = 3;
constexpr std::int64_t kEncodeBehind = 4;
// How often the feeder looks at the interrupt flag.
constexpr auto kPoll = std::chrono::milliseconds(100);
// How often a live feeder offers a waiting frame again.
constexpr auto kLivePoll = std::chrono::milliseconds(1);

struct DecodedFrame {
  PixelBufferRef buffer;
  std::string name;
  std::int64_t pts = 0;
  Clock::time_point arrived;
};

// What the encoder needs of a submitted frame.
struct Pending {
  std::string name;
  std::int64_t pts = 0;
  Clock::time_point arrived;
};

// What the decoder, the feeder and the encoder of one run share.
struct RunState {
  std::mutex mutex;
  std::condition_variable changed;

  std::deque<DecodedFrame> decoded;
  bool decoding_done = false;
  // The frames submitted and not yet written, in order.
  std::deque<Pending> pending;
  std::int64_t dropped = 0;
  std::int64_t submitted = 0;
  std::int64_t written = 0;
  bool feeding_done = false;
  bool stop = false;     // every thread winds down
  absl::Status failure;  // the first error

  // The caller holds `mutex`. Later errors are dropped, since they can be mere effects of the
  // first one winding the run down.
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

bool Interrupted(const RunSettings& settings) {
  return settings.interrupted != nullptr && settings.interrupted->load();
}

// Live: sleeps until the frame's time comes, counted from the first frame's
// arrival; the time it arrives.
Clock::time_point Pace(const SourceFrame& frame, std::int64_t index,
                       FrameSource& source, const RunSettings& settings,
                       Clock::time_point start, std::int64_t first_pts) {
  double offset = 0;
  video::VideoInput* video = source.video_input();
  if (video != nullptr && frame.pts != AV_NOPTS_VALUE &&
      first_pts != AV_NOPTS_VALUE) {
    offset = av_q2d(video->video().time_base) *
             static_cast<double>(frame.pts - first_pts);
  } else if (source.frames_per_second() > 0) {
    offset = static_cast<double>(index) / source.frames_per_second();
  }
  const Clock::time_point due =
      start + std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(std::max(0.0, offset)));
  while (Clock::now() < due && !Interrupted(settings)) {
    std::this_thread::sleep_until(
        std::min(due, Clock::now() + std::chrono::milliseconds(50)));
  }
  return std::max(due, Clock::now());
}

// Lowers the calling thread's priority (Linux keeps it per thread). Only
// lowering is ever asked, which needs no privilege; a failure leaves the
// thread as it was.
void YieldToSegmenter(const RunSettings& settings) {
  if (settings.live) return;
  const pid_t thread = gettid();
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, thread);
  if (errno != 0) return;
  setpriority(PRIO_PROCESS, thread,
              std::min(19, current + kInputOutputNiceness));
}

void Decode(FrameSource& source, const RunSettings& settings, RunState& state,
            RunResult& result) {
  YieldToSegmenter(settings);
  frontend::FramePools pools;
  Clock::time_point start;
  std::int64_t first_pts = AV_NOPTS_VALUE;
  for (std::int64_t index = 0;
       settings.max_frames == 0 || index < settings.max_frames; ++index) {
    if (settings.live && Interrupted(settings)) break;
    SourceFrame frame;
    absl::StatusOr<bool> next = source.Next(pools, &frame);
    if (!next.ok() || !*next) {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (!next.ok()) state.Fail(next.status());
      break;
    }
    Clock::time_point arrived = Clock::now();
    if (settings.live && settings.paced) {
      if (index == 0) {
        start = arrived;
        first_pts = frame.pts;
      }
      arrived = Pace(frame, index, source, settings, start, first_pts);
    }

    std::unique_lock<std::mutex> lock(state.mutex);
    if (settings.keep.count(index) != 0) {
      result.kept_inputs[index] = BgrFromBgra(frame.bgra.get());
    }
    if (settings.live) {
      // The newest frame wins: one still waiting for a slot is replaced.
      state.dropped += static_cast<std::int64_t>(state.decoded.size());
      state.decoded.clear();
    } else {
      state.changed.wait(lock, [&] {
        return state.stop || state.decoded.size() < kDecodeAhead;
      });
    }
    if (state.stop) return;
    state.decoded.push_back(
        {std::move(frame.bgra), std::move(frame.name), frame.pts, arrived});
    state.changed.notify_all();
  }
  std::lock_guard<std::mutex> lock(state.mutex);
  state.decoding_done = true;
  state.changed.notify_all();
}

// Writes the outputs, in ticket order, as the pipeline delivers them.
void Encode(VelmoraPipeline& pipeline, FrameSink& sink,
            const RunSettings& settings, RunState& state, RunResult& result) {
  YieldToSegmenter(settings);
  for (std::int64_t ticket = 0;; ++ticket) {
    Pending frame;
    {
      std::unique_lock<std::mutex> lock(state.mutex);
      state.changed.wait(lock, [&] {
        return state.stop || ticket < state.submitted || state.feeding_done;
      });
      if (state.stop || ticket >= state.submitted) return;
      frame = std::move(state.pending.front());
      state.pending.pop_front();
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
    absl::Status written = sink.Write(buffer, frame.name, frame.pts);
    std::int64_t count;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (!written.ok()) {
        state.Fail(written);
        return;
      }
      if (settings.keep.count(ticket) != 0) {
        result.kept_outputs[ticket] = settings.alpha
                                          ? OverCheckerboard(CopyOfBgra(buffer))
                                          : BgrFromBgra(buffer);
      }
      if (settings.live) {
        result.latencies_ms.push_back(std::chrono::duration<double, std::milli>(
                                          Clock::now() - frame.arrived)
                                          .count());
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
    // A timed wait, because nothing here signals `changed` when the interrupt flag goes up.
    state.changed.wait_for(lock, kPoll);
    const std::atomic<bool>* interrupted = settings.pipeline.interrupted;
    if (interrupted != nullptr && interrupted->load()) {
      state.Fail(absl::CancelledError("interrupted"));
    }
  }
  return !state.stop;
}

// Hands the decoded frames to the pipeline, keeping the encoder's backlog
// short: outputs wait in the pipeline until the encoder collects them. A
// live feeder never waits with a frame in hand: a frame without a slot goes
// back to wait for one, unless a newer one has come, which replaces it.
void Feed(VelmoraPipeline& pipeline, const RunSettings& settings,
          RunState& state) {
  std::unique_lock<std::mutex> lock(state.mutex);
  auto encoder_keeps_up = [&] {
    return state.submitted - state.written <
           Velmora::kMaxFramesInFlight + kEncodeBehind;
  };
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
    absl::StatusOr<std::int64_t> ticket = absl::UnavailableError("busy");
    if (settings.live) {
      if (encoder_keeps_up()) {
        lock.unlock();
        ticket = pipeline.TrySubmit(frame.buffer.get());
        lock.lock();
      }
      if (ticket.status().code() == absl::StatusCode::kUnavailable) {
        if (state.decoded.empty()) {
          state.decoded.push_front(std::move(frame));
        } else {
          ++state.dropped;
        }
        state.changed.wait_for(lock, kLivePoll);
        continue;
      }
    } else {
      if (!WaitFor(lock, state, settings, encoder_keeps_up)) break;
      lock.unlock();
      ticket = pipeline.Submit(frame.buffer.get());
      lock.lock();
    }
    frame.buffer.reset();
    if (!ticket.ok()) {
      state.Fail(Worded(ticket.status()));
      break;
    }
    state.pending.push_back({std::move(frame.name), frame.pts, frame.arrived});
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
  // A decoder waiting for its input (a pipe) gives up.
  source.Cancel();
  decoder.join();

  result->pipeline_abandoned = !(*pipeline)->Close();
  result->dropped = state.dropped;
  result->frames_in = state.submitted + state.dropped;
  result->frames_out = state.written;
  // An interrupt that came as the input ended still fails a run that is
  // not live.
  if (state.failure.ok() && !settings.live && Interrupted(settings)) {
    return absl::CancelledError("interrupted");
  }
  result->seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  return state.failure;
}

}  // namespace velmora::cli
