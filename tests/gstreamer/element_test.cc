// velmorasegment in whole pipelines: every frame comes out once, in order,
// with its timestamps and the caps of the chosen view; the mask values on
// frames whose mask is known; caps changes; the model choice; the latency it
// reports; and the errors a user sees on the bus.
#include <gst/gst.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "tests/gstreamer/gst_test_support.h"
#include "tests/modules/pipeline_test_support.h"

namespace velmora::testing {
namespace {

class ElementTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitGStreamer(); }
};

std::string TestSource(int frames, int width, int height) {
  return absl::StrCat("videotestsrc num-buffers=", frames,
                      " pattern=ball ! video/x-raw,format=BGRA,width=", width,
                      ",height=", height, ",framerate=30/1");
}

struct ViewCase {
  const char* view;
  const char* format;
  int width;
  int height;
};

TEST_F(ElementTest, EveryFrameComesOutOnceInOrderWithTheViewsCaps) {
  TestBundle bundle;
  const std::string background =
      bundle.AddPicture("background.png", 64, 48, kGreen);
  // 322 pixels make rows of pixel buffers longer than the caps' rows.
  const ViewCase cases[] = {
      {"output", "BGRA", 320, 240},  {"mask", "GRAY8", 320, 240},
      {"overlay", "BGRA", 320, 240}, {"blur", "BGRA", 320, 240},
      {"replace", "BGRA", 320, 240}, {"output", "BGRA", 322, 178},
      {"mask", "GRAY8", 322, 178},   {"blur", "BGRA", 322, 178}};
  constexpr int kFrames = 24;
  for (const ViewCase& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.view, " ", c.width, "x", c.height));
    const std::string source = TestSource(kFrames, c.width, c.height);
    TestPipeline element(absl::StrCat(
        source, " ! velmorasegment view=", c.view, " bundle=", bundle.path(),
        " background=", background, " ! appsink name=out"));
    TestPipeline reference(
        absl::StrCat(source, " ! identity ! appsink name=out"));
    const RunResult with = element.Run();
    const RunResult without = reference.Run();
    ASSERT_TRUE(with.eos) << with.error;
    ASSERT_EQ(with.frames.size(), static_cast<std::size_t>(kFrames));
    ExpectSameFrames(with, without);
    for (std::size_t i = 1; i < with.frames.size(); ++i) {
      EXPECT_GT(with.frames[i].pts, with.frames[i - 1].pts);
    }
    for (const OutFrame& frame : with.frames) {
      EXPECT_EQ(frame.format, c.format);
      EXPECT_EQ(frame.width, c.width);
      EXPECT_EQ(frame.height, c.height);
    }
  }
}

// Disc frames through appsrc; the skin-tone network's mask is high on the
// disc and low around it.
TEST_F(ElementTest, MaskValuesFollowThePicture) {
  TestBundle bundle;
  for (const char* view : {"mask", "output"}) {
    SCOPED_TRACE(view);
    TestPipeline pipeline(
        absl::StrCat("appsrc name=in format=time ! velmorasegment view=", view,
                     " bundle=", bundle.path(), " ! appsink name=out"),
        /*keep_pixels=*/true);
    pipeline.SetState(GST_STATE_PLAYING);
    const std::vector<std::uint8_t> disc = DiscFrame(320, 240);
    for (int i = 0; i < 4; ++i) {
      pipeline.PushFrame(disc, 320, 240, i * GST_SECOND / 30, GST_SECOND / 30);
    }
    pipeline.EndOfStream();
    const RunResult result = pipeline.Wait(std::chrono::seconds(60));
    pipeline.SetState(GST_STATE_NULL);
    ASSERT_TRUE(result.eos) << result.error;
    ASSERT_EQ(result.frames.size(), 4u);
    for (const OutFrame& frame : result.frames) {
      const bool mask = std::string(view) == "mask";
      ASSERT_EQ(frame.bytes_per_pixel, mask ? 1 : 4);
      const int red = mask ? 0 : 2;
      EXPECT_GT(frame.at(160, 120, red), 230);
      EXPECT_LT(frame.at(4, 4, red), 13);
      if (!mask) {
        // The graph's BGRA mask as it came: red and alpha equal, no green
        // or blue.
        EXPECT_EQ(frame.at(160, 120, 3), frame.at(160, 120, 2));
        EXPECT_EQ(frame.at(160, 120, 1), 0);
        EXPECT_EQ(frame.at(160, 120, 0), 0);
      }
    }
  }
}

// The picture views on disc frames (a skin-coloured disc on blue): the
// person is kept and the rest tinted, blurred or replaced by the green
// picture, as the view says; the cut-out keeps every colour and makes the
// rest transparent.
TEST_F(ElementTest, PictureViewsShowThePersonAndTheirBackground) {
  TestBundle bundle;
  const std::string background =
      bundle.AddPicture("background.png", 32, 24, kGreen);
  const struct {
    const char* view;
    Bgra centre;  // the disc
    Bgra corner;  // around it
    bool centre_changes;
    bool alpha_is_mask;
  } cases[] = {{"overlay", kSkin, kBlue, true, false},
               {"blur", kSkin, kBlue, false, false},
               {"replace", kSkin, kGreen, false, false},
               {"cutout", kSkin, kBlue, false, true}};
  auto near = [](const OutFrame& frame, int x, int y, Bgra colour) {
    return std::abs(frame.at(x, y, 0) - colour.b) <= 4 &&
           std::abs(frame.at(x, y, 1) - colour.g) <= 4 &&
           std::abs(frame.at(x, y, 2) - colour.r) <= 4;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view);
    TestPipeline pipeline(
        absl::StrCat("appsrc name=in format=time ! velmorasegment view=",
                     c.view, " bundle=", bundle.path(),
                     " background=", background, " ! appsink name=out"),
        /*keep_pixels=*/true);
    pipeline.SetState(GST_STATE_PLAYING);
    const std::vector<std::uint8_t> disc = DiscFrame(320, 240);
    for (int i = 0; i < 3; ++i) {
      pipeline.PushFrame(disc, 320, 240, i * GST_SECOND / 30, GST_SECOND / 30);
    }
    pipeline.EndOfStream();
    const RunResult result = pipeline.Wait(std::chrono::seconds(60));
    pipeline.SetState(GST_STATE_NULL);
    ASSERT_TRUE(result.eos) << result.error;
    ASSERT_EQ(result.frames.size(), 3u);
    for (const OutFrame& frame : result.frames) {
      ASSERT_EQ(frame.format, "BGRA");
      EXPECT_EQ(near(frame, 160, 120, c.centre), !c.centre_changes);
      EXPECT_TRUE(near(frame, 4, 4, c.corner));
      if (c.alpha_is_mask) {
        EXPECT_GT(frame.at(160, 120, 3), 240) << "the person is opaque";
        EXPECT_LT(frame.at(4, 4, 3), 10) << "the rest is transparent";
      }
    }
  }
}

// Size and shape change twice; with model=auto the element changes to the
// landscape model and back, and every frame's mask is right for its size.
TEST_F(ElementTest, CapsChangeMidStream) {
  TestBundle bundle;
  TestPipeline pipeline(
      absl::StrCat("appsrc name=in format=time ! velmorasegment view=mask "
                   "bundle=",
                   bundle.path(), " ! appsink name=out"),
      /*keep_pixels=*/true);
  pipeline.SetState(GST_STATE_PLAYING);
  const struct {
    int width, height;
  } sizes[] = {{320, 240}, {320, 240}, {256, 144}, {256, 144},
               {256, 144}, {200, 200}, {320, 240}};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    pipeline.PushFrame(DiscFrame(sizes[i].width, sizes[i].height),
                       sizes[i].width, sizes[i].height, i * GST_SECOND / 30,
                       GST_SECOND / 30);
  }
  pipeline.EndOfStream();
  const RunResult result = pipeline.Wait(std::chrono::seconds(60));
  pipeline.SetState(GST_STATE_NULL);
  ASSERT_TRUE(result.eos) << result.error;
  ASSERT_EQ(result.frames.size(), std::size(sizes));
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(absl::StrCat("frame ", i));
    const OutFrame& frame = result.frames[i];
    EXPECT_EQ(frame.pts, i * GST_SECOND / 30);
    ASSERT_EQ(frame.width, sizes[i].width);
    ASSERT_EQ(frame.height, sizes[i].height);
    EXPECT_GT(frame.at(frame.width / 2, frame.height / 2), 230);
    EXPECT_LT(frame.at(4, 4), 13);
  }
}

// The latency query answers with upstream's latency plus the two slots'
// worth of frames at the stream's rate.
TEST_F(ElementTest, ReportsTheLatencyOfItsTwoSlots) {
  TestBundle bundle;
  TestPipeline pipeline(absl::StrCat(
      TestSource(100, 320, 240),
      " ! velmorasegment name=seg bundle=", bundle.path(), " ! fakesink"));
  pipeline.SetState(GST_STATE_PAUSED);
  ASSERT_NE(gst_element_get_state(pipeline.pipeline(), nullptr, nullptr,
                                  10 * GST_SECOND),
            GST_STATE_CHANGE_FAILURE);
  auto latency = [](GstPad* pad) {
    GstQuery* query = gst_query_new_latency();
    EXPECT_TRUE(gst_pad_query(pad, query));
    gboolean live = TRUE;
    GstClockTime min = 0;
    GstClockTime max = 0;
    gst_query_parse_latency(query, &live, &min, &max);
    gst_query_unref(query);
    return std::make_pair(live, min);
  };
  GstElement* element = pipeline.Element("seg");
  GstPad* src = gst_element_get_static_pad(element, "src");
  GstPad* sink = gst_element_get_static_pad(element, "sink");
  GstPad* upstream = gst_pad_get_peer(sink);
  const auto [live, ours] = latency(src);
  const auto [upstream_live, theirs] = latency(upstream);
  EXPECT_EQ(live, upstream_live);
  EXPECT_EQ(ours - theirs, 2 * gst_util_uint64_scale_int(GST_SECOND, 1, 30));
  gst_object_unref(upstream);
  gst_object_unref(sink);
  gst_object_unref(src);
  gst_object_unref(element);
}

// model=auto takes the landscape model for frames wider than 4:3, which
// this bundle lacks; a chosen model is taken whatever the shape.
TEST_F(ElementTest, TheModelFollowsTheFrameShapeUnlessChosen) {
  TestBundle square_only(/*with_models=*/false);
  square_only.Add("velmora.tflite", SquareSkinModel());
  const struct {
    const char* model;
    int width, height;
    bool works;
  } cases[] = {{"auto", 320, 240, true},
               {"auto", 320, 180, false},
               {"square", 320, 180, true},
               {"landscape", 320, 240, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.model, " ", c.width, "x", c.height));
    TestPipeline pipeline(absl::StrCat(
        TestSource(6, c.width, c.height), " ! velmorasegment name=seg model=",
        c.model, " bundle=", square_only.path(), " ! appsink name=out"));
    const RunResult result = pipeline.Run(std::chrono::seconds(30));
    EXPECT_EQ(result.eos, c.works) << result.error;
    EXPECT_EQ(result.frames.size(), c.works ? 6u : 0u);
    if (!c.works) {
      EXPECT_EQ(result.error_source, "seg");
    }
  }
}

// quality=accurate reads the accurate tier's files from the bundle: a
// bundle that holds only those (the skin-tone network under the accurate
// names) gives the disc's mask; one without them posts an element error
// naming the missing file.
TEST_F(ElementTest, AccurateQualityReadsTheAccurateModelFiles) {
  TestBundle accurate(/*with_models=*/false);
  accurate.Add("velmora_accurate.tflite", SquareSkinModel());
  TestBundle fast_only;
  for (const auto& [bundle, works] :
       {std::pair<const TestBundle*, bool>{&accurate, true},
        {&fast_only, false}}) {
    SCOPED_TRACE(works ? "accurate files" : "fast files only");
    TestPipeline pipeline(
        absl::StrCat("appsrc name=in format=time ! velmorasegment name=seg "
                     "view=mask quality=accurate model=square bundle=",
                     bundle->path(), " ! appsink name=out"),
        /*keep_pixels=*/true);
    pipeline.SetState(GST_STATE_PLAYING);
    const std::vector<std::uint8_t> disc = DiscFrame(320, 240);
    for (int i = 0; i < 3; ++i) {
      pipeline.PushFrame(disc, 320, 240, i * GST_SECOND / 30, GST_SECOND / 30);
    }
    pipeline.EndOfStream();
    const RunResult result = pipeline.Wait(std::chrono::seconds(60));
    pipeline.SetState(GST_STATE_NULL);
    EXPECT_FALSE(result.timed_out);
    if (works) {
      ASSERT_TRUE(result.eos) << result.error;
      ASSERT_EQ(result.frames.size(), 3u);
      for (const OutFrame& frame : result.frames) {
        EXPECT_GT(frame.at(160, 120), 230);
        EXPECT_LT(frame.at(4, 4), 13);
      }
    } else {
      EXPECT_FALSE(result.eos);
      EXPECT_EQ(result.error_source, "seg");
      EXPECT_NE(result.error.find("model velmora_accurate.tflite: not found"),
                std::string::npos)
          << result.error;
      EXPECT_TRUE(result.frames.empty());
    }
  }
}

// The mask controls are properties with the front ends' ranges: a value out
// of range is refused by GObject (the property keeps its value), and on the
// disc frames softness 0 cuts the mask hard while feather moves its edge.
TEST_F(ElementTest, MaskControlsAreCheckedPropertiesThatShapeTheMask) {
  GstElement* element = gst_element_factory_make("velmorasegment", nullptr);
  ASSERT_NE(element, nullptr);
  const struct {
    const char* name;
    double bad;
  } ranges[] = {{"smoothing", 1.5}, {"threshold", -0.1},
                {"softness", 2},    {"refine-radius", 0},
                {"feather", 101},   {"blur-strength", 2000}};
  for (const auto& r : ranges) {
    SCOPED_TRACE(r.name);
    GParamSpec* property =
        g_object_class_find_property(G_OBJECT_GET_CLASS(element), r.name);
    ASSERT_NE(property, nullptr);
    GValue value = G_VALUE_INIT;
    g_value_init(&value, G_PARAM_SPEC_VALUE_TYPE(property));
    if (G_VALUE_HOLDS_DOUBLE(&value)) {
      g_value_set_double(&value, r.bad);
    } else {
      g_value_set_int(&value, static_cast<int>(r.bad));
    }
    EXPECT_TRUE(g_param_value_validate(property, &value))
        << "accepted out of range";
    g_value_unset(&value);
  }
  gdouble smoothing = 0;
  gboolean refine = TRUE;
  g_object_get(element, "smoothing", &smoothing, "refine", &refine, nullptr);
  EXPECT_DOUBLE_EQ(smoothing, 0.9);
  EXPECT_FALSE(refine);
  gst_object_unref(element);

  TestBundle bundle;
  std::vector<int> edge_pixels;
  for (const char* controls :
       {"smoothing=0 softness=0", "smoothing=0 softness=0 feather=12",
        "smoothing=0 softness=0 feather=-12"}) {
    SCOPED_TRACE(controls);
    TestPipeline pipeline(
        absl::StrCat("appsrc name=in format=time ! velmorasegment view=mask ",
                     controls, " bundle=", bundle.path(),
                     " ! appsink name=out"),
        /*keep_pixels=*/true);
    pipeline.SetState(GST_STATE_PLAYING);
    const std::vector<std::uint8_t> disc = DiscFrame(320, 240);
    for (int i = 0; i < 3; ++i) {
      pipeline.PushFrame(disc, 320, 240, i * GST_SECOND / 30, GST_SECOND / 30);
    }
    pipeline.EndOfStream();
    const RunResult result = pipeline.Wait(std::chrono::seconds(60));
    pipeline.SetState(GST_STATE_NULL);
    ASSERT_TRUE(result.eos) << result.error;
    ASSERT_EQ(result.frames.size(), 3u);
    int lit = 0;
    for (int y = 0; y < 240; ++y) {
      for (int x = 0; x < 320; ++x) {
        const int v = result.frames[2].at(x, y);
        if (std::string(controls) == "smoothing=0 softness=0") {
          ASSERT_TRUE(v == 0 || v == 255) << x << "," << y << ": " << v;
        }
        lit += v >= 128;
      }
    }
    edge_pixels.push_back(lit);
  }
  EXPECT_GT(edge_pixels[1], edge_pixels[0] * 5 / 4);
  EXPECT_LT(edge_pixels[2], edge_pixels[0] * 3 / 4);
}

// What the user sees when the element cannot work: an error from the
// element on the bus, and a pipeline that ends instead of hanging.
TEST_F(ElementTest, FailuresPostAnElementErrorAndStopThePipeline) {
  struct ErrorCase {
    const char* name;
    std::string bundle;   // the element's bundle property
    std::string view;     // and any other properties
    std::string message;  // a part of the error's message
  };
  TestBundle no_models(/*with_models=*/false);
  TestBundle damaged_model(/*with_models=*/false);
  damaged_model.Add("velmora.tflite", "not a model");
  TestBundle unknown_stage;
  unknown_stage.Add("velmora_gpu.binarypb", GraphBytes(R"pb(
                      input_stream: "input_video"
                      node {
                        calculator: "NoSuchCalculator"
                        input_stream: "input_video"
                        output_stream: "output_video"
                      }
                    )pb"));
  TempDir no_graph;
  TestBundle not_a_picture;
  not_a_picture.Add("background.png", "not a picture");
  // FIFOs where the model files and the background should be: a plain open
  // would wait for a writer for ever.
  TestBundle fifos(/*with_models=*/false);
  for (const char* name :
       {"velmora.tflite", "velmora_landscape.tflite", "background.png"}) {
    ASSERT_EQ(::mkfifo((fifos.path() + "/" + name).c_str(), 0600), 0);
  }
  const std::string fifo_background = fifos.path() + "/background.png";
  const ErrorCase cases[] = {
      {"no model files", no_models.path(), "mask", ""},
      {"a damaged model", damaged_model.path(), "mask", ""},
      {"a graph resource that does not start", unknown_stage.path(), "output",
       "Failed to start graph:"},
      {"no graph resource", no_graph.path(), "output", "velmora_gpu.binarypb"},
      {"no such folder", "/nonexistent/velmora-bundle", "mask",
       "no such folder"},
      {"replace without a background", no_graph.path(), "replace",
       "needs a background picture"},
      {"a background that is no picture", not_a_picture.path(),
       "replace background=" + not_a_picture.path() + "/background.png", ""},
      {"a FIFO as the model file", fifos.path(), "mask",
       "velmora.tflite' is a FIFO, not a regular file"},
      {"a FIFO as the background", not_a_picture.path(),
       "replace background=" + fifo_background,
       "background '" + fifo_background + "' is a FIFO, not a regular file"},
      {"a directory as the background", not_a_picture.path(),
       "replace background=" + fifos.path(),
       "is a directory, not a regular file"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestPipeline pipeline(absl::StrCat(
        TestSource(60, 320, 240), " ! velmorasegment name=seg view=", c.view,
        " bundle=", c.bundle, " ! appsink name=out"));
    const RunResult result = pipeline.Run(std::chrono::seconds(30));
    EXPECT_FALSE(result.timed_out);
    EXPECT_FALSE(result.eos);
    EXPECT_EQ(result.error_source, "seg");
    EXPECT_NE(result.error.find(c.message), std::string::npos) << result.error;
    EXPECT_TRUE(result.frames.empty());
  }
}

// A graph that stops delivering (against the rule of one output frame per
// input frame) ends the stream with an element error within the timeout
// property, naming the stall and the rule, instead of parking the streaming
// thread.
TEST_F(ElementTest, AGraphThatStopsDeliveringPostsAStallError) {
  struct StallCase {
    const char* name;
    const char* graph;
  } cases[] = {
      {"an input handler that never fires", R"pb(
         input_stream: "input_video"
         input_stream: "never"
         node {
           calculator: "RecolorCalculator"
           input_stream: "IMAGE_GPU:input_video"
           input_stream: "MASK_GPU:never"
           output_stream: "IMAGE_GPU:output_video"
         }
       )pb"},
      {"a size pair on output_video", R"pb(
         input_stream: "input_video"
         node {
           calculator: "ImagePropertiesCalculator"
           input_stream: "IMAGE_GPU:input_video"
           output_stream: "SIZE:output_video"
         }
       )pb"},
  };
  for (const StallCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestBundle bundle;
    bundle.Add("velmora_gpu.binarypb", GraphBytes(c.graph));
    // With frames still to come (Chain waits for a slot) and with the
    // stream ending on the frames in flight (Drain waits for them).
    for (int frames : {30, 1}) {
      TestPipeline pipeline(absl::StrCat(
          TestSource(frames, 64, 48),
          " ! velmorasegment name=seg timeout=0.5 bundle=", bundle.path(),
          " ! appsink name=out"));
      const auto begin = std::chrono::steady_clock::now();
      const RunResult result = pipeline.Run(std::chrono::seconds(30));
      EXPECT_LT(std::chrono::steady_clock::now() - begin,
                std::chrono::seconds(10));
      EXPECT_FALSE(result.timed_out);
      EXPECT_FALSE(result.eos);
      EXPECT_EQ(result.error_source, "seg");
      EXPECT_NE(result.error.find("delivered nothing for 0.5 s"),
                std::string::npos)
          << result.error;
      EXPECT_NE(result.error.find("exactly one frame on \"output_video\""),
                std::string::npos)
          << result.error;
      EXPECT_TRUE(result.frames.empty());
    }
  }
  // The stalled segmenters are gone: the next one works.
  TestBundle good;
  TestPipeline pipeline(absl::StrCat(
      TestSource(5, 64, 48), " ! velmorasegment timeout=5 bundle=", good.path(),
      " ! appsink name=out"));
  const RunResult result = pipeline.Run(std::chrono::seconds(60));
  EXPECT_TRUE(result.eos) << result.error;
  EXPECT_EQ(result.frames.size(), 5u);
}

// Time a paused downstream holds a buffer is not a stall: the stream goes
// on whole once it plays.
TEST_F(ElementTest, APausedPipelineIsNoStall) {
  TestBundle bundle;
  TestPipeline pipeline(absl::StrCat(
      TestSource(8, 64, 48), " ! velmorasegment name=seg timeout=1 bundle=",
      bundle.path(), " ! appsink name=out"));
  pipeline.SetState(GST_STATE_PAUSED);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const RunResult paused = pipeline.Wait(std::chrono::milliseconds(0));
  EXPECT_TRUE(paused.timed_out) << paused.error;
  const RunResult result = pipeline.Run(std::chrono::seconds(60));
  EXPECT_TRUE(result.eos) << result.error;
  EXPECT_EQ(result.frames.size(), 8u);
}

}  // namespace
}  // namespace velmora::testing
