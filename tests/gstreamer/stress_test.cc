// velmorasegment under flushing seeks and state changes while frames are in
// flight: nothing hangs, nothing from before a flush comes out after it,
// and nothing leaks (the AddressSanitizer build checks leaks; the
// ThreadSanitizer build runs these as well).
#include <gst/gst.h>

#include <chrono>
#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "tests/gstreamer/gst_test_support.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;

class StressTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitGStreamer(); }
};

// Waits until the appsink has recorded more than `count` buffers.
bool WaitForFrames(TestPipeline& pipeline, std::size_t count) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pipeline.frames_so_far() <= count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST_F(StressTest, PlayingToNullWithFramesInFlight) {
  TestBundle bundle;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(absl::StrCat("round ", round));
    TestPipeline pipeline(absl::StrCat(
        "videotestsrc ! video/x-raw,format=BGRA,width=320,height=240 ! "
        "velmorasegment bundle=",
        bundle.path(), " ! appsink name=out"));
    ASSERT_NE(pipeline.SetState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    // A different moment of the flow each round: after 1 to 4 frames out.
    ASSERT_TRUE(WaitForFrames(pipeline, round % 4));
    EXPECT_EQ(pipeline.SetState(GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  }
}

// Seeks back to the start while frames are in flight; after each flush the
// frames start again from the seek's position, and the last segment (with a
// stop) ends in EOS with exactly its frames.
TEST_F(StressTest, FlushingSeeksWhileFramesAreInFlight) {
  TestBundle bundle;
  TestPipeline pipeline(absl::StrCat(
      "videotestsrc ! video/x-raw,format=BGRA,width=320,height=240,"
      "framerate=30/1 ! velmorasegment bundle=",
      bundle.path(), " ! appsink name=out"));
  ASSERT_NE(pipeline.SetState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  constexpr int kSeeks = 8;
  constexpr GstClockTime kLastStop = GST_SECOND / 2;  // 15 frames
  for (int seek = 0; seek <= kSeeks; ++seek) {
    ASSERT_TRUE(WaitForFrames(pipeline, pipeline.frames_so_far() + seek % 3));
    const bool last = seek == kSeeks;
    ASSERT_TRUE(gst_element_seek(pipeline.pipeline(), 1.0, GST_FORMAT_TIME,
                                 GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET, 0,
                                 last ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE,
                                 last ? kLastStop : GST_CLOCK_TIME_NONE));
  }
  const RunResult result = pipeline.Wait(std::chrono::seconds(60));
  pipeline.SetState(GST_STATE_NULL);
  ASSERT_TRUE(result.eos) << result.error;
  // After the last flush: exactly the segment's frames, from its start.
  const std::vector<OutFrame> after = pipeline.FramesAfterLastFlush();
  ASSERT_EQ(after.size(), 15u);
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].pts, gst_util_uint64_scale_int(i * GST_SECOND, 1, 30));
  }
}

}  // namespace
}  // namespace velmora::testing
