#include "tests/gstreamer/gst_test_support.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <cstring>

#include "absl/strings/str_cat.h"
#include "google/protobuf/text_format.h"
#include "gstreamer/gst_velmora_segment.h"
#include "gtest/gtest.h"
#include "kit/framework/calculator.pb.h"
#include "opencv2/core.hpp"
#include "opencv2/imgcodecs.hpp"
#include "platform/cv_pixel_buffer.h"

// AddressSanitizer's leak check, in these tests only: GLib and the libraries
// GStreamer loads allocate memory in their load-time constructors that they
// never free (GLib's first quark table, given up when the table grows). The
// allocations are recognised by the loader's _dl_init on their stack, which
// the frame-pointer unwinder cannot reach through those libraries, so
// allocation stacks are unwound from the unwind tables instead.
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
extern "C" const char* __lsan_default_suppressions() {
  return "leak:_dl_init\n";
}

// ThreadSanitizer, in these tests only: GLib, GStreamer and the GStreamer
// plugins the tests load are not instrumented, and they order their threads
// with atomics and futexes that ThreadSanitizer cannot see, so the memory
// they allocate and free in one thread and hand to another looks raced.
// What those libraries call is ignored (including the threads they start:
// see Publication below); the element's own code, the library's and the
// tests' stay checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so\n"
         "called_from_lib:libgobject-2.0.so\n"
         "called_from_lib:libgstreamer-1.0.so\n"
         "called_from_lib:libgstbase-1.0.so\n"
         "called_from_lib:libgstvideo-1.0.so\n"
         "called_from_lib:libgstapp-1.0.so\n"
         "called_from_lib:libgstapp.so\n"
         "called_from_lib:libgstcoreelements.so\n"
         "called_from_lib:libgstvideotestsrc.so\n";
}

namespace velmora::testing {
namespace {

// GStreamer's threads reach a TestPipeline through GLib (a signal, a probe)
// after it was built, an order ThreadSanitizer cannot see, as GLib's
// threads are started where it does not look. The object is published under
// this mutex when built and taken under it in every callback, so the order
// is plain to it too. (constexpr-constructed: no thread writes it.)
std::mutex& Publication() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

void InitGStreamer() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(gst_velmora_register_static());
  });
}

std::string GraphBytes(const std::string& text) {
  kit::CalculatorGraphConfig graph;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &graph))
      << text;
  return graph.SerializeAsString();
}

TestBundle::TestBundle(bool with_models) {
  dir_.WriteFile("velmora_gpu.binarypb",
                 GraphBytes(PipelineGraphText(/*connect_selection=*/false)));
  if (with_models) {
    dir_.WriteFile("velmora.tflite", SquareSkinModel());
    dir_.WriteFile("velmora_landscape.tflite", LandscapeSkinModel());
  }
}

void TestBundle::Add(const std::string& name, const std::string& bytes) {
  dir_.WriteFile(name, bytes);
}

std::string TestBundle::AddPicture(const std::string& name, int width,
                                   int height, Bgra colour) {
  const cv::Mat picture(height, width, CV_8UC3,
                        cv::Scalar(colour.b, colour.g, colour.r));
  const std::string path = dir_.path() + "/" + name;
  EXPECT_TRUE(cv::imwrite(path, picture)) << path;
  return path;
}

TestPipeline::TestPipeline(const std::string& description, bool keep_pixels)
    : keep_pixels_(keep_pixels) {
  InitGStreamer();
  GError* error = nullptr;
  pipeline_ = gst_parse_launch(description.c_str(), &error);
  if (error != nullptr) {
    ADD_FAILURE() << description << ": " << error->message;
    g_error_free(error);
  }
  if (pipeline_ == nullptr) return;
  gst_object_ref_sink(pipeline_);
  if (GstElement* sink = Element("out")) {
    g_object_set(sink, "emit-signals", TRUE, "sync", FALSE, nullptr);
    g_signal_connect(sink, "new-sample", G_CALLBACK(&TestPipeline::OnSample),
                     this);
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_FLUSH,
                      &TestPipeline::OnEvent, this, nullptr);
    gst_object_unref(pad);
    gst_object_unref(sink);
  }
  std::lock_guard<std::mutex> published(Publication());
}

TestPipeline::~TestPipeline() {
  if (pipeline_ == nullptr) return;
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  gst_object_unref(pipeline_);
}

GstElement* TestPipeline::Element(const std::string& name) const {
  if (pipeline_ == nullptr) return nullptr;
  return gst_bin_get_by_name(GST_BIN(pipeline_), name.c_str());
}

GstStateChangeReturn TestPipeline::SetState(GstState state) {
  return gst_element_set_state(pipeline_, state);
}

RunResult TestPipeline::Run(std::chrono::milliseconds timeout) {
  if (pipeline_ == nullptr) return {};
  SetState(GST_STATE_PLAYING);
  RunResult result = Wait(timeout);
  SetState(GST_STATE_NULL);
  return result;
}

RunResult TestPipeline::Wait(std::chrono::milliseconds timeout) {
  RunResult result;
  GstBus* bus = gst_element_get_bus(pipeline_);
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, static_cast<GstClockTime>(timeout.count()) * GST_MSECOND,
      static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  gst_object_unref(bus);
  if (message == nullptr) {
    result.timed_out = true;
  } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
    result.eos = true;
  } else {
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    result.error = error != nullptr ? error->message : "";
    result.error_debug = debug != nullptr ? debug : "";
    result.error_source = GST_OBJECT_NAME(GST_MESSAGE_SRC(message));
    g_clear_error(&error);
    g_free(debug);
  }
  if (message != nullptr) gst_message_unref(message);
  std::lock_guard<std::mutex> lock(mutex_);
  result.frames = frames_;
  return result;
}

std::size_t TestPipeline::frames_so_far() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_.size();
}

namespace {

// GLib's slice allocator hands a freed buffer's memory to the next buffer
// without ThreadSanitizer seeing it, so a write here would later look raced
// with the element's thread reading another buffer at the same address.
__attribute__((no_sanitize("thread"))) void SetTimes(GstBuffer* buffer,
                                                     GstClockTime pts,
                                                     GstClockTime duration) {
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = duration;
}

}  // namespace

GstFlowReturn TestPipeline::OnSample(GstElement* sink, gpointer self) {
  { std::lock_guard<std::mutex> published(Publication()); }
  GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
  if (sample == nullptr) return GST_FLOW_EOS;
  static_cast<TestPipeline*>(self)->Record(sample);
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

GstPadProbeReturn TestPipeline::OnEvent(GstPad* /*pad*/, GstPadProbeInfo* info,
                                        gpointer self) {
  { std::lock_guard<std::mutex> published(Publication()); }
  if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP) {
    auto* pipeline = static_cast<TestPipeline*>(self);
    std::lock_guard<std::mutex> lock(pipeline->mutex_);
    pipeline->last_flush_ = pipeline->frames_.size();
  }
  return GST_PAD_PROBE_OK;
}

std::vector<OutFrame> TestPipeline::FramesAfterLastFlush() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<OutFrame>(frames_.begin() + last_flush_, frames_.end());
}

void TestPipeline::Record(GstSample* sample) {
  OutFrame frame;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  frame.pts = GST_BUFFER_PTS(buffer);
  frame.duration = GST_BUFFER_DURATION(buffer);
  frame.flags = GST_BUFFER_FLAGS(buffer);
  GstVideoInfo info;
  if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) {
    frame.format = gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info));
    frame.width = GST_VIDEO_INFO_WIDTH(&info);
    frame.height = GST_VIDEO_INFO_HEIGHT(&info);
    frame.bytes_per_pixel = GST_VIDEO_INFO_COMP_PSTRIDE(&info, 0);
    GstVideoFrame mapped;
    if (keep_pixels_ &&
        gst_video_frame_map(&mapped, &info, buffer, GST_MAP_READ)) {
      const std::size_t row =
          static_cast<std::size_t>(frame.width) * frame.bytes_per_pixel;
      frame.pixels.resize(row * frame.height);
      const auto* data = static_cast<const std::uint8_t*>(
          GST_VIDEO_FRAME_PLANE_DATA(&mapped, 0));
      const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&mapped, 0);
      for (int y = 0; y < frame.height; ++y) {
        std::memcpy(frame.pixels.data() + row * y, data + y * stride, row);
      }
      gst_video_frame_unmap(&mapped);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  frames_.push_back(std::move(frame));
}

void TestPipeline::PushFrame(const std::vector<std::uint8_t>& bgra, int width,
                             int height, GstClockTime pts,
                             GstClockTime duration) {
  GstElement* source = Element("in");
  ASSERT_NE(source, nullptr) << "no appsrc named in";
  if (width != pushed_width_ || height != pushed_height_) {
    GstCaps* caps = gst_caps_new_simple(
        "video/x-raw", "format", G_TYPE_STRING, "BGRA", "width", G_TYPE_INT,
        width, "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, 30,
        1, nullptr);
    gst_app_src_set_caps(GST_APP_SRC(source), caps);
    gst_caps_unref(caps);
    pushed_width_ = width;
    pushed_height_ = height;
  }
  GstBuffer* buffer = gst_buffer_new_memdup(bgra.data(), bgra.size());
  SetTimes(buffer, pts, duration);
  EXPECT_EQ(gst_app_src_push_buffer(GST_APP_SRC(source), buffer), GST_FLOW_OK);
  gst_object_unref(source);
}

void TestPipeline::EndOfStream() {
  GstElement* source = Element("in");
  ASSERT_NE(source, nullptr) << "no appsrc named in";
  gst_app_src_end_of_stream(GST_APP_SRC(source));
  gst_object_unref(source);
}

void ExpectSameFrames(const RunResult& with, const RunResult& without) {
  ASSERT_EQ(with.frames.size(), without.frames.size());
  for (std::size_t i = 0; i < with.frames.size(); ++i) {
    SCOPED_TRACE(absl::StrCat("frame ", i));
    EXPECT_EQ(with.frames[i].pts, without.frames[i].pts);
    EXPECT_EQ(with.frames[i].duration, without.frames[i].duration);
    EXPECT_EQ(with.frames[i].flags, without.frames[i].flags);
  }
}

std::vector<std::uint8_t> DiscFrame(int width, int height) {
  PixelBufferRef frame = MakeDiscFrame(width, height);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * 4);
  CVPixelBufferLockBaseAddress(frame.get(), kCVPixelBufferLock_ReadOnly);
  const auto* base = static_cast<const std::uint8_t*>(
      CVPixelBufferGetBaseAddress(frame.get()));
  const std::size_t stride = CVPixelBufferGetBytesPerRow(frame.get());
  for (int y = 0; y < height; ++y) {
    std::memcpy(bytes.data() + static_cast<std::size_t>(y) * width * 4,
                base + y * stride, static_cast<std::size_t>(width) * 4);
  }
  CVPixelBufferUnlockBaseAddress(frame.get(), kCVPixelBufferLock_ReadOnly);
  return bytes;
}

}  // namespace velmora::testing
