// VelmoraPipeline, the flow-controlled pipeline beside the segmenter:
// tickets hand every caller the output of its own frame with at most 2
// frames in flight, a try-submit says when it would wait, a drain waits for
// every output, a sink gets the outputs in order, and each way a run can
// go wrong (a start that fails, a stage that fails, a graph that stops
// delivering, an interrupt, a close) ends the waiting calls with its error
// instead of a hang.
#include "segmenter/velmora_pipeline.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "platform/ns_log.h"
#include "tests/segmenter/segmenter_test_support.h"

namespace {

using segmenter_testing::Eventually;
using segmenter_testing::MakeFrame;
using segmenter_testing::ParseConfig;
using segmenter_testing::TempBundle;
using segmenter_testing::TheGate;
using Clock = std::chrono::steady_clock;

// The recolour stage refuses a frame that is not BGRA, which ends the run.
constexpr char kRecolorGraph[] = R"pb(
  input_stream: "input_video"
  node {
    calculator: "RecolorCalculator"
    input_stream: "IMAGE_GPU:input_video"
    input_stream: "MASK_GPU:input_video"
    output_stream: "IMAGE_GPU:output_video"
  }
)pb";

// An 8 by 8 single-channel frame, the smallest thing that makes the recolour graph fail. If the
// creation fails, the expectation is recorded but the function goes on, because a function that
// returns a value cannot use an ASSERT macro.
PixelBufferRef GrayFrame() {
  CVPixelBufferRef raw = nullptr;
  EXPECT_EQ(CVPixelBufferCreate(8, 8, kCVPixelFormatType_OneComponent8, nullptr,
                                &raw),
            kCVReturnSuccess);
  // The create call hands its caller one reference. The wrapper takes that reference over, so
  // there is no release here.
  return PixelBufferRef::Adopting(raw);
}

// Records what the pipeline tells it. `on_failure` (optional, set before
// the start) runs inside OnFailure.
class RecordingSink : public VelmoraPipeline::Sink {
 public:
  // The pointer holds no reference, so it may be compared but not read through. The comparison
  // means something as long as the test keeps its own frames alive, since a freed buffer's address
  // could be used again.
  struct Output {
    std::int64_t ticket;
    CVPixelBufferRef buffer;  // identity only
  };

  void OnOutput(std::int64_t ticket, CVPixelBufferRef output) override {
    std::lock_guard<std::mutex> lock(mutex_);
    outputs_.push_back({ticket, output});
  }
  // Records the status first and runs the hook second, so a test that sees the hook's effect also
  // finds the failure in the list.
  void OnFailure(const absl::Status& status) override {
    {
      // The inner block ends the lock before the hook runs. The mutex is not recursive, so a hook
      // that called failures() under the lock would block itself.
      std::lock_guard<std::mutex> lock(mutex_);
      failures_.push_back(status);
    }
    if (on_failure) on_failure();
  }

  // Returns a copy made under the lock, so a test can walk the list while the pipeline goes on
  // appending to the original.
  std::vector<Output> outputs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
  }
  std::vector<absl::Status> failures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }

  // Read without the mutex, so it must not be changed once a pipeline can call the sink.
  std::function<void()> on_failure;

 private:
  mutable std::mutex mutex_;
  std::vector<Output> outputs_;
  std::vector<absl::Status> failures_;
};

class VelmoraPipelineTest : public ::testing::Test {
 protected:
  // The gate is shared by all tests in the process. Resetting it here keeps permits and recorded
  // arrivals of an earlier test out of this one's counts.
  void SetUp() override { TheGate().Reset(); }
  void TearDown() override { TheGate().OpenForever(); }

  // Writes the graph into the temporary bundle and starts a pipeline over it. A failed start is
  // recorded and comes back as null, so callers assert on the pointer before using it. The sink
  // and the flag are passed as plain pointers and have to outlive the pipeline, which is why the
  // tests declare them ahead of it.
  std::unique_ptr<VelmoraPipeline> Start(
      const std::string& graph_text, VelmoraPipeline::Sink* sink = nullptr,
      double timeout_seconds = 60,
      const std::atomic<bool>* interrupted = nullptr) {
    bundle_.WriteGraph("velmora_gpu", ParseConfig(graph_text));
    VelmoraPipeline::Options options;
    options.graph_bundle = bundle_.bundle();
    // This name is for error messages. The resource itself was written as velmora_gpu, and the
    // options have no field set for that.
    options.graph_name = "the test graph";
    options.timeout_seconds = timeout_seconds;
    options.interrupted = interrupted;
    absl::StatusOr<std::unique_ptr<VelmoraPipeline>> pipeline =
        VelmoraPipeline::Start(options, sink);
    EXPECT_TRUE(pipeline.ok()) << pipeline.status();
    return pipeline.ok() ? *std::move(pipeline) : nullptr;
  }

  TempBundle bundle_;
};

// Four callers share two slots. Each has one frame out at a time, so up to four frames compete and
// some submissions have to wait. In total 4 * 50 = 200 frames go through, and both counters must
// end at that number.
TEST_F(VelmoraPipelineTest, EveryCallerGetsItsOwnFramesBack) {
  std::unique_ptr<VelmoraPipeline> pipeline =
      Start(segmenter_testing::PassThroughGraphText());
  ASSERT_NE(pipeline, nullptr);
  constexpr int kThreads = 4;
  constexpr int kFrames = 50;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < kFrames; ++i) {
        PixelBufferRef frame = MakeFrame();
        absl::StatusOr<std::int64_t> ticket = pipeline->Submit(frame.get());
        // A refused submission is turned into a failed output, so it counts as a mismatch below
        // and the missing ticket is not dereferenced.
        absl::StatusOr<PixelBufferRef> output =
            ticket.ok() ? pipeline->Collect(*ticket)
                        : absl::StatusOr<PixelBufferRef>(ticket.status());
        // The graph passes buffers through unchanged, so comparing addresses shows whether a
        // caller got another caller's frame. The counter is atomic because all four threads raise
        // it.
        if (!output.ok() || output->get() != frame.get()) ++mismatches;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(pipeline->submitted(), kThreads * kFrames);
  EXPECT_EQ(pipeline->delivered(), kThreads * kFrames);
}

TEST_F(VelmoraPipelineTest, ASinkGetsEveryOutputInTicketOrder) {
  RecordingSink sink;
  std::unique_ptr<VelmoraPipeline> pipeline =
      Start(segmenter_testing::PassThroughGraphText(), &sink);
  ASSERT_NE(pipeline, nullptr);
  std::vector<PixelBufferRef> frames;
  for (int i = 0; i < 30; ++i) {
    // The vector keeps all 30 buffers alive until the end, so no two of them can share an address
    // and the identity check below is exact.
    frames.push_back(MakeFrame(static_cast<std::uint8_t>(i)));
    // Tickets count up from 0. Thirty submissions pass through two slots without a Collect, so
    // with a sink it is delivery that frees a slot.
    ASSERT_EQ(*pipeline->Submit(frames.back().get()), i);
  }
  // Submit returns before the output exists, so the last outputs may still be on their way and
  // have to be polled for.
  ASSERT_TRUE(Eventually([&] { return sink.outputs().size() == 30; }));
  const std::vector<RecordingSink::Output> outputs = sink.outputs();
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(outputs[i].ticket, i);
    EXPECT_EQ(outputs[i].buffer, frames[i].get()) << "ticket " << i;
  }
  // The sink took them: nothing is left to collect.
  EXPECT_EQ(pipeline->Collect(0).status().code(),
            absl::StatusCode::kInvalidArgument);
  // Closed before the failures are read, so the check also covers the close itself: an orderly end
  // is not reported to the sink as a failure.
  EXPECT_TRUE(pipeline->Close());
  EXPECT_TRUE(sink.failures().empty());
}

TEST_F(VelmoraPipelineTest, ASubmissionWaitsWhileTwoFramesAreInFlight) {
  std::unique_ptr<VelmoraPipeline> pipeline =
      Start(segmenter_testing::GatedGraphText());
  ASSERT_NE(pipeline, nullptr);
  PixelBufferRef frames[] = {MakeFrame(), MakeFrame(), MakeFrame()};
  // The gate is shut, so these two frames stay in flight and use up both slots.
  ASSERT_TRUE(pipeline->Submit(frames[0].get()).ok());
  ASSERT_TRUE(pipeline->Submit(frames[1].get()).ok());
  std::atomic<bool> third_submitted{false};
  std::thread third([&] {
    EXPECT_EQ(*pipeline->Submit(frames[2].get()), 2);
    third_submitted = true;
  });
  // Gives a submission that wrongly does not wait the time to return. A slow machine can hide such
  // an error here but cannot make a correct pipeline fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(third_submitted.load()) << "a third frame would be dropped";
  TheGate().OpenForever();
  // The third call returns although nothing has been collected yet, so an output's arrival frees
  // the slot, and outputs are kept until someone asks for them.
  third.join();
  for (int ticket = 0; ticket < 3; ++ticket) {
    absl::StatusOr<PixelBufferRef> output = pipeline->Collect(ticket);
    ASSERT_TRUE(output.ok()) << output.status();
    EXPECT_EQ(output->get(), frames[ticket].get());
  }
  // All three frames reached the stage, so none was lost at the graph's input while the third call
  // waited.
  EXPECT_EQ(TheGate().Arrivals().size(), 3u);
}

// TrySubmit takes a frame only into a free slot and never waits; Drain
// returns once every accepted frame's output has reached the sink.
TEST_F(VelmoraPipelineTest, TrySubmitRefusesWithoutASlotAndDrainWaitsForAll) {
  RecordingSink sink;
  std::unique_ptr<VelmoraPipeline> pipeline =
      Start(segmenter_testing::GatedGraphText(), &sink);
  ASSERT_NE(pipeline, nullptr);
  PixelBufferRef frames[] = {MakeFrame(), MakeFrame(), MakeFrame()};
  EXPECT_EQ(*pipeline->TrySubmit(frames[0].get()), 0);
  EXPECT_EQ(*pipeline->TrySubmit(frames[1].get()), 1);
  const Clock::time_point before = Clock::now();
  // Both slots are taken and the gate is shut, so a call that waited would sit here until the 60 s
  // timeout. The one-second bound below tells the two apart.
  EXPECT_EQ(pipeline->TrySubmit(frames[2].get()).status().code(),
            absl::StatusCode::kUnavailable);
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(1));
  // The refused frame is not counted and uses up no ticket: the same frame gets ticket 2 when it
  // is accepted further down.
  EXPECT_EQ(pipeline->submitted(), 2);

  std::atomic<bool> drained{false};
  std::thread drain([&] {
    EXPECT_TRUE(pipeline->Drain().ok());
    drained = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(drained.load()) << "nothing was delivered yet";
  // Lets one of the two frames through, which leaves Drain with one still to wait for.
  TheGate().Permit(1);
  ASSERT_TRUE(Eventually([&] { return sink.outputs().size() == 1; }));
  EXPECT_FALSE(drained.load()) << "one frame is still in flight";
  // TrySubmit does not wait, so this needs the first frame's slot to be free once the sink has its
  // output. The frame is accepted while Drain is already waiting, so Drain has to cover it as
  // well.
  EXPECT_EQ(*pipeline->TrySubmit(frames[2].get()), 2);
  TheGate().OpenForever();
  drain.join();
  // Read right after the join and without polling: when Drain returns, the sink must already hold
  // the last output.
  ASSERT_EQ(sink.outputs().size(), 3u) << "Drain returned before the last";
  for (int ticket = 0; ticket < 3; ++ticket) {
    EXPECT_EQ(sink.outputs()[ticket].ticket, ticket);
    EXPECT_EQ(sink.outputs()[ticket].buffer, frames[ticket].get());
  }
  EXPECT_TRUE(pipeline->Drain().ok()) << "nothing in flight: at once";
}

TEST_F(VelmoraPipelineTest, DiscardedOutputsAreDroppedAndOthersStayInOrder) {
  std::unique_ptr<VelmoraPipeline> pipeline =
      Start(segmenter_testing::PassThroughGraphText());
  ASSERT_NE(pipeline, nullptr);
  std::vector<PixelBufferRef> frames;
  for (int i = 0; i < 6; ++i) {
    frames.push_back(MakeFrame());
    ASSERT_EQ(*pipeline->Submit(frames.back().get()), i);
    // The output of ticket 1, 3 or 5 may or may not have arrived by now. Discard has to work in
    // both cases: drop an output that is there, or drop it when it comes.
    if (i % 2 == 1) pipeline->Discard(i);
  }
  for (int ticket : {0, 2, 4}) {
    absl::StatusOr<PixelBufferRef> output = pipeline->Collect(ticket);
    ASSERT_TRUE(output.ok()) << output.status();
    EXPECT_EQ(output->get(), frames[ticket].get());
  }
  // Three ways for a ticket to have no output: 1 was discarded, 4 was collected just above, and 6
  // was never issued because six submissions give tickets 0 to 5. Each is refused as an argument
  // error instead of waited for.
  for (int ticket : {1, 4, 6}) {
    EXPECT_EQ(pipeline->Collect(ticket).status().code(),
              absl::StatusCode::kInvalidArgument)
        << "ticket " << ticket;
  }
}

TEST_F(VelmoraPipelineTest, AStartFailureCarriesTheSegmentersLogLine) {
  bundle_.WriteResource("velmora_gpu", "\xff\xfe not a graph");
  struct Case {
    std::shared_ptr<NSBundle> bundle;
    absl::StatusCode code;
    const char* message;
  };
  // The first bundle holds a resource that can be read but does not start. The second points at a
  // folder that does not exist, so reading already fails. The two get different codes, and both
  // messages carry the configured graph name.
  const Case cases[] = {
      {bundle_.bundle(), absl::StatusCode::kFailedPrecondition,
       "the graph resource garbage did not start: Failed to start graph:"},
      {std::make_shared<NSBundle>(bundle_.path() + "/none"),
       absl::StatusCode::kNotFound,
       "the graph resource garbage cannot be read: Failed to load graph "
       "config:"},
  };
  for (const Case& c : cases) {
    VelmoraPipeline::Options options;
    options.graph_bundle = c.bundle;
    options.graph_name = "garbage";
    ScopedLogCapture log;
    const absl::Status status = VelmoraPipeline::Start(options).status();
    EXPECT_EQ(status.code(), c.code) << status;
    // Searches for the beginning of the message, because the kit's own description of the error
    // follows it.
    EXPECT_NE(status.message().find(c.message), std::string::npos) << status;
    // The first message is indexed inside the streamed text, which gtest evaluates when the
    // expectation fails, so an empty list is not indexed.
    EXPECT_TRUE(log.messages().empty())
        << "the reason comes back as the status, not as a log line: "
        << log.messages()[0];
  }
}

// With or without a sink, the run's end fails every waiting and later call
// with the kit's error, and a sink hears of it once, before any call
// returns it.
TEST_F(VelmoraPipelineTest, ARunThatFailsEndsTheWaitsWithTheKitsError) {
  for (const bool with_sink : {false, true}) {
    SCOPED_TRACE(with_sink ? "with a sink" : "without a sink");
    // Declared ahead of the pipeline, so it is destroyed after it. It exists in both rounds but is
    // attached in one.
    RecordingSink sink;
    std::unique_ptr<VelmoraPipeline> pipeline =
        Start(kRecolorGraph, with_sink ? &sink : nullptr);
    ASSERT_NE(pipeline, nullptr);
    PixelBufferRef gray = GrayFrame();
    PixelBufferRef frames[] = {MakeFrame(), MakeFrame()};
    // Accepting the frame succeeds even though the graph cannot process it. The failure comes
    // later, from the running stage, and reaches the caller through the next waiting call.
    absl::StatusOr<std::int64_t> ticket = pipeline->Submit(gray.get());
    ASSERT_TRUE(ticket.ok());
    absl::Status failure;
    if (with_sink) {
      // The gray frame never comes out, so a third one would wait for a
      // slot the run's end does not free.
      failure = pipeline->Submit(frames[0].get()).status();
      // The gray frame holds one slot and the frame before this one may have taken the other. This
      // call then has no slot to go to and can end only with the run's failure, so two attempts
      // are enough.
      if (failure.ok()) failure = pipeline->Submit(frames[1].get()).status();
      EXPECT_EQ(sink.failures().size(), 1u);
    } else {
      failure = pipeline->Collect(*ticket).status();
    }
    EXPECT_EQ(failure.code(), absl::StatusCode::kAborted);
    EXPECT_NE(failure.message().find("RecolorCalculator"), std::string::npos)
        << failure;
    // The first error stays: a later call returns an equal status, not a new one about a stopped
    // pipeline.
    EXPECT_EQ(pipeline->Submit(frames[0].get()).status(), failure);
    EXPECT_TRUE(pipeline->Close());
    if (with_sink) {
      // Counted again after the later submission and the close, neither of which may report a
      // second failure.
      ASSERT_EQ(sink.failures().size(), 1u);
      EXPECT_EQ(sink.failures()[0], failure);
      EXPECT_TRUE(sink.outputs().empty());
    }
  }
}

TEST_F(VelmoraPipelineTest, ASinkMayCloseThePipelineWhenTheRunEnds) {
  RecordingSink sink;
  std::unique_ptr<VelmoraPipeline> pipeline;
  std::atomic<bool> closed{false};
  // Captures the still empty pipeline pointer by reference. It is filled in before the gray frame
  // is submitted, and that frame is what triggers the hook.
  sink.on_failure = [&] {
    EXPECT_TRUE(pipeline->Close());
    // Set after Close has returned, so waiting for this flag shows that closing from inside the
    // sink's own callback does not deadlock.
    closed = true;
  };
  pipeline = Start(kRecolorGraph, &sink);
  ASSERT_NE(pipeline, nullptr);
  PixelBufferRef gray = GrayFrame();
  ASSERT_TRUE(pipeline->Submit(gray.get()).ok());
  ASSERT_TRUE(Eventually([&] { return closed.load(); }));
  PixelBufferRef frame = MakeFrame();
  // Once closed, the pipeline answers with the closed state's code and no longer with the kAborted
  // of the failed run.
  EXPECT_EQ(pipeline->Submit(frame.get()).status().code(),
            absl::StatusCode::kFailedPrecondition);
}

TEST_F(VelmoraPipelineTest, APipelineThatStopsDeliveringTimesOutAndCloses) {
  std::unique_ptr<VelmoraPipeline> pipeline =
      Start(segmenter_testing::GatedGraphText(), nullptr,
            /*timeout_seconds=*/0.3);
  ASSERT_NE(pipeline, nullptr);
  PixelBufferRef frame = MakeFrame();
  absl::StatusOr<std::int64_t> ticket = pipeline->Submit(frame.get());
  ASSERT_TRUE(ticket.ok());
  // Taken after the submission, so the pipeline's 0.3 s may have begun slightly earlier. The lower
  // bound of 250 ms leaves room for that.
  const Clock::time_point begin = Clock::now();
  const absl::Status status = pipeline->Collect(*ticket).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(status.message(),
            absl::StrCat("the pipeline delivered nothing for 0.3 s with 1 "
                         "frame(s) in flight; it stopped delivering: ",
                         VelmoraPipeline::kOneOutputRule));
  EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(250));
  // The gate lets go once the run is cancelled, so the teardown ends.
  EXPECT_TRUE(pipeline->Close());
  // Covers the timeout and the teardown together. A Close that waited for the held frame would not
  // come back at all.
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(10));
}

TEST_F(VelmoraPipelineTest, TheInterruptFlagEndsTheWaits) {
  std::atomic<bool> interrupted{false};
  // The 60 s timeout is far above the 10 s bound below, so the waits can pass the test only by
  // noticing the flag.
  std::unique_ptr<VelmoraPipeline> pipeline =
      Start(segmenter_testing::GatedGraphText(), nullptr, 60, &interrupted);
  ASSERT_NE(pipeline, nullptr);
  PixelBufferRef frames[] = {MakeFrame(), MakeFrame(), MakeFrame()};
  ASSERT_TRUE(pipeline->Submit(frames[0].get()).ok());
  ASSERT_TRUE(pipeline->Submit(frames[1].get()).ok());
  // The two threads cover the two kinds of wait: this one is for an output, the other for a free
  // slot.
  std::thread collector([&] {
    const absl::Status status = pipeline->Collect(0).status();
    EXPECT_EQ(status.code(), absl::StatusCode::kCancelled);
    EXPECT_EQ(status.message(), "interrupted");
  });
  std::thread submitter([&] {
    EXPECT_EQ(pipeline->Submit(frames[2].get()).status().code(),
              absl::StatusCode::kCancelled);
  });
  ASSERT_TRUE(TheGate().WaitForArrivals(1));
  const Clock::time_point set = Clock::now();
  // A plain store that wakes nobody, so the waiting calls have to look at the flag by themselves.
  // A thread that has not begun to wait yet sees the flag already set and ends the same way.
  interrupted = true;
  collector.join();
  submitter.join();
  EXPECT_LT(Clock::now() - set, std::chrono::seconds(10));
  EXPECT_EQ(pipeline->Collect(1).status().code(), absl::StatusCode::kCancelled);
}

// Hold is a flushing seek's: the waits end, the run goes on.
TEST_F(VelmoraPipelineTest, HoldingEndsTheWaitsWithoutEndingTheRun) {
  RecordingSink sink;
  std::unique_ptr<VelmoraPipeline> pipeline =
      Start(segmenter_testing::GatedGraphText(), &sink);
  ASSERT_NE(pipeline, nullptr);
  PixelBufferRef frames[] = {MakeFrame(), MakeFrame(), MakeFrame(),
                             MakeFrame()};
  ASSERT_TRUE(pipeline->Submit(frames[0].get()).ok());
  ASSERT_TRUE(pipeline->Submit(frames[1].get()).ok());
  std::thread third([&] {
    EXPECT_EQ(pipeline->Submit(frames[2].get()).status().code(),
              absl::StatusCode::kCancelled);
  });
  // Lets the third submission reach its wait. If the thread is late, the result is the same,
  // because a held pipeline also refuses new submissions.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pipeline->Hold();
  third.join();
  EXPECT_EQ(pipeline->Submit(frames[2].get()).status().code(),
            absl::StatusCode::kCancelled);

  pipeline->Resume();
  TheGate().OpenForever();
  // Gets ticket 2, as the two cancelled attempts used up none. Frames 0 and 1 kept their slots
  // through the hold and come out ahead of this one.
  EXPECT_EQ(*pipeline->Submit(frames[3].get()), 2);
  ASSERT_TRUE(Eventually([&] { return sink.outputs().size() == 3; }));
  const std::vector<RecordingSink::Output> outputs = sink.outputs();
  EXPECT_EQ(outputs[0].buffer, frames[0].get());
  EXPECT_EQ(outputs[1].buffer, frames[1].get());
  EXPECT_EQ(outputs[2].buffer, frames[3].get());
  EXPECT_TRUE(sink.failures().empty());
}

TEST_F(VelmoraPipelineTest, ClosingEndsACallWaitingOnAnotherThread) {
  std::unique_ptr<VelmoraPipeline> pipeline =
      Start(segmenter_testing::GatedGraphText());
  ASSERT_NE(pipeline, nullptr);
  PixelBufferRef frame = MakeFrame();
  absl::StatusOr<std::int64_t> ticket = pipeline->Submit(frame.get());
  ASSERT_TRUE(ticket.ok());
  std::thread waiter([&] {
    EXPECT_EQ(pipeline->Collect(*ticket).status().code(),
              absl::StatusCode::kFailedPrecondition);
  });
  ASSERT_TRUE(TheGate().WaitForArrivals(1));
  // Closes without destroying: the object must stay until the waiter has been joined, because its
  // Collect call is still inside it.
  pipeline->Close();
  waiter.join();
  EXPECT_EQ(pipeline->Submit(frame.get()).status().code(),
            absl::StatusCode::kFailedPrecondition);
}

}  // namespace
