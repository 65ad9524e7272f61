// Helpers for the velmorasegment tests: GStreamer started once with the
// element registered in-process, pipelines from a gst-launch description run
// to their end with every buffer that reaches the appsink "out" recorded,
// bundle folders with chosen model files, and frames fed through an appsrc.
#ifndef VELMORA_TESTS_GSTREAMER_GST_TEST_SUPPORT_H_
#define VELMORA_TESTS_GSTREAMER_GST_TEST_SUPPORT_H_

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tests/modules/pipeline_test_support.h"
#include "tests/platform/temp_dir.h"

namespace velmora::testing {

// gst_init and the element's registration, once per process.
void InitGStreamer();

// A bundle folder: a graph resource that puts the person mask on
// output_video (input_video -> VelmoraGpu -> output_video) and, when asked
// for, the skin-tone network as both model files.
class TestBundle {
 public:
  explicit TestBundle(bool with_models = true);
  void Add(const std::string& name, const std::string& bytes);
  // A width x height PNG picture of one colour; returns its path.
  std::string AddPicture(const std::string& name, int width, int height,
                         Bgra colour);
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// The wire form of a graph configuration in text form.
std::string GraphBytes(const std::string& text);

// One buffer that reached the appsink.
struct OutFrame {
  GstClockTime pts = GST_CLOCK_TIME_NONE;
  GstClockTime duration = GST_CLOCK_TIME_NONE;
  guint flags = 0;
  std::string format;
  int width = 0;
  int height = 0;
  // The pixels, row after row without padding (only when kept).
  std::vector<std::uint8_t> pixels;
  int bytes_per_pixel = 0;

  std::uint8_t at(int x, int y, int channel = 0) const {
    return pixels[(static_cast<std::size_t>(y) * width + x) * bytes_per_pixel +
                  channel];
  }
};

struct RunResult {
  std::vector<OutFrame> frames;
  bool eos = false;
  bool timed_out = false;
  // The first error on the bus: its message, debug text and source name.
  std::string error;
  std::string error_debug;
  std::string error_source;
};

// A pipeline from a gst-launch description. An appsink named "out", when
// present, records every buffer (sync off) and where flushes came.
class TestPipeline {
 public:
  explicit TestPipeline(const std::string& description,
                        bool keep_pixels = false);
  ~TestPipeline();
  TestPipeline(const TestPipeline&) = delete;
  TestPipeline& operator=(const TestPipeline&) = delete;

  GstElement* pipeline() const { return pipeline_; }
  // A named element (a new reference), or null.
  GstElement* Element(const std::string& name) const;

  GstStateChangeReturn SetState(GstState state);
  // Sets PLAYING and waits for EOS or the first error; ends in NULL.
  RunResult Run(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits for EOS or an error without changing the state.
  RunResult Wait(std::chrono::milliseconds timeout);
  // Buffers recorded so far.
  std::size_t frames_so_far();
  // The buffers recorded after the last flush-stop event reached the
  // appsink (all of them when there was none).
  std::vector<OutFrame> FramesAfterLastFlush();

  // For appsrc "in": pushes a BGRA frame of `bgra` (rows of 4 * width bytes)
  // at `pts`, after setting caps for its size when they change.
  void PushFrame(const std::vector<std::uint8_t>& bgra, int width, int height,
                 GstClockTime pts, GstClockTime duration);
  void EndOfStream();

 private:
  static GstFlowReturn OnSample(GstElement* sink, gpointer self);
  static GstPadProbeReturn OnEvent(GstPad* pad, GstPadProbeInfo* info,
                                   gpointer self);
  void Record(GstSample* sample);

  GstElement* pipeline_ = nullptr;
  bool keep_pixels_;
  std::mutex mutex_;
  std::vector<OutFrame> frames_;
  std::size_t last_flush_ = 0;
  int pushed_width_ = 0;
  int pushed_height_ = 0;
};

// The frames of `with` match those of `without` (the same source without
// the element) one for one: timestamps, durations and flags.
void ExpectSameFrames(const RunResult& with, const RunResult& without);

// MakeDiscFrame's picture (a skin-coloured disc on blue, see
// tests/modules/pipeline_test_support.h) as rows of 4 * width bytes.
std::vector<std::uint8_t> DiscFrame(int width, int height);

}  // namespace velmora::testing

#endif  // VELMORA_TESTS_GSTREAMER_GST_TEST_SUPPORT_H_
