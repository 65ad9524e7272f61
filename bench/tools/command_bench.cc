// The velmora command on the real clip (vtest.avi of Debian's opencv-doc,
// 795 frames of 768x576), beside the two things it overlaps, in one run so
// that all three see the same machine:
//
//   BM_Command/V          the whole command, in-process: decode, segment
//                         and encode every frame into an .mp4 (V: 0 the
//                         output view, the library's own graph resource;
//                         1 the overlay view that run.sh writes)
//   BM_LibraryEndToEnd    the library alone: a Velmora segmenter over the
//                         library's bundle fed 795 frames of the clip already
//                         decoded into BGRA pixel buffers (the first 64
//                         frames, cycled), offered whenever a slot is free
//   BM_DecodeEncode/O     the command's input and output alone: decode every
//                         frame, convert BGR to BGRA and back, encode the .mp4
//                         (O: 0 one after the other on one thread; 1 decoding
//                         on a thread of its own, as the command does)
//
// Counter fps: frames per second of wall time. The goal is BM_Command/0 at
// no less than 0.8 of the slower of BM_LibraryEndToEnd and
// BM_DecodeEncode/1.
// The clip missing (opencv-doc not installed) skips every benchmark.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "opencv2/imgproc.hpp"
#include "opencv2/videoio.hpp"
#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer.h"
#include "platform/cv_pixel_buffer_pool.h"
#include "segmenter/velmora.h"
#include "tools/velmora/command_line.h"
#include "tools/velmora/segment_command.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kClip[] = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
constexpr int kClipFrames = 795;
constexpr int kCycledFrames = 64;

bool HaveClip(benchmark::State& state) {
  if (fs::exists(kClip)) return true;
  state.SkipWithError("vtest.avi is missing: install the opencv-doc package");
  return false;
}

std::string TemporaryVideo() {
  return (fs::temp_directory_path() /
          ("velmora_command_bench_" + std::to_string(::getpid()) + ".mp4"))
      .string();
}

void Report(benchmark::State& state, double seconds, std::int64_t frames) {
  state.SetIterationTime(seconds);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames),
                                             benchmark::Counter::kIsRate);
}

void BM_Command(benchmark::State& state) {
  if (!HaveClip(state)) return;
  velmora::cli::SegmentRequest request;
  request.inputs = {kClip};
  request.output = TemporaryVideo();
  request.view = state.range(0) == 0 ? velmora::cli::View::kOutput
                                     : velmora::cli::View::kOverlay;
  velmora::cli::SegmentEnvironment environment;
  environment.resource_folder = VELMORA_COMMAND_BUNDLE;
  for (auto _ : state) {
    velmora::cli::SegmentSummary summary;
    const auto start = Clock::now();
    const absl::Status status =
        velmora::cli::Segment(request, environment, &summary);
    const double seconds =
        std::chrono::duration<double>(Clock::now() - start).count();
    if (!status.ok()) {
      state.SkipWithError(std::string(status.message()).c_str());
      break;
    }
    Report(state, seconds, summary.frames_out);
  }
  fs::remove(request.output);
}
BENCHMARK(BM_Command)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("view")
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kSecond);

// Counts deliveries and lets the feeder wait for a free slot.
class Slots : public VelmoraDelegate {
 public:
  void velmoraDidOutputPixelBuffer(Velmora* /*velmora*/,
                                   CVPixelBufferRef /*mask*/) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++delivered_;
    changed_.notify_all();
  }
  // Waits until fewer than `limit` of `offered` frames are outstanding.
  bool WaitBelow(std::int64_t offered, std::int64_t limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return offered - delivered_ < limit; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t delivered_ = 0;
};

void BM_LibraryEndToEnd(benchmark::State& state) {
  if (!HaveClip(state)) return;
  std::vector<PixelBufferRef> frames;
  {
    cv::VideoCapture capture(kClip);
    cv::Mat bgr;
    while (static_cast<int>(frames.size()) < kCycledFrames &&
           capture.read(bgr)) {
      CVPixelBufferRef buffer = nullptr;
      CVPixelBufferCreate(bgr.cols, bgr.rows, kCVPixelFormatType_32BGRA,
                          nullptr, &buffer);
      cv::Mat bgra(bgr.rows, bgr.cols, CV_8UC4,
                   CVPixelBufferGetBaseAddress(buffer),
                   CVPixelBufferGetBytesPerRow(buffer));
      cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
      frames.push_back(PixelBufferRef::Adopting(buffer));
    }
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    std::shared_ptr<Velmora> segmenter = Velmora::init();
    auto slots = std::make_shared<Slots>();
    segmenter->setDelegate(slots);
    segmenter->startGraph();
    std::int64_t offered = 0;
    bool stalled = false;
    for (int i = 0; i < kClipFrames && !stalled; ++i) {
      stalled = !slots->WaitBelow(offered, Velmora::kMaxFramesInFlight);
      segmenter->processVideoFrame(frames[i % frames.size()].get());
      ++offered;
    }
    stalled = stalled || !slots->WaitBelow(offered, 1);
    const double seconds =
        std::chrono::duration<double>(Clock::now() - start).count();
    segmenter.reset();
    if (stalled) {
      state.SkipWithError("the pipeline stopped delivering");
      break;
    }
    Report(state, seconds, offered);
  }
}
BENCHMARK(BM_LibraryEndToEnd)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kSecond);

// Decodes the clip into BGRA frames and hands each to `encode` (on this
// thread, or on a second thread through a short queue, as the command
// overlaps them).
void DecodeEncode(bool overlapped, const std::string& output,
                  std::int64_t* frames) {
  cv::VideoCapture capture(kClip);
  const double fps = capture.get(cv::CAP_PROP_FPS);
  cv::VideoWriter writer;
  cv::Mat back;
  auto encode = [&](const cv::Mat& bgra) {
    cv::cvtColor(bgra, back, cv::COLOR_BGRA2BGR);
    if (!writer.isOpened()) {
      writer.open(output, cv::CAP_FFMPEG,
                  cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps,
                  back.size());
    }
    writer.write(back);
    ++*frames;
  };
  auto decode = [&](cv::Mat* bgra) {
    cv::Mat bgr;
    if (!capture.read(bgr)) return false;
    cv::cvtColor(bgr, *bgra, cv::COLOR_BGR2BGRA);
    return true;
  };
  if (!overlapped) {
    cv::Mat bgra;
    while (decode(&bgra)) encode(bgra);
  } else {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<cv::Mat> queue;
    bool done = false;
    std::thread decoder([&] {
      for (;;) {
        cv::Mat bgra;
        const bool more = decode(&bgra);
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return queue.size() < 4; });
        if (!more) {
          done = true;
          changed.notify_all();
          return;
        }
        queue.push_back(std::move(bgra));
        changed.notify_all();
      }
    });
    for (;;) {
      cv::Mat bgra;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return !queue.empty() || done; });
        if (queue.empty()) break;
        bgra = std::move(queue.front());
        queue.pop_front();
        changed.notify_all();
      }
      encode(bgra);
    }
    decoder.join();
  }
  writer.release();
}

void BM_DecodeEncode(benchmark::State& state) {
  if (!HaveClip(state)) return;
  const std::string output = TemporaryVideo();
  for (auto _ : state) {
    const auto start = Clock::now();
    std::int64_t frames = 0;
    DecodeEncode(state.range(0) == 1, output, &frames);
    Report(state, std::chrono::duration<double>(Clock::now() - start).count(),
           frames);
  }
  fs::remove(output);
}
BENCHMARK(BM_DecodeEncode)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("overlapped")
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kSecond);

}  // namespace
