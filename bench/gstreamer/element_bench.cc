// velmorasegment's throughput on the main job's clip (opencv-doc's
// vtest.avi, 795 frames of 768x576) beside the library end to end and the
// same pipeline without the element, and the element's own cost per frame.
// Every figure of a benchmark is measured in alternating blocks in one run,
// so all see the same machine load.
//
//   BM_ClipThroughput   three runs, alternating, each over the whole clip:
//     element    filesrc ! decodebin ! videoconvert ! BGRA !
//                velmorasegment ! fakesink
//     without    the same without velmorasegment
//     library    Velmora on the clip's first 100 frames (decoded to BGRA
//                beforehand, cycled to the clip's length), 2 in flight
//   counters: *_fps, *_cpu_ms (process CPU per frame, every thread) and
//   goal_ratio = element_fps / min(library_fps, without_fps).
//
//   BM_ElementOverhead  the element with a one-stage pass-through graph
//     resource on frames of the clip's size that nobody fills (fakesrc),
//     beside identity in its place and Velmora alone over the same
//     pass-through graph: element_cpu_us is the element's own process CPU
//     per frame (element run minus identity run minus Velmora alone),
//     beside the wall time per frame of each.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "benchmark/benchmark.h"
#include "gstreamer/gst_velmora_segment.h"
#include "kit/framework/calculator.pb.h"
#include "kit/framework/calculator_base.h"
#include "kit/framework/calculator_registry.h"
#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer.h"
#include "platform/ns_bundle.h"
#include "segmenter/velmora.h"

namespace {

// Times GStreamer pipelines and direct Velmora runs and turns their differences into per-frame
// costs. RunPipeline and RunSegmenter each carry out one whole run and return a Measure; the
// benchmark functions call them in turn inside the iteration loop, sum the results with Add and
// compute the counters from the sums. InitGStreamer has to come before a pipeline is parsed. Both
// kinds of run keep start-up out of the timed part, through preroll for a pipeline and one
// delivered frame for the segmenter. A failed run ends its benchmark before a counter is set.
constexpr char kClip[] = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
constexpr int kClipWidth = 768;
constexpr int kClipHeight = 576;
constexpr int kCachedFrames = 100;

// Result of one run, or the sum of several. ok starts false, so a function that returns early
// reports failure without setting anything.
struct Measure {
  std::int64_t frames = 0;
  double wall = 0;
  double cpu = 0;
  bool ok = false;
};

// Reads a clock as seconds, so 12 s and 500000000 ns give 12.5. Callers use only differences
// between two readings of the same clock.
double Seconds(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

class GstBenchPassThroughCalculator : public kit::CalculatorBase {
 public:
  // The input accepts any packet type and the output takes its type from the input, so the stage
  // needs no knowledge of the frame type.
  static absl::Status GetContract(kit::CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    cc->Outputs().Index(0).SetSameAs(&cc->Inputs().Index(0));
    return absl::OkStatus();
  }
  absl::Status Process(kit::CalculatorContext* cc) override {
    // Hands on the input packet itself; no new payload is built, which keeps the stage's own cost
    // small.
    cc->Outputs().Index(0).AddPacket(cc->Inputs().Index(0).Value());
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(GstBenchPassThroughCalculator);

// A bundle folder whose graph resource passes every frame through.
class PassThroughBundle {
 public:
  PassThroughBundle() {
    std::string folder = "/tmp/velmora-gst-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so folder holds the real name afterwards. On
    // failure path_ stays empty, and the destructor relies on that.
    if (mkdtemp(folder.data()) == nullptr) return;
    path_ = folder;
    kit::CalculatorGraphConfig config;
    config.add_input_stream("input_video");
    kit::CalculatorGraphConfig::Node* node = config.add_node();
    node->set_calculator("GstBenchPassThroughCalculator");
    // Streams are joined by name: this must equal the graph input stream added above.
    node->add_input_stream("input_video");
    node->add_output_stream("output_video");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a run can read it.
    std::ofstream(path_ + "/velmora_gpu.binarypb", std::ios::binary)
        << config.SerializeAsString();
  }
  ~PassThroughBundle() {
    std::error_code error;
    // An empty path means no folder was made, so there is nothing to remove. The error_code
    // overload reports a failed removal without throwing from the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, error);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs on a streaming thread while RunPipeline reads the count from its own, hence the atomic.
// Returning OK lets the buffer pass and keeps the probe installed.
GstPadProbeReturn CountBuffer(GstPad*, GstPadProbeInfo*, gpointer counter) {
  static_cast<std::atomic<std::int64_t>*>(counter)->fetch_add(1);
  return GST_PAD_PROBE_OK;
}

// Runs a pipeline whose last element is named "sink" from PLAYING to EOS,
// after preroll, counting the buffers that reach the sink.
Measure RunPipeline(const std::string& description) {
  Measure measure;
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  // gst_parse_launch can set an error and still return a partly built pipeline, so both have to be
  // released.
  if (error != nullptr) {
    g_error_free(error);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return measure;
  }
  std::atomic<std::int64_t> counted{0};
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  // Here "sink" is the name of the element's input pad; in the line above it is the name given to
  // the element in the description.
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, CountBuffer, &counted,
                    nullptr);
  gst_object_unref(pad);
  gst_object_unref(sink);
  // PAUSED makes the pipeline build itself and push a first buffer to the sink, so opening files
  // and loading plugins stays out of the timed part.
  gst_element_set_state(pipeline, GST_STATE_PAUSED);
  // The state change is asynchronous, so this waits up to 30 seconds. A timeout or an error gives
  // another result and ends the run with ok false.
  if (gst_element_get_state(pipeline, nullptr, nullptr, 30 * GST_SECOND) !=
      GST_STATE_CHANGE_SUCCESS) {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return measure;
  }
  // Buffers that reached the sink during preroll are subtracted later. With identity, 2000 buffers
  // of which 1 was prerolled give 1999 timed frames.
  const std::int64_t prerolled = counted.load();
  const double wall = Seconds(CLOCK_MONOTONIC);
  const double cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  // Blocks until the stream ends, an error is posted or 300 seconds pass. A timeout returns null,
  // which leaves ok false just as an error does.
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, 300 * GST_SECOND,
      static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  measure.wall = Seconds(CLOCK_MONOTONIC) - wall;
  measure.cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu;
  measure.frames = counted.load() - prerolled;
  measure.ok =
      message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
  if (message != nullptr) gst_message_unref(message);
  gst_object_unref(bus);
  // The pipeline must be in NULL before its last reference goes. This also stops the streaming
  // threads while counted, which the probe points to, is still in scope.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return measure;
}

// Counts deliveries and lets the feeder wait for a free slot.
class Counter : public VelmoraDelegate {
 public:
  void velmoraDidOutputPixelBuffer(Velmora*, CVPixelBufferRef) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Changed under the mutex, so a waiter cannot miss the update between testing its condition
    // and going to sleep.
    ++delivered_;
    changed_.notify_all();
  }
  // Returns at once if the target is already reached. After 30 seconds without reaching it the
  // result is false, so a stalled run ends instead of hanging.
  bool WaitUntil(std::int64_t target) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return delivered_ >= target; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t delivered_ = 0;
};

// Velmora over a bundle's graph resource, fed `frames` frames cycled from
// `pictures`, offering each when fewer than 2 are in flight.
class BundleSegmenter : public Velmora {
 public:
  explicit BundleSegmenter(InitKey key) : Velmora(key) {}
  static std::shared_ptr<NSBundle> classBundle() { return Bundle(); }
  // The bundle is static because classBundle is static and has no instance to read it from. One
  // value serves the whole process, so runs must not overlap.
  static std::shared_ptr<NSBundle>& Bundle() {
    static std::shared_ptr<NSBundle> bundle;
    return bundle;
  }
};

Measure RunSegmenter(const std::string& bundle_folder,
                     const std::vector<PixelBufferRef>& pictures,
                     std::int64_t frames) {
  Measure measure;
  // Set before init and startGraph, so that classBundle already returns this run's bundle. An
  // empty folder name selects the library's own bundle.
  BundleSegmenter::Bundle() = bundle_folder.empty()
                                  ? NSBundle::bundleForClass<Velmora>()
                                  : NSBundle::bundleWithPath(bundle_folder);
  auto counter = std::make_shared<Counter>();
  std::shared_ptr<BundleSegmenter> segmenter = Velmora::init<BundleSegmenter>();
  segmenter->setDelegate(counter);
  segmenter->startGraph();
  // The first frame opens the stages (and loads the model): not timed.
  segmenter->processVideoFrame(pictures[0].get());
  if (!counter->WaitUntil(1)) return measure;
  const double wall = Seconds(CLOCK_MONOTONIC);
  const double cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID);
  for (std::int64_t i = 0; i < frames; ++i) {
    // The untimed frame counts as a delivery too. Before frame i, 1 + i frames were sent and at
    // least i delivered, so at most 1 is in flight and this one makes 2. For i = 5 that is 6 sent
    // and at least 5 back.
    if (!counter->WaitUntil(i)) return measure;
    segmenter->processVideoFrame(pictures[i % pictures.size()].get());
  }
  // The extra 1 is the untimed first frame. Waiting for the last delivery before reading the
  // clocks puts the final frames' work inside the measurement.
  measure.ok = counter->WaitUntil(frames + 1);
  measure.wall = Seconds(CLOCK_MONOTONIC) - wall;
  measure.cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu;
  measure.frames = frames;
  return measure;
}

// The clip's first frames as BGRA pixel buffers.
std::vector<PixelBufferRef> DecodeClip(int count) {
  std::vector<PixelBufferRef> frames;
  GstElement* pipeline = gst_parse_launch(
      absl::StrCat("filesrc location=", kClip,
                   " ! decodebin ! videoconvert ! video/x-raw,format=BGRA ! "
                   "appsink name=sink sync=false")
          .c_str(),
      nullptr);
  if (pipeline == nullptr) return frames;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  while (static_cast<int>(frames.size()) < count) {
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    // A null sample means end of stream or a stopped pipeline, so a clip shorter than count gives
    // fewer frames and a failed decode gives none.
    if (sample == nullptr) break;
    GstVideoInfo info;
    GstVideoFrame mapped;
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
        gst_video_frame_map(&mapped, &info, gst_sample_get_buffer(sample),
                            GST_MAP_READ)) {
      CVPixelBufferRef raw = nullptr;
      CVPixelBufferCreate(info.width, info.height, kCVPixelFormatType_32BGRA,
                          nullptr, &raw);
      PixelBufferRef frame = PixelBufferRef::Adopting(raw);
      auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(raw));
      for (int y = 0; y < info.height; ++y) {
        // Copies row by row because the two buffers may pad their rows differently. Only the
        // pixels are copied: 768 * 4 = 3072 bytes for a row of this clip.
        std::memcpy(base + y * CVPixelBufferGetBytesPerRow(raw),
                    static_cast<const std::uint8_t*>(
                        GST_VIDEO_FRAME_PLANE_DATA(&mapped, 0)) +
                        y * GST_VIDEO_FRAME_PLANE_STRIDE(&mapped, 0),
                    static_cast<std::size_t>(info.width) * 4);
      }
      // The mapping refers to the sample's buffer, so it is undone before the sample is released.
      gst_video_frame_unmap(&mapped);
      frames.push_back(std::move(frame));
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return frames;
}

void InitGStreamer() {
  // A function-local static is initialised once, however often the benchmarks call this. gst_init
  // has to come before the element is registered.
  static const bool once = [] {
    gst_init(nullptr, nullptr);
    return gst_velmora_register_static();
  }();
  (void)once;
}

// Leaves ok alone, since callers check it before adding. Rates taken from the sums weight each run
// by its length.
void Add(Measure& total, const Measure& one) {
  total.frames += one.frames;
  total.wall += one.wall;
  total.cpu += one.cpu;
}

void BM_ClipThroughput(benchmark::State& state) {
  InitGStreamer();
  if (!std::filesystem::exists(kClip)) {
    state.SkipWithError("vtest.avi is absent (Debian's opencv-doc)");
    return;
  }
  const std::vector<PixelBufferRef> cached = DecodeClip(kCachedFrames);
  if (cached.empty()) {
    state.SkipWithError("the clip does not decode");
    return;
  }
  const std::string decode =
      absl::StrCat("filesrc location=", kClip,
                   " ! decodebin ! videoconvert ! video/x-raw,format=BGRA");
  const std::string with_element =
      absl::StrCat(decode, " ! velmorasegment ! fakesink name=sink");
  const std::string without = absl::StrCat(decode, " ! fakesink name=sink");
  Measure element, plain, library;
  for (auto _ : state) {
    const Measure e = RunPipeline(with_element);
    const Measure p = RunPipeline(without);
    // The library gets as many frames as the element run counted, so the two are compared over
    // equal work. With 100 cached pictures, frame 250 reuses picture 50.
    const Measure l = RunSegmenter("", cached, e.frames > 0 ? e.frames : 795);
    if (!e.ok || !p.ok || !l.ok) {
      state.SkipWithError("a run failed");
      return;
    }
    Add(element, e);
    Add(plain, p);
    Add(library, l);
  }
  auto fps = [](const Measure& m) { return m.frames / m.wall; };
  auto cpu_ms = [](const Measure& m) { return 1e3 * m.cpu / m.frames; };
  state.counters["element_fps"] = fps(element);
  state.counters["without_fps"] = fps(plain);
  state.counters["library_fps"] = fps(library);
  // Divides by the slower of the two limits. With the library at 200 fps, the plain pipeline at
  // 500 and the element at 180, the ratio is 180 / 200 = 0.9.
  state.counters["goal_ratio"] =
      fps(element) / std::min(fps(library), fps(plain));
  state.counters["element_cpu_ms"] = cpu_ms(element);
  state.counters["without_cpu_ms"] = cpu_ms(plain);
  state.counters["library_cpu_ms"] = cpu_ms(library);
  // What remains after taking out decoding and the library's work: 12 ms with the element, 4
  // without it and 6 for the library leave 2 ms.
  state.counters["element_own_cpu_ms"] =
      cpu_ms(element) - cpu_ms(plain) - cpu_ms(library);
}
// Real time is used because the work happens on other threads, which the calling thread's CPU time
// would not show.
BENCHMARK(BM_ClipThroughput)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ElementOverhead(benchmark::State& state) {
  InitGStreamer();
  PassThroughBundle bundle;
  constexpr int kFrames = 2000;
  // Each buffer must hold exactly one frame of the caps that follow: 768 * 576 * 4 = 1769472
  // bytes. The frame rate is only part of the caps, as fakesink does not wait on the clock by
  // default.
  const std::string source = absl::StrCat(
      "fakesrc num-buffers=", kFrames,
      " sizetype=fixed sizemax=", kClipWidth * kClipHeight * 4,
      " filltype=nothing ! video/x-raw,format=BGRA,width=", kClipWidth,
      ",height=", kClipHeight, ",framerate=10/1");
  const std::string with_element =
      absl::StrCat(source, " ! velmorasegment bundle=", bundle.path(),
                   " ! fakesink name=sink");
  const std::string with_identity =
      absl::StrCat(source, " ! identity ! fakesink name=sink");
  // Four buffers are cycled, and their contents are left unset because the pass-through stage does
  // not read pixels.
  std::vector<PixelBufferRef> pictures;
  for (int i = 0; i < 4; ++i) {
    CVPixelBufferRef raw = nullptr;
    CVPixelBufferCreate(kClipWidth, kClipHeight, kCVPixelFormatType_32BGRA,
                        nullptr, &raw);
    pictures.push_back(PixelBufferRef::Adopting(raw));
  }
  Measure element, identity, segmenter;
  for (auto _ : state) {
    const Measure e = RunPipeline(with_element);
    const Measure i = RunPipeline(with_identity);
    const Measure s = RunSegmenter(bundle.path(), pictures, kFrames);
    if (!e.ok || !i.ok || !s.ok) {
      state.SkipWithError("a run failed");
      return;
    }
    Add(element, e);
    Add(identity, i);
    Add(segmenter, s);
  }
  auto us = [](double seconds, const Measure& m) {
    return 1e6 * seconds / m.frames;
  };
  state.counters["element_wall_us"] = us(element.wall, element);
  state.counters["identity_wall_us"] = us(identity.wall, identity);
  state.counters["segmenter_wall_us"] = us(segmenter.wall, segmenter);
  // Identity stands for the cost of the pipeline and the segmenter run for the library's. If they
  // take 30 and 20 us and the element run 60, the element's own share is 10 us.
  state.counters["element_cpu_us"] = us(element.cpu, element) -
                                     us(identity.cpu, identity) -
                                     us(segmenter.cpu, segmenter);
}
BENCHMARK(BM_ElementOverhead)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
