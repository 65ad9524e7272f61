// FramePipeline, the layer under the Python module: tickets hand every
// caller the output of its own frame with at most 2 frames in flight, and
// each way a run can go wrong ends the waiting calls with its error instead
// of a hang. Runs under the sanitizers, which the Python suites cannot.
#include "python/src/frame_pipeline.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/segmenter/segmenter_test_support.h"

namespace velmora::python {
namespace {

using segmenter_testing::MakeFrame;
using segmenter_testing::ParseConfig;
using segmenter_testing::TempBundle;
using segmenter_testing::TheGate;
using Clock = std::chrono::steady_clock;

// Starts a FramePipeline over a small graph written into a temporary bundle, and checks which
// buffer or which error comes back from Submit and Collect. Tests take tickets in submission order
// from 0, so they can name a frame by its number. Where frames have to stay in flight, the graph
// contains the shared gate, which SetUp resets to closed and the test opens when it wants outputs.
// The pipeline is a local of the test body, so its teardown runs while the bundle is still there
// and before TearDown opens the gate.
class FramePipelineTest : public ::testing::Test {
 protected:
  void SetUp() override { TheGate().Reset(); }
  void TearDown() override { TheGate().OpenForever(); }

  // Returns null after a failed start, since gtest's ASSERT macros cannot leave a function that
  // returns a value; callers check the pointer before they use it. The default of 60 seconds keeps
  // the timeout out of the tests that are not about it.
  std::unique_ptr<FramePipeline> Start(const std::string& graph_text,
                                       double timeout_seconds = 60) {
    bundle_.WriteGraph("velmora_gpu", ParseConfig(graph_text));
    FramePipeline::Options options;
    options.graph_bundle = bundle_.bundle();
    // This name does not select the resource: it differs between tests while the graph is written
    // as velmora_gpu each time.
    options.graph_name = "the test graph";
    options.timeout_seconds = timeout_seconds;
    absl::StatusOr<std::unique_ptr<FramePipeline>> pipeline =
        FramePipeline::Start(options);
    EXPECT_TRUE(pipeline.ok()) << pipeline.status();
    return pipeline.ok() ? *std::move(pipeline) : nullptr;
  }

  TempBundle bundle_;
};

TEST_F(FramePipelineTest, EveryCallerGetsItsOwnFramesBack) {
  std::unique_ptr<FramePipeline> pipeline =
      Start(segmenter_testing::PassThroughGraphText());
  ASSERT_NE(pipeline, nullptr);
  constexpr int kThreads = 4;
  constexpr int kFrames = 50;
  // The caller threads share this one count, which takes in refused submissions, failed collects
  // and foreign buffers alike.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < kFrames; ++i) {
        PixelBufferRef frame = MakeFrame();
        absl::StatusOr<std::int64_t> ticket = pipeline->Submit(frame.get());
        // A refused submission has no ticket to collect, so its status is wrapped as the output
        // and fails the same check below.
        absl::StatusOr<PixelBufferRef> output =
            ticket.ok() ? pipeline->Collect(*ticket)
                        : absl::StatusOr<PixelBufferRef>(ticket.status());
        // The graph passes the buffer itself on, so comparing pointers tells whose frame came
        // back. The local reference keeps the buffer alive, and so its address unique, until the
        // comparison is done.
        if (!output.ok() || output->get() != frame.get()) ++mismatches;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(mismatches.load(), 0);
  // 4 threads with 50 frames each make 200 submissions, and the same number of deliveries shows
  // that none was lost or counted twice.
  EXPECT_EQ(pipeline->submitted(), kThreads * kFrames);
  EXPECT_EQ(pipeline->delivered(), kThreads * kFrames);
}

TEST_F(FramePipelineTest, ASubmissionWaitsWhileTwoFramesAreInFlight) {
  std::unique_ptr<FramePipeline> pipeline =
      Start(segmenter_testing::GatedGraphText());
  ASSERT_NE(pipeline, nullptr);
  PixelBufferRef frames[] = {MakeFrame(), MakeFrame(), MakeFrame()};
  // Nothing has been let through the gate since SetUp, so these two frames hold both places in
  // flight.
  ASSERT_TRUE(pipeline->Submit(frames[0].get()).ok());
  ASSERT_TRUE(pipeline->Submit(frames[1].get()).ok());
  std::atomic<bool> third_submitted{false};
  std::thread third([&] {
    EXPECT_EQ(*pipeline->Submit(frames[2].get()), 2);
    third_submitted = true;
  });
  // Gives a third submission that does not wait the time to show itself. A slow thread can hide
  // such a fault but cannot make a correct pipeline fail here.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(third_submitted.load()) << "a third frame would be dropped";
  // Has to come before the join, because the third Submit returns once an output frees a place.
  // Nothing has been collected by then, so the place is freed by the output's arrival and not by
  // Collect.
  TheGate().OpenForever();
  third.join();
  for (int ticket = 0; ticket < 3; ++ticket) {
    absl::StatusOr<PixelBufferRef> output = pipeline->Collect(ticket);
    ASSERT_TRUE(output.ok()) << output.status();
    EXPECT_EQ(output->get(), frames[ticket].get());
  }
  EXPECT_EQ(TheGate().Arrivals().size(), 3u);
}

TEST_F(FramePipelineTest, DiscardedOutputsAreDroppedAndOthersStayInOrder) {
  std::unique_ptr<FramePipeline> pipeline =
      Start(segmenter_testing::PassThroughGraphText());
  ASSERT_NE(pipeline, nullptr);
  std::vector<PixelBufferRef> frames;
  for (int i = 0; i < 6; ++i) {
    frames.push_back(MakeFrame());
    ASSERT_EQ(*pipeline->Submit(frames.back().get()), i);
    // Nothing waits for the output of ticket i first, so the discard has to work whether that
    // output has already arrived or is still to come. Tickets 1, 3 and 5 are dropped this way.
    if (i % 2 == 1) pipeline->Discard(i);
  }
  for (int ticket : {0, 2, 4}) {
    absl::StatusOr<PixelBufferRef> output = pipeline->Collect(ticket);
    ASSERT_TRUE(output.ok()) << output.status();
    EXPECT_EQ(output->get(), frames[ticket].get());
  }
  // Three ways for a ticket to have no output: 1 was discarded, 4 was collected just above, and 6
  // was not issued, as six submissions give 0 to 5. Each has to be refused instead of waited for.
  for (int ticket : {1, 4, 6}) {
    EXPECT_EQ(pipeline->Collect(ticket).status().code(),
              absl::StatusCode::kInvalidArgument)
        << "ticket " << ticket;
  }
}

TEST_F(FramePipelineTest, AStartFailureCarriesTheSegmentersLogLine) {
  // The resource can be found but holds no usable graph, so the failure comes from starting the
  // graph and not from loading it, as it does for the missing bundle below.
  bundle_.WriteResource("velmora_gpu", "\xff\xfe not a graph");
  FramePipeline::Options options;
  options.graph_bundle = bundle_.bundle();
  options.graph_name = "garbage";
  absl::StatusOr<std::unique_ptr<FramePipeline>> pipeline =
      FramePipeline::Start(options);
  EXPECT_EQ(pipeline.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_NE(pipeline.status().message().find("Failed to start graph:"),
            std::string::npos)
      << pipeline.status();

  options.graph_bundle = std::make_shared<NSBundle>(bundle_.path() + "/none");
  pipeline = FramePipeline::Start(options);
  EXPECT_EQ(pipeline.status().code(), absl::StatusCode::kNotFound);
  EXPECT_NE(pipeline.status().message().find("Failed to load graph config:"),
            std::string::npos)
      << pipeline.status();
}

TEST_F(FramePipelineTest, ARunThatFailsEndsTheWaitsWithItsError) {
  // The recolour stage refuses a frame that is not BGRA, which ends the run.
  std::unique_ptr<FramePipeline> pipeline = Start(R"pb(
    input_stream: "input_video"
    node {
      calculator: "RecolorCalculator"
      input_stream: "IMAGE_GPU:input_video"
      input_stream: "MASK_GPU:input_video"
      output_stream: "IMAGE_GPU:output_video"
    }
  )pb");
  ASSERT_NE(pipeline, nullptr);
  CVPixelBufferRef raw = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(8, 8, kCVPixelFormatType_OneComponent8, nullptr,
                                &raw),
            kCVReturnSuccess);
  // Takes over the reference that CVPixelBufferCreate returned, so the test makes no release call
  // of its own.
  PixelBufferRef gray = PixelBufferRef::Adopting(raw);
  absl::StatusOr<std::int64_t> ticket = pipeline->Submit(gray.get());
  // The submission itself succeeds, because the frame is refused later, by the stage inside the
  // graph. The error therefore first shows in Collect.
  ASSERT_TRUE(ticket.ok());
  absl::StatusOr<PixelBufferRef> output = pipeline->Collect(*ticket);
  EXPECT_EQ(output.status().code(), absl::StatusCode::kAborted);
  EXPECT_NE(output.status().message().find("stopped"), std::string::npos)
      << output.status();
  // Once the run has ended, an ordinary frame is refused with the same code too.
  PixelBufferRef frame = MakeFrame();
  EXPECT_EQ(pipeline->Submit(frame.get()).status().code(),
            absl::StatusCode::kAborted);
}

TEST_F(FramePipelineTest, APipelineThatStopsDeliveringTimesOutAndCloses) {
  std::unique_ptr<FramePipeline> pipeline =
      Start(segmenter_testing::GatedGraphText(), /*timeout_seconds=*/0.3);
  ASSERT_NE(pipeline, nullptr);
  PixelBufferRef frame = MakeFrame();
  absl::StatusOr<std::int64_t> ticket = pipeline->Submit(frame.get());
  ASSERT_TRUE(ticket.ok());
  const Clock::time_point begin = Clock::now();
  EXPECT_EQ(pipeline->Collect(*ticket).status().code(),
            absl::StatusCode::kDeadlineExceeded);
  // The bound lies 50 ms below the timeout of 300 ms, as slack for the measurement. It rules out
  // an error that came at once instead of after a wait.
  EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(250));
  // The gate lets go once the run is cancelled, so the teardown ends.
  pipeline->Close();
  // Covers Collect and Close together: about 0.3 seconds go to the timeout, and a Close that hung
  // on the held frame would break the bound.
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(10));
}

TEST_F(FramePipelineTest, ClosingEndsACallWaitingOnAnotherThread) {
  std::unique_ptr<FramePipeline> pipeline =
      Start(segmenter_testing::GatedGraphText());
  ASSERT_NE(pipeline, nullptr);
  PixelBufferRef frame = MakeFrame();
  absl::StatusOr<std::int64_t> ticket = pipeline->Submit(frame.get());
  ASSERT_TRUE(ticket.ok());
  std::thread waiter([&] {
    EXPECT_EQ(pipeline->Collect(*ticket).status().code(),
              absl::StatusCode::kFailedPrecondition);
  });
  // Shows that the frame is held inside the graph, not that the waiter has entered Collect yet.
  // Either order of Collect and Close has to give the same status.
  ASSERT_TRUE(TheGate().WaitForArrivals(1));
  pipeline->Close();
  waiter.join();
  EXPECT_EQ(pipeline->Submit(frame.get()).status().code(),
            absl::StatusCode::kFailedPrecondition);
}

}  // namespace
}  // namespace velmora::python
