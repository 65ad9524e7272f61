// FlowLimiterCalculator drops frames once its limit is reached: which frames
// pass, which wait, which are dropped, and what ALLOW reports for each.
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/calculators/graph_runner.h"

namespace kit::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

struct Event {
  bool finished;  // a FINISHED packet, else a frame
  int64_t timestamp;
};
Event Frame(int64_t t) { return {false, t}; }
Event Finished(int64_t t) { return {true, t}; }

struct FlowCase {
  const char* name;
  const char* options;
  std::map<std::string, Packet> side_packets;
  std::vector<Event> events;
  std::vector<int64_t> passed;
  std::vector<std::pair<int64_t, bool>> allow;
};

void PrintTo(const FlowCase& test, std::ostream* os) { *os << test.name; }

class FlowLimiterTest : public ::testing::TestWithParam<FlowCase> {};

TEST_P(FlowLimiterTest, PassesHoldsAndDropsFrames) {
  const FlowCase& test = GetParam();
  GraphRunner runner;
  ASSERT_TRUE(
      runner
          .Initialize(
              absl::StrCat(
                  "input_stream: \"in\" input_stream: \"finished\"\n"
                  "node { calculator: \"FlowLimiterCalculator\""
                  " input_stream: \"in\" input_stream: \"FINISHED:finished\""
                  " output_stream: \"out\" output_stream: \"ALLOW:allow\""
                  " input_side_packet: \"MAX_IN_FLIGHT:limit\""
                  " options { [kit.FlowLimiterCalculatorOptions.ext] { ",
                  test.options, " } } }"),
              {"out", "allow"})
          .ok());
  ASSERT_TRUE(runner.Start(test.side_packets).ok());
  for (const Event& event : test.events) {
    // One event at a time, so the order of arrival is the order given.
    ASSERT_TRUE(runner.graph()
                    .AddPacketToInputStream(
                        event.finished ? "finished" : "in",
                        MakePacket<int>(0).At(Timestamp(event.timestamp)))
                    .ok());
    ASSERT_TRUE(runner.graph().WaitUntilIdle().ok());
  }
  ASSERT_TRUE(runner.Finish().ok());

  EXPECT_THAT(runner.Timestamps("out"), ElementsAreArray(test.passed));
  std::vector<std::pair<int64_t, bool>> allow;
  for (const Packet& packet : runner.Packets("allow")) {
    allow.emplace_back(packet.Timestamp().Value(), packet.Get<bool>());
  }
  EXPECT_THAT(allow, ElementsAreArray(test.allow));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlowLimiterTest,
    ::testing::Values(
        FlowCase{
            "OneInFlightDropsWhatArrivesMeanwhile",
            "",
            {},
            {Frame(1), Frame(2), Frame(3), Finished(4), Frame(5), Frame(6)},
            {1, 5},
            {{1, true}, {2, false}, {3, false}, {5, true}, {6, false}}},
        FlowCase{
            "TwoInFlight",
            "max_in_flight: 2",
            {},
            {Frame(1), Frame(2), Frame(3), Finished(4), Frame(5), Frame(6)},
            {1, 2, 5},
            {{1, true}, {2, true}, {3, false}, {5, true}, {6, false}}},
        FlowCase{
            "QueueKeepsTheNewestAndReleasesItOnFinished",
            "max_in_queue: 1",
            {},
            {Frame(1), Frame(2), Frame(3), Finished(4), Frame(5), Frame(6)},
            {1, 3},
            // 2 gives way to 3, 3 leaves on FINISHED, 5 gives way to 6,
            // and 6 is still waiting when the inputs end.
            {{1, true}, {2, false}, {3, true}, {5, false}, {6, false}}},
        FlowCase{"TimeoutEndsAFrameInFlight",
                 "in_flight_timeout: 2",
                 {},
                 {Frame(1), Frame(2), Frame(3), Frame(4), Frame(5)},
                 {1, 4},
                 {{1, true}, {2, false}, {3, false}, {4, true}, {5, false}}},
        FlowCase{"FinishedWithNothingInFlightChangesNothing",
                 "",
                 {},
                 {Finished(1), Frame(2), Finished(3), Finished(4), Frame(5),
                  Frame(6)},
                 {2, 5},
                 {{2, true}, {5, true}, {6, false}}},
        FlowCase{"SidePacketOverridesTheLimit",
                 "max_in_flight: 1",
                 {{"limit", MakePacket<int>(3)}},
                 {Frame(1), Frame(2), Frame(3), Frame(4)},
                 {1, 2, 3},
                 {{1, true}, {2, true}, {3, true}, {4, false}}}),
    [](const ::testing::TestParamInfo<FlowCase>& info) {
      return std::string(info.param.name);
    });

TEST(FlowLimiterLoopTest, FramesThatComeBackKeepPassing) {
  // The limiter's own output closes the loop: every frame is finished as soon
  // as it leaves, so frames sent one after the other all pass.
  GraphRunner runner;
  ASSERT_TRUE(runner
                  .Initialize("input_stream: \"in\"\n"
                              "node { calculator: \"FlowLimiterCalculator\""
                              " input_stream: \"in\""
                              " input_stream: \"FINISHED:out\""
                              " input_stream_info { tag_index: \"FINISHED\""
                              " back_edge: true }"
                              " output_stream: \"out\" }",
                              {"out"})
                  .ok());
  ASSERT_TRUE(runner.Start().ok());
  std::vector<int64_t> sent;
  for (int64_t t = 0; t < 20; ++t) {
    ASSERT_TRUE(
        runner.graph()
            .AddPacketToInputStream("in", MakePacket<int>(0).At(Timestamp(t)))
            .ok());
    ASSERT_TRUE(runner.graph().WaitUntilIdle().ok());
    sent.push_back(t);
  }
  EXPECT_THAT(runner.Timestamps("out"), ElementsAreArray(sent));
  // Closing the frames must end the run although the loop feeds the
  // limiter; a run still going after a generous wait is cancelled so the
  // failure shows instead of a hang.
  ASSERT_TRUE(runner.graph().CloseAllInputStreams().ok());
  std::future<absl::Status> done = std::async(
      std::launch::async, [&runner] { return runner.graph().WaitUntilDone(); });
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    runner.graph().Cancel();
    ADD_FAILURE() << "the loop kept the run from ending";
  }
  EXPECT_TRUE(done.get().ok());
}

TEST(FlowLimiterConfigTest, MaxInFlightOfTheNodeKeepsCallsApart) {
  // The stage's queues are shared by its calls: a node asking for parallel
  // calls still gets one at a time, so every frame passes once, in order
  // (parallel calls corrupted the queues and crashed the process).
  GraphRunner runner;
  ASSERT_TRUE(runner
                  .Initialize("input_stream: \"in\" num_threads: 8\n"
                              "node { calculator: \"FlowLimiterCalculator\""
                              " input_stream: \"in\" output_stream: \"out\""
                              " max_in_flight: 8 options {"
                              " [kit.FlowLimiterCalculatorOptions.ext] {"
                              " max_in_flight: 1000000 } } }",
                              {"out"})
                  .ok());
  ASSERT_TRUE(runner.Start().ok());
  std::vector<int64_t> sent;
  for (int64_t t = 0; t < 5000; ++t) {
    ASSERT_TRUE(
        runner.graph()
            .AddPacketToInputStream("in", MakePacket<int>(0).At(Timestamp(t)))
            .ok());
    sent.push_back(t);
  }
  ASSERT_TRUE(runner.Finish().ok());
  EXPECT_THAT(runner.Timestamps("out"), ElementsAreArray(sent));
}

TEST(FlowLimiterConfigTest, RefusesLimitsBelowOne) {
  for (const char* options :
       {"max_in_flight: 0", "max_in_queue: -1", "in_flight_timeout: -5"}) {
    SCOPED_TRACE(options);
    GraphRunner runner;
    absl::Status status = runner.Initialize(
        absl::StrCat("input_stream: \"in\" node { calculator: "
                     "\"FlowLimiterCalculator\" input_stream: \"in\" "
                     "output_stream: \"out\" options { "
                     "[kit.FlowLimiterCalculatorOptions.ext] { ",
                     options, " } } }"),
        {});
    EXPECT_THAT(status.message(), HasSubstr("FlowLimiterCalculator"));
  }
}

}  // namespace
}  // namespace kit::testing
