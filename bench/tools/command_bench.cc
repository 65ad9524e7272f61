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
//                         decoded into BGRA pixel buffers (the first 8
//                         frames, cycled, so they stay in the cache as a
//                         just decoded frame does), offered whenever a slot
//                         is free
//   BM_DecodeEncode/O     the command's input and output alone, through its
//                         FFmpeg classes: decode every frame straight into
//                         BGRA, encode it to H.264 (libx264) in an .mp4
//                         (O: 0 one after the other on one thread; 1 decoding
//                         on a thread of its own, as the command does)
//   BM_DecodeEncodeOpenCV/O  the same through OpenCV's video classes (BGR
//                         to BGRA and back, MPEG-4 Part 2), what the command
//                         used before, for comparison
//
//   BM_Live/R             the command's live mode on a 1280x720 clip paced at
//                         R frames per second (30, and 5 for the time one
//                         frame takes alone): latency from a frame's arrival
//                         to its output, p50 and p99 over the whole run and
//                         over its first and last thirds (growth shows as a
//                         difference), and the frames dropped. The run lasts
//                         VELMORA_LIVE_SECONDS (default 20; 600 for the ten
//                         minute check).
//
//   BM_PipelineEndToEnd   the library through the command's flow control
//                         (VelmoraPipeline), the same frames, outputs
//                         collected on a thread of their own
//
//   BM_SideBySide         the command (output view, with and without its
//                         default mask smoothing), the library and decoding
//                         plus encoding (overlapped) in turn, five rounds, so
//                         that each round sees one machine load; medians
//
// Counters: fps, frames per second of wall time; cpu_ms, process CPU time
// per frame; mb, the output's size; psnr_db, the output against the clip. The
// goals: the command at no less than 0.9 of the library end to end
// (BM_SideBySide's command_vs_library), and at no less than 0.8 of the slower
// of the library and decoding plus encoding (goal_ratio). The machine is
// shared: only figures of one round compare. The clip missing (opencv-doc not
// installed) skips every benchmark.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "frontend/video/av_support.h"
#include "frontend/video/video_input.h"
#include "glog/logging.h"
#include "opencv2/imgproc.hpp"
#include "opencv2/videoio.hpp"
#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer.h"
#include "platform/cv_pixel_buffer_pool.h"
#include "segmenter/velmora.h"
#include "segmenter/velmora_pipeline.h"
#include "tools/velmora/command_line.h"
#include "tools/velmora/segment_command.h"
#include "tools/velmora/video_output.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kClip[] = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
constexpr int kClipFrames = 795;
constexpr int kCycledFrames = 8;

// Also quiets the kit's informational log lines, as the command does.
bool HaveClip(benchmark::State& state) {
  FLAGS_minloglevel = google::GLOG_WARNING;
  velmora::video::CaptureForeignLogs(false);
  if (fs::exists(kClip)) return true;
  state.SkipWithError("vtest.avi is missing: install the opencv-doc package");
  return false;
}

std::string TemporaryVideo() {
  return (fs::temp_directory_path() /
          ("velmora_command_bench_" + std::to_string(::getpid()) + ".mp4"))
      .string();
}

double ProcessCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

void Report(benchmark::State& state, double seconds, std::int64_t frames) {
  state.SetIterationTime(seconds);
  // This iteration's own rate (a rate counter would divide one iteration's
  // frames by the time of all of them).
  state.counters["fps"] = static_cast<double>(frames) / seconds;
}

// The whole command over the clip into `output`; frames written and seconds.
// `smoothing`: the mask's temporal smoothing (the command's default, or 0,
// which leaves the graph the library's own stages alone).
absl::Status RunCommand(
    velmora::cli::View view, const std::string& output, std::int64_t* frames,
    double* seconds,
    double smoothing = velmora::frontend::Controls().smoothing) {
  velmora::cli::SegmentRequest request;
  request.inputs = {kClip};
  request.output = output;
  request.view = view;
  request.controls.smoothing = smoothing;
  velmora::cli::SegmentEnvironment environment;
  environment.resource_folder = VELMORA_COMMAND_BUNDLE;
  velmora::cli::SegmentSummary summary;
  const auto start = Clock::now();
  const absl::Status status =
      velmora::cli::Segment(request, environment, &summary);
  *seconds = std::chrono::duration<double>(Clock::now() - start).count();
  *frames = summary.frames_out;
  fs::remove(output);
  return status;
}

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

// The first frames of the clip as BGRA pixel buffers.
std::vector<PixelBufferRef> DecodedFrames() {
  std::vector<PixelBufferRef> frames;
  cv::VideoCapture capture(kClip);
  cv::Mat bgr;
  while (static_cast<int>(frames.size()) < kCycledFrames && capture.read(bgr)) {
    CVPixelBufferRef buffer = nullptr;
    CVPixelBufferCreate(bgr.cols, bgr.rows, kCVPixelFormatType_32BGRA, nullptr,
                        &buffer);
    cv::Mat bgra(bgr.rows, bgr.cols, CV_8UC4,
                 CVPixelBufferGetBaseAddress(buffer),
                 CVPixelBufferGetBytesPerRow(buffer));
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    frames.push_back(PixelBufferRef::Adopting(buffer));
  }
  return frames;
}

// The library alone: a segmenter over its own bundle, kClipFrames frames
// offered whenever a slot is free. False when the pipeline stalled.
bool RunLibrary(const std::vector<PixelBufferRef>& frames,
                std::int64_t* offered, double* seconds) {
  const auto start = Clock::now();
  std::shared_ptr<Velmora> segmenter = Velmora::init();
  auto slots = std::make_shared<Slots>();
  segmenter->setDelegate(slots);
  segmenter->startGraph();
  *offered = 0;
  bool stalled = false;
  for (int i = 0; i < kClipFrames && !stalled; ++i) {
    stalled = !slots->WaitBelow(*offered, Velmora::kMaxFramesInFlight);
    segmenter->processVideoFrame(frames[i % frames.size()].get());
    ++*offered;
  }
  stalled = stalled || !slots->WaitBelow(*offered, 1);
  *seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return !stalled;
}

// The library through the command's flow control (VelmoraPipeline over the
// library's bundle), the same frames, every output collected on a thread of
// its own as the command's encoder does, nothing encoded.
bool RunPipeline(const std::vector<PixelBufferRef>& frames,
                 std::int64_t* offered, double* seconds) {
  const auto start = Clock::now();
  absl::StatusOr<std::unique_ptr<VelmoraPipeline>> pipeline =
      VelmoraPipeline::Start({});
  if (!pipeline.ok()) return false;
  bool failed = false;
  std::mutex mutex;
  std::condition_variable changed;
  int submitted = 0;
  std::thread collector([&] {
    for (int i = 0; i < kClipFrames; ++i) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return submitted > i; });
        if (submitted == kClipFrames + 1) return;  // submitting failed
      }
      if (!(*pipeline)->Collect(i).ok()) {
        failed = true;
        return;
      }
    }
  });
  for (int i = 0; i < kClipFrames; ++i) {
    const bool ok = (*pipeline)->Submit(frames[i % frames.size()].get()).ok();
    std::lock_guard<std::mutex> lock(mutex);
    submitted = ok ? submitted + 1 : kClipFrames + 1;
    changed.notify_all();
    if (!ok) break;
  }
  collector.join();
  *offered = kClipFrames;
  *seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return !failed;
}

// Runs decode() until it says no more, handing each result to encode(): on
// this thread one after the other, or with decoding on a second thread and
// a short queue between, as the command overlaps them.
template <class Frame, class Decode, class Encode>
void Overlap(bool overlapped, Decode decode, Encode encode) {
  if (!overlapped) {
    Frame frame;
    while (decode(&frame)) encode(frame);
    return;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Frame> queue;
  bool done = false;
  std::thread decoder([&] {
    for (;;) {
      Frame frame;
      const bool more = decode(&frame);
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return queue.size() < 4; });
      if (!more) {
        done = true;
        changed.notify_all();
        return;
      }
      queue.push_back(std::move(frame));
      changed.notify_all();
    }
  });
  for (;;) {
    Frame frame;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return !queue.empty() || done; });
      if (queue.empty()) break;
      frame = std::move(queue.front());
      queue.pop_front();
      changed.notify_all();
    }
    encode(frame);
  }
  decoder.join();
}

struct IoRun {
  std::int64_t frames = 0;
  double seconds = 0;
  double cpu_seconds = 0;
  std::uintmax_t bytes = 0;
};

// The mean PSNR (dB, over B, G and R) of `output`'s frames against the
// clip's, both decoded by the command's input; 0 when either fails.
double Psnr(const std::string& output) {
  absl::StatusOr<std::unique_ptr<velmora::video::VideoInput>> source =
      velmora::video::VideoInput::Open(kClip, {});
  absl::StatusOr<std::unique_ptr<velmora::video::VideoInput>> encoded =
      velmora::video::VideoInput::Open(output, {});
  if (!source.ok() || !encoded.ok()) return 0;
  velmora::frontend::FramePools pools;
  double total = 0;
  int frames = 0;
  for (;;) {
    PixelBufferRef a, b;
    std::int64_t pts;
    absl::StatusOr<bool> more_a = (*source)->Next(pools, &a, &pts);
    absl::StatusOr<bool> more_b = (*encoded)->Next(pools, &b, &pts);
    if (!more_a.ok() || !more_b.ok() || !*more_a || !*more_b) break;
    const int width = static_cast<int>(CVPixelBufferGetWidth(a.get()));
    const int height = static_cast<int>(CVPixelBufferGetHeight(a.get()));
    cv::Mat ma(height, width, CV_8UC4, CVPixelBufferGetBaseAddress(a.get()),
               CVPixelBufferGetBytesPerRow(a.get()));
    cv::Mat mb(height, width, CV_8UC4, CVPixelBufferGetBaseAddress(b.get()),
               CVPixelBufferGetBytesPerRow(b.get()));
    cv::Mat ca, cb;
    cv::cvtColor(ma, ca, cv::COLOR_BGRA2BGR);
    cv::cvtColor(mb, cb, cv::COLOR_BGRA2BGR);
    total += cv::PSNR(ca, cb);
    ++frames;
  }
  return frames > 0 ? total / frames : 0;
}

// The command's own input and output: FFmpeg decoding into BGRA buffers,
// H.264 encoding from them. False when the clip does not open.
// `preset` and `crf` empty/unset: the command's defaults.
bool DecodeEncode(bool overlapped, const std::string& output, IoRun* run,
                  const std::string& preset = "",
                  std::optional<int> crf = std::nullopt,
                  double* psnr = nullptr) {
  const auto start = Clock::now();
  const double cpu_start = ProcessCpuSeconds();
  *run = IoRun();
  absl::StatusOr<std::unique_ptr<velmora::video::VideoInput>> input =
      velmora::video::VideoInput::Open(kClip, {});
  if (!input.ok()) return false;
  const velmora::video::VideoStreamInfo& info = (*input)->video();
  velmora::cli::VideoOutputSettings settings;
  settings.time_base = info.time_base;
  settings.frame_rate = info.frame_rate;
  settings.color_range = info.color_range;
  settings.preset = preset;
  settings.crf = crf;
  absl::StatusOr<std::unique_ptr<velmora::cli::VideoOutput>> writer =
      velmora::cli::VideoOutput::Open(output, output, settings);
  if (!writer.ok()) return false;
  velmora::frontend::FramePools pools;
  struct Frame {
    PixelBufferRef buffer;
    std::int64_t pts = 0;
  };
  bool failed = false;
  Overlap<Frame>(
      overlapped,
      [&](Frame* frame) {
        absl::StatusOr<bool> next =
            (*input)->Next(pools, &frame->buffer, &frame->pts);
        return next.ok() && *next;
      },
      [&](const Frame& frame) {
        failed =
            failed || !(*writer)->Write(frame.buffer.get(), frame.pts).ok();
        ++run->frames;
      });
  failed = failed || !(*writer)->Finish(false).ok();
  run->seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run->cpu_seconds = ProcessCpuSeconds() - cpu_start;
  std::error_code error;
  run->bytes = fs::file_size(output, error);
  if (psnr != nullptr) *psnr = Psnr(output);
  fs::remove(output, error);
  return !failed;
}

// The same through OpenCV's video classes, as the command did before.
void DecodeEncodeOpenCV(bool overlapped, const std::string& output, IoRun* run,
                        double* psnr = nullptr) {
  const auto start = Clock::now();
  const double cpu_start = ProcessCpuSeconds();
  *run = IoRun();
  std::int64_t* frames = &run->frames;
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
  Overlap<cv::Mat>(overlapped, decode, encode);
  writer.release();
  run->seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run->cpu_seconds = ProcessCpuSeconds() - cpu_start;
  std::error_code error;
  run->bytes = fs::file_size(output, error);
  if (psnr != nullptr) *psnr = Psnr(output);
  fs::remove(output, error);
}

void ReportIo(benchmark::State& state, const IoRun& run) {
  Report(state, run.seconds, run.frames);
  state.counters["cpu_ms"] = 1000 * run.cpu_seconds / run.frames;
  state.counters["mb"] = static_cast<double>(run.bytes) / 1e6;
}

void BM_Command(benchmark::State& state) {
  if (!HaveClip(state)) return;
  const velmora::cli::View view = state.range(0) == 0
                                      ? velmora::cli::View::kOutput
                                      : velmora::cli::View::kOverlay;
  for (auto _ : state) {
    std::int64_t frames = 0;
    double seconds = 0;
    const absl::Status status =
        RunCommand(view, TemporaryVideo(), &frames, &seconds);
    if (!status.ok()) {
      state.SkipWithError(std::string(status.message()).c_str());
      break;
    }
    Report(state, seconds, frames);
  }
}
BENCHMARK(BM_Command)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("view")
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kSecond);

void BM_LibraryEndToEnd(benchmark::State& state) {
  if (!HaveClip(state)) return;
  const std::vector<PixelBufferRef> frames = DecodedFrames();
  for (auto _ : state) {
    std::int64_t offered = 0;
    double seconds = 0;
    if (!RunLibrary(frames, &offered, &seconds)) {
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

void BM_PipelineEndToEnd(benchmark::State& state) {
  if (!HaveClip(state)) return;
  const std::vector<PixelBufferRef> frames = DecodedFrames();
  for (auto _ : state) {
    std::int64_t offered = 0;
    double seconds = 0;
    if (!RunPipeline(frames, &offered, &seconds)) {
      state.SkipWithError("the pipeline stopped delivering");
      break;
    }
    Report(state, seconds, offered);
  }
}
BENCHMARK(BM_PipelineEndToEnd)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kSecond);

void BM_DecodeEncode(benchmark::State& state) {
  if (!HaveClip(state)) return;
  for (auto _ : state) {
    IoRun run;
    if (!DecodeEncode(state.range(0) == 1, TemporaryVideo(), &run)) {
      state.SkipWithError("the clip could not be decoded or encoded");
      break;
    }
    ReportIo(state, run);
  }
}
BENCHMARK(BM_DecodeEncode)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("overlapped")
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kSecond);

// The encoder's speed against size and quality: decode + encode
// (overlapped) of the clip with x264 at preset P (0 ultrafast, 1 superfast,
// 2 veryfast, 3 faster, 4 fast, 5 medium, 6 the command's default settings)
// and CRF C; mb and psnr_db (against the clip) beside
// BM_DecodeEncodeOpenCV's MPEG-4 Part 2 output.
void BM_EncoderChoice(benchmark::State& state) {
  if (!HaveClip(state)) return;
  constexpr const char* kPresets[] = {
      "ultrafast", "superfast", "veryfast", "faster", "fast", "medium", ""};
  const std::string preset = kPresets[state.range(0)];
  const int crf = static_cast<int>(state.range(1));
  for (auto _ : state) {
    IoRun run;
    double psnr = 0;
    if (!DecodeEncode(true, TemporaryVideo(), &run, preset, crf, &psnr)) {
      state.SkipWithError("the clip could not be decoded or encoded");
      break;
    }
    ReportIo(state, run);
    state.counters["psnr_db"] = psnr;
  }
}
BENCHMARK(BM_EncoderChoice)
    ->ArgsProduct({{0, 1, 2, 3, 5, 6}, {23, 26}})
    ->ArgNames({"preset", "crf"})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_DecodeEncodeOpenCV(benchmark::State& state) {
  if (!HaveClip(state)) return;
  for (auto _ : state) {
    IoRun run;
    double psnr = 0;
    DecodeEncodeOpenCV(state.range(0) == 1, TemporaryVideo(), &run, &psnr);
    ReportIo(state, run);
    state.counters["psnr_db"] = psnr;
  }
}
BENCHMARK(BM_DecodeEncodeOpenCV)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("overlapped")
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kSecond);

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  const std::size_t at = std::min(
      values.size() - 1, static_cast<std::size_t>(fraction * values.size()));
  std::nth_element(values.begin(), values.begin() + at, values.end());
  return values[at];
}

// A 1280x720 H.264 clip of `seconds` at `rate`, with a moving picture (a
// gradient and a bright block that crosses it).
bool WritePacedClip(const std::string& path, int rate, int seconds) {
  velmora::cli::VideoOutputSettings settings;
  settings.codec = "libx264";
  settings.crf = 18;
  settings.time_base = {1, rate};
  settings.frame_rate = {rate, 1};
  absl::StatusOr<std::unique_ptr<velmora::cli::VideoOutput>> writer =
      velmora::cli::VideoOutput::Open(path, path, settings);
  if (!writer.ok()) return false;
  velmora::frontend::FramePools pools;
  for (int i = 0; i < rate * seconds; ++i) {
    absl::StatusOr<PixelBufferRef> frame = pools.Get(1280, 720);
    if (!frame.ok()) return false;
    CVPixelBufferLockBaseAddress(frame->get(), 0);
    cv::Mat bgra(720, 1280, CV_8UC4, CVPixelBufferGetBaseAddress(frame->get()),
                 CVPixelBufferGetBytesPerRow(frame->get()));
    for (int y = 0; y < 720; ++y) {
      bgra.row(y).setTo(cv::Scalar(y / 3, 90, 255 - y / 3, 255));
    }
    bgra(cv::Rect((i * 8) % 1000, 200, 280, 400))
        .setTo(cv::Scalar(150, 172, 224, 255));
    CVPixelBufferUnlockBaseAddress(frame->get(), 0);
    if (!(*writer)->Write(frame->get(), i).ok()) return false;
  }
  return (*writer)->Finish(false).ok();
}

void BM_Live(benchmark::State& state) {
  FLAGS_minloglevel = google::GLOG_WARNING;
  velmora::video::CaptureForeignLogs(false);
  const int rate = static_cast<int>(state.range(0));
  const char* configured = std::getenv("VELMORA_LIVE_SECONDS");
  const int seconds = configured != nullptr ? std::atoi(configured) : 20;
  const std::string clip = TemporaryVideo() + ".paced.mkv";
  if (seconds <= 0 || !WritePacedClip(clip, rate, seconds)) {
    state.SkipWithError("the paced clip could not be written");
    return;
  }
  for (auto _ : state) {
    velmora::cli::SegmentRequest request;
    request.inputs = {clip};
    request.output = TemporaryVideo() + ".live.mkv";
    request.live = true;
    velmora::cli::SegmentEnvironment environment;
    environment.resource_folder = VELMORA_COMMAND_BUNDLE;
    velmora::cli::SegmentSummary summary;
    const absl::Status status =
        velmora::cli::Segment(request, environment, &summary);
    fs::remove(request.output);
    if (!status.ok()) {
      state.SkipWithError(std::string(status.message()).c_str());
      break;
    }
    state.SetIterationTime(summary.seconds);
    const std::vector<double>& all = summary.latencies_ms;
    const std::size_t third = all.size() / 3;
    const std::vector<double> first(all.begin(), all.begin() + third);
    const std::vector<double> last(all.end() - third, all.end());
    state.counters["p50_ms"] = summary.latency_p50_ms;
    state.counters["p99_ms"] = summary.latency_p99_ms;
    state.counters["p99_first_third_ms"] = Percentile(first, 0.99);
    state.counters["p99_last_third_ms"] = Percentile(last, 0.99);
    state.counters["p50_last_third_ms"] = Percentile(last, 0.5);
    state.counters["dropped"] =
        static_cast<double>(summary.frames_in - summary.frames_out);
    state.counters["frames"] = static_cast<double>(summary.frames_in);
    state.counters["interval_ms"] = 1000.0 / rate;
  }
  fs::remove(clip);
}
BENCHMARK(BM_Live)
    ->Arg(30)
    ->Arg(5)
    ->ArgName("fps")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The four in turn, round after round, so that each round sees one machine
// load: the medians of command_fps (output view, the command's default mask
// smoothing), library_fps, io_fps (decode + encode overlapped) and
// command_unsmoothed_fps (the command with --smoothing 0: the graph runs the
// library's own stages alone, the same work as library_fps), goal_ratio =
// command_fps / the slower of library and io (the goal: at least 0.8),
// command_vs_library and unsmoothed_vs_library (the goal, for the same
// work: at least 0.9), and the process CPU time per frame of each
// (*_cpu_ms). The command's CPU time is
// about the sum of the other two, so it keeps up with the slower of them only
// while the machine has cores to spare for the overlap.
void BM_SideBySide(benchmark::State& state) {
  if (!HaveClip(state)) return;
  const std::vector<PixelBufferRef> frames = DecodedFrames();
  constexpr int kRounds = 5;
  for (auto _ : state) {
    std::vector<double> fps[4];
    std::vector<double> cpu[4];
    double total = 0;
    for (int round = 0; round < kRounds; ++round) {
      for (int which = 0; which < 4; ++which) {
        std::int64_t count = 0;
        double seconds = 0;
        const double cpu_start = ProcessCpuSeconds();
        if (which == 0) {
          const absl::Status status = RunCommand(
              velmora::cli::View::kOutput, TemporaryVideo(), &count, &seconds);
          if (!status.ok()) {
            state.SkipWithError(std::string(status.message()).c_str());
            return;
          }
        } else if (which == 3) {
          const absl::Status status =
              RunCommand(velmora::cli::View::kOutput, TemporaryVideo(), &count,
                         &seconds, /*smoothing=*/0);
          if (!status.ok()) {
            state.SkipWithError(std::string(status.message()).c_str());
            return;
          }
        } else if (which == 1) {
          if (!RunLibrary(frames, &count, &seconds)) {
            state.SkipWithError("the pipeline stopped delivering");
            return;
          }
        } else {
          IoRun run;
          if (!DecodeEncode(true, TemporaryVideo(), &run)) {
            state.SkipWithError("the clip could not be decoded or encoded");
            return;
          }
          count = run.frames;
          seconds = run.seconds;
        }
        fps[which].push_back(count / seconds);
        cpu[which].push_back(1000 * (ProcessCpuSeconds() - cpu_start) / count);
        total += seconds;
      }
    }
    state.SetIterationTime(total);
    const char* const kNames[] = {"command", "library", "io",
                                  "command_unsmoothed"};
    for (int which = 0; which < 4; ++which) {
      state.counters[std::string(kNames[which]) + "_fps"] = Median(fps[which]);
      state.counters[std::string(kNames[which]) + "_cpu_ms"] =
          Median(cpu[which]);
    }
    state.counters["goal_ratio"] =
        Median(fps[0]) / std::min(Median(fps[1]), Median(fps[2]));
    state.counters["command_vs_library"] = Median(fps[0]) / Median(fps[1]);
    state.counters["unsmoothed_vs_library"] = Median(fps[3]) / Median(fps[1]);
  }
}
BENCHMARK(BM_SideBySide)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
