// velmorasegment on the main job's clip (opencv-doc's vtest.avi) through
// decodebin: every frame of a stretch of it comes out once, with the same
// timestamps, durations and flags as without the element. Its own suite:
// the decoders' uninstrumented locking is misread by ThreadSanitizer, so it
// is not run there.
#include <gst/gst.h>

#include <filesystem>
#include <string>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "tests/gstreamer/gst_test_support.h"

namespace velmora::testing {
namespace {

constexpr char kClip[] = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

class ClipTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitGStreamer(); }
};

TEST_F(ClipTest, TheClipComesThroughFrameForFrame) {
  if (!std::filesystem::exists(kClip)) {
    GTEST_SKIP() << kClip << " is absent (Debian's opencv-doc installs it)";
  }
  TestBundle bundle;
  const std::string decode =
      absl::StrCat("filesrc location=", kClip,
                   " ! decodebin ! videoconvert ! video/x-raw,format=BGRA");
  // The first 3 seconds (30 frames at 10 fps), through a seek with a stop.
  auto run = [](TestPipeline& pipeline) {
    pipeline.SetState(GST_STATE_PAUSED);
    EXPECT_NE(gst_element_get_state(pipeline.pipeline(), nullptr, nullptr,
                                    10 * GST_SECOND),
              GST_STATE_CHANGE_FAILURE);
    EXPECT_TRUE(gst_element_seek(
        pipeline.pipeline(), 1.0, GST_FORMAT_TIME,
        static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
        GST_SEEK_TYPE_SET, 0, GST_SEEK_TYPE_SET, 3 * GST_SECOND));
    return pipeline.Run();
  };
  TestPipeline element(absl::StrCat(decode, " ! velmorasegment bundle=",
                                    bundle.path(), " ! appsink name=out"));
  TestPipeline reference(absl::StrCat(decode, " ! appsink name=out"));
  const RunResult with = run(element);
  const RunResult without = run(reference);
  ASSERT_TRUE(with.eos) << with.error;
  EXPECT_GE(with.frames.size(), 29u);
  ExpectSameFrames(with, without);
  for (const OutFrame& frame : with.frames) {
    EXPECT_EQ(frame.width, 768);
    EXPECT_EQ(frame.height, 576);
  }
}

}  // namespace
}  // namespace velmora::testing
