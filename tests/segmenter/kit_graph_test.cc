// The graph object: the callback nodes it adds and their reserved names, its
// start and the errors it reports, frame timestamps and frame accounting,
// the choice of delegate method, the packet kinds, the guarded faults (null
// buffers, wrong payloads, waits and releases from inside a delivery), the
// release scope of each delivery, and submissions from several threads.
#include "kit/framework/kit_graph.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "gtest/gtest.h"
#include "kit/calculators/core/callback_calculator.h"
#include "kit/framework/calculator_registry.h"
#include "platform/autorelease_pool.h"
#include "platform/kit_status_error.h"
#include "segmenter/velmora_log.h"
#include "tests/segmenter/segmenter_test_support.h"

namespace {

using segmenter_testing::Arrival;
using segmenter_testing::Eventually;
using segmenter_testing::GatedGraphText;
using segmenter_testing::LiveStages;
using segmenter_testing::MakeFrame;
using segmenter_testing::ParseConfig;
using segmenter_testing::TheGate;
using segmenter_testing::TheProbe;
using segmenter_testing::WaitForNoLiveStages;

// Timestamps count up from here by one per submission, whether accepted or refused, so the tests
// write the n-th submission's expected value as kMin + n, counting from 0.
constexpr std::int64_t kMin = kit::Timestamp::Min().Value();
// The name an added callback node gets for the stream "output_video" when no other node has it.
// When it is taken, the tests expect a counter behind it, starting at "_02".
constexpr char kCallbackNode[] =
    "callback_calculator_that_collects_stream_output_video";

// One call the graph object made on a test delegate.
struct GraphCall {
  // "pixelBuffer", "timestampedPixelBuffer" or "packet", set by the mixin that received the call.
  // The dispatch cases compare against these exact strings.
  std::string method;
  std::string stream;
  // Stays null for calls that came in as packets. This is a plain reference that the struct does
  // not retain, so a test that needs the pixels of a short-lived buffer must read them inside
  // onCall.
  CVPixelBufferRef buffer = nullptr;
  // Filled by the timestamped and the packet methods; the plain pixel buffer method has no
  // timestamp to record and leaves the default here. Tests that check order therefore need a
  // delegate with one of the other two.
  kit::Timestamp timestamp;
  std::string packetType;
  // Read from the graph by Record as the call arrives, which overwrites the 0 the mixins pass. It
  // shows whether the frame's slot was given back before or after the delegate was called.
  int framesInFlight = 0;
};

// The state shared by the output mixins of a test delegate.
class Recorder {
 public:
  // Makes the class polymorphic, and lets a recorder be destroyed through a pointer to this base.
  virtual ~Recorder() = default;

  // Runs on whichever thread the graph delivers from. The slot count is taken first, then the call
  // is stored and waiters are woken, and last onCall runs. A waiter can therefore wake before
  // onCall has finished, or even begun.
  void Record(KitGraph* graph, GraphCall call) {
    call.framesInFlight = graph->framesInFlight();
    {
      // The lock ends before onCall runs. Hooks call Calls(), which takes this same non-recursive
      // mutex, so holding it across the hook would deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(call);
      changed_.notify_all();
    }
    if (onCall) onCall(graph);
  }
  // Returns a copy taken under the lock, so a test can walk it while further deliveries are being
  // recorded.
  std::vector<GraphCall> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // True as soon as at least `count` calls have been recorded since the delegate was made, false
  // when kPatience runs out first. The count is cumulative, so a second delivery is awaited with
  // 2, not 1. A true result says nothing about whether onCall has returned for the last of them.
  bool WaitForCalls(std::size_t count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, segmenter_testing::kPatience,
                             [&] { return calls_.size() >= count; });
  }

  // Runs inside each call, after it was recorded. Set before frames flow.
  std::function<void(KitGraph*)> onCall;

 private:
  // Mutable, like the condition variable, so that the const readers can lock and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<GraphCall> calls_;
};

// Virtual inheritance gives a delegate built from several of these mixins one shared Recorder.
// With plain inheritance each mixin would keep a call list of its own, and Calls() would be
// ambiguous.
class RecordsPixelBuffers : public KitGraphPixelBufferOutput,
                            public virtual Recorder {
 public:
  void kitGraphDidOutputPixelBuffer(KitGraph* graph,
                                    CVPixelBufferRef pixelBuffer,
                                    const std::string& streamName) override {
    Record(graph, {"pixelBuffer", streamName, pixelBuffer, {}, "", 0});
  }
};

// Records the timestamp along with the buffer, which the ordering tests depend on.
class RecordsTimestampedPixelBuffers
    : public KitGraphTimestampedPixelBufferOutput,
      public virtual Recorder {
 public:
  void kitGraphDidOutputPixelBufferAtTimestamp(
      KitGraph* graph, CVPixelBufferRef pixelBuffer,
      const std::string& streamName, kit::Timestamp timestamp) override {
    Record(graph, {"timestampedPixelBuffer", streamName, pixelBuffer, timestamp,
                   "", 0});
  }
};

// Records the packet's type name in place of a buffer, so a raw delivery can be checked for what
// the packet holds.
class RecordsPackets : public KitGraphPacketOutput, public virtual Recorder {
 public:
  void kitGraphDidOutputPacket(KitGraph* graph, const kit::Packet& packet,
                               const std::string& streamName) override {
    Record(graph, {"packet", streamName, nullptr, packet.Timestamp(),
                   packet.TypeName(), 0});
  }
};

// The list of mixins decides which output interfaces the delegate has, and that is what the graph
// object chooses by. Recorder is also a direct virtual base, so a delegate with an empty list can
// still be asked for its calls and answers with none.
template <class... Outputs>
class TestGraphDelegate : public KitGraphDelegate,
                          public virtual Recorder,
                          public Outputs... {};

using PixelBufferDelegate = TestGraphDelegate<RecordsPixelBuffers>;
using FullDelegate =
    TestGraphDelegate<RecordsPixelBuffers, RecordsTimestampedPixelBuffers,
                      RecordsPackets>;

// One output stream to observe, and the kind under which its packets are to be delivered.
struct Output {
  std::string stream;
  KitPacketType type;
};

// A graph object over `text` with the given outputs, delegate and limit;
// not started.
std::shared_ptr<KitGraph> MakeGraph(
    const std::string& text, const std::vector<Output>& outputs,
    const std::shared_ptr<KitGraphDelegate>& delegate, int limit = 2) {
  // The outputs, the delegate and the limit are all set before any start, and the outputs are
  // added in list order. Nothing is validated here: a config that cannot run gives a graph object
  // all the same, which the start failure tests rely on.
  std::shared_ptr<KitGraph> graph =
      KitGraph::initWithGraphConfig(ParseConfig(text));
  for (const Output& output : outputs) {
    graph->addFrameOutputStream(output.stream, output.type);
  }
  graph->setDelegate(delegate);
  graph->setMaxFramesInFlight(limit);
  return graph;
}

// Like MakeGraph, but also starts the run. A failed start is recorded as a non-fatal failure with
// the error's text and the graph is still returned, because a fatal assertion cannot be used in a
// function that returns a value.
std::shared_ptr<KitGraph> StartGraph(
    const std::string& text, const std::vector<Output>& outputs,
    const std::shared_ptr<KitGraphDelegate>& delegate, int limit = 2) {
  std::shared_ptr<KitGraph> graph = MakeGraph(text, outputs, delegate, limit);
  std::shared_ptr<NSError> error;
  EXPECT_TRUE(graph->startWithError(&error))
      << (error ? error->description() : "(no error)");
  return graph;
}

// Sends one frame and waits until its slot is free again.
void SendAndSettle(KitGraph& graph, CVPixelBufferRef frame,
                   KitPacketType type = KitPacketTypePixelBuffer) {
  // A fatal assertion here leaves just this helper; the calling test goes on with its next
  // statement.
  ASSERT_TRUE(graph.sendPixelBuffer(frame, "input_video", type));
  // The slot is free before the delegate is called, so a count of 0 does not mean that the
  // delivery has been recorded. Tests that look at the calls also use WaitForCalls.
  ASSERT_TRUE(Eventually([&] { return graph.framesInFlight() == 0; }));
}

// The raw timestamps of the frames that reached the gate, in the order the gate recorded them.
// Refused submissions do not show up, so they appear as gaps in the sequence.
std::vector<std::int64_t> ArrivalTimestamps() {
  std::vector<std::int64_t> values;
  for (const Arrival& arrival : TheGate().Arrivals()) {
    values.push_back(arrival.timestamp.Value());
  }
  return values;
}

class KitGraphTest : public ::testing::Test {
 protected:
  // The gate and the probe are shared by the tests in this program. Without the reset, permits,
  // arrivals and counts of an earlier test would carry over into this one.
  void SetUp() override {
    TheGate().Reset();
    TheProbe().Reset();
  }
  // Opening the gate first allows a stage that is still held at it to finish; the wait then fails
  // the test if a stage outlives its graph.
  void TearDown() override {
    // Every graph of the test is gone by now; its stages must be too.
    TheGate().OpenForever();
    EXPECT_TRUE(WaitForNoLiveStages());
  }
};

struct NamingCase {
  // GoogleTest finds this by argument-dependent lookup and prints the case's name in its output
  // instead of the bytes of the object. The other case structs do the same.
  friend void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::string config;
  // Streams to observe, in the order they are added. `expected` has one entry for each of them at
  // the same index.
  std::vector<std::string> streams;
  // Per added node: its name and the side-packet name it reads.
  std::vector<std::pair<std::string, std::string>> expected;
};

class KitGraphNamingTest : public KitGraphTest,
                           public ::testing::WithParamInterface<NamingCase> {};

// The configs may name calculators that do not exist, such as "X", because the graph is never
// started: the test looks at the edited config and the side packets alone.
TEST_P(KitGraphNamingTest, AddsOneCallbackNodePerStreamWithFreeNames) {
  const NamingCase& c = GetParam();
  std::shared_ptr<KitGraph> graph =
      KitGraph::initWithGraphConfig(ParseConfig(c.config));
  // Added nodes go behind the ones already there, so expected entry i is node before + i. With one
  // node in the config, before is 1 and the first added node has index 1.
  const int before = graph->config().node_size();
  for (const std::string& stream : c.streams) {
    graph->addFrameOutputStream(stream, KitPacketTypePixelBuffer);
  }
  ASSERT_EQ(graph->config().node_size(),
            before + static_cast<int>(c.expected.size()));
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    const auto& node = graph->config().node(before + static_cast<int>(i));
    const auto& [nodeName, sidePacket] = c.expected[i];
    EXPECT_EQ(node.name(), nodeName);
    EXPECT_EQ(node.calculator(), "CallbackCalculator");
    ASSERT_EQ(node.input_stream_size(), 1);
    EXPECT_EQ(node.input_stream(0), c.streams[i]);
    ASSERT_EQ(node.input_side_packet_size(), 1);
    // The node reads its callback through the tag CALLBACK, and the name behind the tag must be
    // the key under which the graph object stored the callback. A mismatch would leave the node
    // without its input.
    EXPECT_EQ(node.input_side_packet(0), "CALLBACK:" + sidePacket);
    EXPECT_EQ(node.output_stream_size(), 0);
    auto it = graph->inputSidePackets().find(sidePacket);
    ASSERT_NE(it, graph->inputSidePackets().end()) << sidePacket;
    // The stored side packet must hold the callback type itself; a right name over another payload
    // would not do.
    EXPECT_TRUE(it->second.Has<kit::PacketCallback>());
  }
  // Rules out leftover or overwritten entries: adding the same stream twice must leave two side
  // packets, one for each node.
  EXPECT_EQ(graph->inputSidePackets().size(), c.expected.size());
}

// The two names are counted up separately: a taken node name gives "_02" to the node alone, and a
// taken side packet gives it to the side packet alone. The side packet's name is the part behind
// the last colon, so "FOO:0:output_video_callback" reserves it as much as the untagged form. With
// the plain and "_02" forms both taken, the next one is "_03".
INSTANTIATE_TEST_SUITE_P(
    ReservedNames, KitGraphNamingTest,
    ::testing::Values(
        NamingCase{"Empty",
                   "",
                   {"output_video"},
                   {{kCallbackNode, "output_video_callback"}}},
        NamingCase{
            "NodeNameTaken",
            R"pb(node {
                   name: "callback_calculator_that_collects_stream_output_video"
                   calculator: "X"
                 })pb",
            {"output_video"},
            {{std::string(kCallbackNode) + "_02", "output_video_callback"}}},
        NamingCase{"SidePacketTaken",
                   R"pb(node {
                          calculator: "X"
                          input_side_packet: "FOO:output_video_callback"
                        })pb",
                   {"output_video"},
                   {{kCallbackNode, "output_video_callback_02"}}},
        NamingCase{"SidePacketTakenWithIndex",
                   R"pb(node {
                          calculator: "X"
                          input_side_packet: "FOO:0:output_video_callback"
                        })pb",
                   {"output_video"},
                   {{kCallbackNode, "output_video_callback_02"}}},
        NamingCase{"UntaggedSidePacketTaken",
                   R"pb(node {
                          calculator: "X"
                          input_side_packet: "output_video_callback"
                        })pb",
                   {"output_video"},
                   {{kCallbackNode, "output_video_callback_02"}}},
        NamingCase{
            "CounterTwoTakenToo",
            R"pb(node {
                   name: "callback_calculator_that_collects_stream_output_video"
                   calculator: "X"
                   input_side_packet: "A:output_video_callback"
                 }
                 node {
                   name: "callback_calculator_that_collects_stream_output_video_02"
                   calculator: "X"
                   input_side_packet: "B:output_video_callback_02"
                 })pb",
            {"output_video"},
            {{std::string(kCallbackNode) + "_03", "output_video_callback_03"}}},
        NamingCase{
            "UnnamedNodeAndOutputSidePacketDoNotReserve",
            R"pb(node {
                   calculator: "callback_calculator_that_collects_stream_output_video"
                   output_side_packet: "output_video_callback"
                 })pb",
            {"output_video"},
            {{kCallbackNode, "output_video_callback"}}},
        NamingCase{
            "SameStreamTwice",
            "",
            {"output_video", "output_video"},
            {{kCallbackNode, "output_video_callback"},
             {std::string(kCallbackNode) + "_02", "output_video_callback_02"}}},
        NamingCase{"OtherStream",
                   "",
                   {"mask"},
                   {{"callback_calculator_that_collects_stream_mask",
                     "mask_callback"}}}),
    [](const auto& info) { return info.param.name; });

// The naming tests stop at the config. This one runs a graph whose callback node had to be
// renamed, to show that the new name still leads to a working delivery.
TEST_F(KitGraphTest, RenamedCallbackNodeStartsAndDelivers) {
  TheGate().OpenForever();
  auto delegate = std::make_shared<PixelBufferDelegate>();
  std::shared_ptr<KitGraph> graph = StartGraph(
      R"pb(
        input_stream: "input_video"
        node {
          name: "callback_calculator_that_collects_stream_output_video"
          calculator: "SegmenterTestPassThroughCalculator"
          input_stream: "input_video"
          output_stream: "output_video"
        }
      )pb",
      {{"output_video", KitPacketTypePixelBuffer}}, delegate);
  // Node 0 is the one from the text and holds the plain name, so the added callback node is node 1
  // and gets the counter.
  EXPECT_EQ(graph->config().node(1).name(), std::string(kCallbackNode) + "_02");
  PixelBufferRef frame = MakeFrame();
  ASSERT_TRUE(graph->sendPixelBuffer(frame.get(), "input_video",
                                     KitPacketTypePixelBuffer));
  ASSERT_TRUE(delegate->WaitForCalls(1));
  // The same reference that was sent comes back, which shows that neither the graph object nor the
  // pass-through stage replaced the buffer.
  EXPECT_EQ(delegate->Calls()[0].buffer, frame.get());
}

struct StartFailureCase {
  friend void PrintTo(const StartFailureCase& c, std::ostream* os) {
    *os << c.name;
  }
  std::string name;
  std::string config;
  std::string message;  // Contained in the kit's status message.
};

class KitGraphStartFailureTest
    : public KitGraphTest,
      public ::testing::WithParamInterface<StartFailureCase> {};

// Each config parses and can be given an output, and fails when it is started. The test follows
// one failure through the NSError back to a status, then checks that the graph object stays
// unusable but harmless.
TEST_P(KitGraphStartFailureTest, ReportsTheKitStatusAsError) {
  const StartFailureCase& c = GetParam();
  std::shared_ptr<KitGraph> graph =
      MakeGraph(c.config, {{"output_video", KitPacketTypePixelBuffer}},
                std::make_shared<PixelBufferDelegate>());
  std::shared_ptr<NSError> error;
  ASSERT_FALSE(graph->startWithError(&error));
  ASSERT_NE(error, nullptr);
  // Turns the error back into a status. An empty result would mean that the error does not carry a
  // kit status at all.
  std::optional<absl::Status> status = StatusFromNSError(error.get());
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->ok());
  // Looks for a part of the message, so a case may give just the piece that identifies the fault.
  EXPECT_NE(status->message().find(c.message), std::string::npos)
      << status->message();
  // The error's domain, code and text must agree with the status it was made from, so that callers
  // who know NSError alone see the same failure.
  EXPECT_EQ(error->domain(), kKitStatusErrorDomain);
  EXPECT_EQ(error->code(), static_cast<std::int64_t>(status->code()));
  EXPECT_EQ(error->localizedDescription(), std::string(status->message()));
  // A null address is allowed, and the graph object refuses frames.
  EXPECT_FALSE(graph->startWithError(nullptr));
  PixelBufferRef frame = MakeFrame();
  EXPECT_FALSE(graph->sendPixelBuffer(frame.get(), "input_video",
                                      KitPacketTypePixelBuffer));
  // Refusing a frame on a graph that never started must leave no slot taken.
  EXPECT_EQ(graph->framesInFlight(), 0);
}

// MakeGraph adds a callback node that reads "output_video", which is why even an empty config
// fails: that node is the only one, index 0, and nothing feeds it. In the last case a node
// generates "output_video_callback" itself. Output side packets do not reserve names, so the added
// callback takes the same name and the clash shows up at the start.
INSTANTIATE_TEST_SUITE_P(
    Faults, KitGraphStartFailureTest,
    ::testing::Values(
        StartFailureCase{"Empty", "",
                         "Input Stream \"output_video\" for node with sorted "
                         "index 0 does not have a corresponding output "
                         "stream."},
        StartFailureCase{"NoProducerOfOutputVideo",
                         R"pb(input_stream: "input_video"
                              node {
                                calculator: "SegmenterTestPassThroughCalculator"
                                input_stream: "input_video"
                                output_stream: "elsewhere"
                              })pb",
                         "Input Stream \"output_video\""},
        StartFailureCase{"InputVideoDefinedTwice",
                         R"pb(input_stream: "input_video"
                              input_stream: "other_video"
                              node {
                                calculator: "SegmenterTestPassThroughCalculator"
                                input_stream: "other_video"
                                output_stream: "input_video"
                              }
                              node {
                                calculator: "SegmenterTestPassThroughCalculator"
                                input_stream: "input_video"
                                output_stream: "output_video"
                              })pb",
                         "Output Stream \"input_video\" defined twice."},
        StartFailureCase{"UnknownCalculator",
                         R"pb(input_stream: "input_video"
                              node {
                                calculator: "NoSuchCalculator"
                                input_stream: "input_video"
                                output_stream: "output_video"
                              })pb",
                         "Unable to find Calculator \"NoSuchCalculator\""},
        StartFailureCase{
            "CallbackSidePacketGenerated",
            R"pb(input_stream: "input_video"
                 node {
                   calculator: "SegmenterTestPassThroughCalculator"
                   input_stream: "input_video"
                   output_stream: "output_video"
                 }
                 node {
                   calculator: "SegmenterTestSidePacketSourceCalculator"
                   output_side_packet: "output_video_callback"
                 })pb",
            "Side packet \"output_video_callback\" is both "
            "provided and generated by a PacketGenerator."}),
    [](const auto& info) { return info.param.name; });

// A start on a running graph must report an error without touching the run in progress, which the
// frame sent afterwards proves by being delivered.
TEST_F(KitGraphTest, SecondStartIsRefusedAndTheRunGoesOn) {
  TheGate().OpenForever();
  auto delegate = std::make_shared<PixelBufferDelegate>();
  std::shared_ptr<KitGraph> graph = StartGraph(
      GatedGraphText(), {{"output_video", KitPacketTypePixelBuffer}}, delegate);
  std::shared_ptr<NSError> error;
  ASSERT_FALSE(graph->startWithError(&error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->localizedDescription(),
            "CalculatorGraph can be initialized only once.");
  PixelBufferRef frame = MakeFrame();
  SendAndSettle(*graph, frame.get());
  EXPECT_TRUE(delegate->WaitForCalls(1));
}

struct TimestampCase {
  friend void PrintTo(const TimestampCase& c, std::ostream* os) {
    *os << c.name;
  }
  std::string name;
  // Also the offset of the timestamps expected later, since each of these early submissions uses
  // one up.
  int beforeStart;  // Submissions before the start, all refused.
};

class KitGraphTimestampTest
    : public KitGraphTest,
      public ::testing::WithParamInterface<TimestampCase> {};

// Three frames before any output: the third is refused, a fourth after one
// delivery is accepted, and every submission used up a timestamp.
TEST_P(KitGraphTimestampTest, RefusedFramesUseUpTimestampsButNoSlot) {
  const int early = GetParam().beforeStart;
  auto delegate = std::make_shared<PixelBufferDelegate>();
  // Made but not started, so that the loop below can submit to a graph that is not running yet.
  // The limit is the default of 2.
  std::shared_ptr<KitGraph> graph = MakeGraph(
      GatedGraphText(), {{"output_video", KitPacketTypePixelBuffer}}, delegate);
  PixelBufferRef frame = MakeFrame();
  for (int i = 0; i < early; ++i) {
    EXPECT_FALSE(graph->sendPixelBuffer(frame.get(), "input_video",
                                        KitPacketTypePixelBuffer));
    EXPECT_EQ(graph->framesInFlight(), 0);
  }
  ASSERT_TRUE(graph->startWithError(nullptr));

  // The gate has given no permits yet, so this frame and the next stay in flight and fill both
  // slots. The third has none left and is refused, which leaves the count at 2.
  EXPECT_TRUE(graph->sendPixelBuffer(frame.get(), "input_video",
                                     KitPacketTypePixelBuffer));
  EXPECT_TRUE(graph->sendPixelBuffer(frame.get(), "input_video",
                                     KitPacketTypePixelBuffer));
  EXPECT_FALSE(graph->sendPixelBuffer(frame.get(), "input_video",
                                      KitPacketTypePixelBuffer));
  EXPECT_EQ(graph->framesInFlight(), 2);

  // Lets one of the two held frames through, which frees one slot for the fourth submission.
  TheGate().Permit(1);
  ASSERT_TRUE(delegate->WaitForCalls(1));
  // Two frames were in flight and one slot is given back before the delegate hears of the frame,
  // so the count seen inside the call can be 1 at most.
  EXPECT_LE(delegate->Calls()[0].framesInFlight, 1);
  EXPECT_TRUE(graph->sendPixelBuffer(frame.get(), "input_video",
                                     KitPacketTypePixelBuffer));
  TheGate().OpenForever();
  ASSERT_TRUE(delegate->WaitForCalls(3));
  ASSERT_TRUE(Eventually([&] { return graph->framesInFlight() == 0; }));
  // With two early submissions, kMin and kMin + 1 are used up before the start. The accepted pair
  // gets kMin + 2 and kMin + 3, the refused frame uses up kMin + 4, and the fourth gets kMin + 5:
  // early, early + 1 and early + 3 from kMin.
  EXPECT_EQ(ArrivalTimestamps(),
            (std::vector<std::int64_t>{kMin + early, kMin + early + 1,
                                       kMin + early + 3}));
}

INSTANTIATE_TEST_SUITE_P(Submissions, KitGraphTimestampTest,
                         ::testing::Values(TimestampCase{"FromTheStart", 0},
                                           TimestampCase{"AfterTwoBeforeStart",
                                                         2}),
                         [](const auto& info) { return info.param.name; });

struct DispatchCase {
  friend void PrintTo(const DispatchCase& c, std::ostream* os) {
    *os << c.name;
  }
  std::string name;
  // A factory rather than a delegate, because the case objects outlive a single test while the
  // recorded calls must start out empty.
  std::function<std::shared_ptr<KitGraphDelegate>()> makeDelegate;
  KitPacketType outputType;
  std::string expectedMethod;  // Empty: no call.
  // 0 where the output kind gives the slot back. Raw outputs leave it at 1, since their deliveries
  // do not free slots.
  int framesInFlightAfter;     // Once the run has settled.
};

class KitGraphDispatchTest
    : public KitGraphTest,
      public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(KitGraphDispatchTest, CallsTheMethodTheDelegateImplements) {
  const DispatchCase& c = GetParam();
  TheGate().OpenForever();
  std::shared_ptr<KitGraphDelegate> delegate = c.makeDelegate();
  // A cast across the hierarchy: the factory returns the delegate as its graph-facing base, and
  // the recorder is another base of the same object. It works for each delegate type because
  // TestGraphDelegate derives from Recorder directly.
  auto* recorder = dynamic_cast<Recorder*>(delegate.get());
  ASSERT_NE(recorder, nullptr);
  std::shared_ptr<KitGraph> graph =
      StartGraph(GatedGraphText(), {{"output_video", c.outputType}}, delegate);
  PixelBufferRef frame = MakeFrame();
  ASSERT_TRUE(graph->sendPixelBuffer(frame.get(), "input_video",
                                     KitPacketTypePixelBuffer));
  // Closing and waiting lets every packet through the callback stage.
  ASSERT_TRUE(graph->closeAllInputStreamsWithError(nullptr));
  ASSERT_TRUE(graph->waitUntilDoneWithError(nullptr));
  EXPECT_EQ(graph->framesInFlight(), c.framesInFlightAfter);

  const std::vector<GraphCall> calls = recorder->Calls();
  // No call is the expected result here. The run has ended by now, so an empty list is final and
  // not just early.
  if (c.expectedMethod.empty()) {
    EXPECT_TRUE(calls.empty());
    return;
  }
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, c.expectedMethod);
  EXPECT_EQ(calls[0].stream, "output_video");
  if (c.expectedMethod == "packet") {
    // A frame sent as a pixel buffer travels as this type, and a raw output hands the packet on
    // without unwrapping it.
    EXPECT_EQ(calls[0].packetType, "kit::GpuBuffer");
    EXPECT_EQ(calls[0].timestamp, kit::Timestamp::Min());
  } else {
    EXPECT_EQ(calls[0].buffer, frame.get());
    if (c.expectedMethod == "timestampedPixelBuffer") {
      EXPECT_EQ(calls[0].timestamp, kit::Timestamp::Min());
    }
    // The slot was free before the delegate was called.
    EXPECT_EQ(calls[0].framesInFlight, 0);
  }
}

// Wraps the delegate type in a function, so that the case table can name types that have nothing
// but their bases in common.
template <class Delegate>
std::function<std::shared_ptr<KitGraphDelegate>()> Make() {
  return [] { return std::make_shared<Delegate>(); };
}

// With both frame methods present, the timestamped one wins and the plain one is not called as
// well. Frame kinds do not fall back to the packet method, and raw packets do not fall back to the
// frame methods. Whether the slot comes back depends on the output kind and not on the delegate:
// both raw cases end with 1, with and without a method to call.
INSTANTIATE_TEST_SUITE_P(
    Methods, KitGraphDispatchTest,
    ::testing::Values(
        DispatchCase{"PlainOnly", Make<PixelBufferDelegate>(),
                     KitPacketTypePixelBuffer, "pixelBuffer", 0},
        DispatchCase{"TimestampedOnly",
                     Make<TestGraphDelegate<RecordsTimestampedPixelBuffers>>(),
                     KitPacketTypePixelBuffer, "timestampedPixelBuffer", 0},
        DispatchCase{"TimestampedPreferred", Make<FullDelegate>(),
                     KitPacketTypePixelBuffer, "timestampedPixelBuffer", 0},
        DispatchCase{"PacketsOnlyGetNoFrames",
                     Make<TestGraphDelegate<RecordsPackets>>(),
                     KitPacketTypePixelBuffer, "", 0},
        DispatchCase{"NoOutputInterface", Make<TestGraphDelegate<>>(),
                     KitPacketTypePixelBuffer, "", 0},
        DispatchCase{"RawGoesToPacketsAndKeepsTheSlot", Make<FullDelegate>(),
                     KitPacketTypeRaw, "packet", 1},
        DispatchCase{"RawWithoutPacketInterface", Make<PixelBufferDelegate>(),
                     KitPacketTypeRaw, "", 1}),
    [](const auto& info) { return info.param.name; });

TEST_F(KitGraphTest, NoDelegateStillFreesSlots) {
  TheGate().OpenForever();
  std::shared_ptr<KitGraph> graph = StartGraph(
      GatedGraphText(), {{"output_video", KitPacketTypePixelBuffer}}, nullptr);
  PixelBufferRef frame = MakeFrame();
  // Each round must bring the count back to 0 before the next frame goes in, so a slot lost for
  // want of a delegate fails in the first round.
  for (int i = 0; i < 5; ++i) SendAndSettle(*graph, frame.get());
  // With no delegate there are no recorded calls, so the gate's own list has to show that the five
  // frames went through.
  EXPECT_EQ(TheGate().Arrivals().size(), 5u);
}

struct KindCase {
  friend void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  KitPacketType type;
  // For image frames the delivered buffer is a new object around the sent memory, so comparing
  // references would fail although no pixel was copied.
  bool sameBuffer;  // Else a buffer over the same memory.
};

class KitGraphKindTest : public KitGraphTest,
                         public ::testing::WithParamInterface<KindCase> {};

TEST_P(KitGraphKindTest, FrameKindsTravelWithoutCopyAndFreeTheirSlot) {
  const KindCase& c = GetParam();
  auto delegate = std::make_shared<PixelBufferDelegate>();
  std::shared_ptr<KitGraph> graph =
      StartGraph(segmenter_testing::PassThroughGraphText(),
                 {{"output_video", c.type}}, delegate, /*limit=*/1);
  // Eight pixels wide and six high; the width is compared again after the delivery.
  PixelBufferRef frame = MakeFrame(/*mark=*/9, 8, 6);
  // Address of the sent pixels. Finding the same address in the delivered buffer is the evidence
  // that nothing was copied on the way.
  void* const pixels = CVPixelBufferGetBaseAddress(frame.get());
  void* delivered_pixels = nullptr;
  std::size_t delivered_width = 0;
  // The address and the width are read during the delivery, as a wrapping buffer may not outlive
  // it. The hook can call Calls() because Record has released its lock by then.
  delegate->onCall = [&](KitGraph*) {
    CVPixelBufferRef buffer = delegate->Calls().back().buffer;
    delivered_pixels = CVPixelBufferGetBaseAddress(buffer);
    delivered_width = CVPixelBufferGetWidth(buffer);
  };
  SendAndSettle(*graph, frame.get(), c.type);
  ASSERT_TRUE(delegate->WaitForCalls(1));
  // WaitForCalls can return while the hook is still writing the two locals. Ending the run first
  // makes them complete before they are read.
  ASSERT_TRUE(graph->closeAllInputStreamsWithError(nullptr));
  ASSERT_TRUE(graph->waitUntilDoneWithError(nullptr));
  if (c.sameBuffer) {
    EXPECT_EQ(delegate->Calls()[0].buffer, frame.get());
  }
  EXPECT_EQ(delivered_pixels, pixels);
  EXPECT_EQ(delivered_width, 8u);
  // The limit of 1 would refuse this frame had the first kept its slot.
  EXPECT_EQ(graph->framesInFlight(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, KitGraphKindTest,
    ::testing::Values(KindCase{"PixelBuffer", KitPacketTypePixelBuffer, true},
                      KindCase{"Image", KitPacketTypeImage, true},
                      KindCase{"ImageFrame", KitPacketTypeImageFrame, false}),
    [](const auto& info) { return info.param.name; });

struct RefusalCase {
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  // True sends a null buffer in place of the frame; the stream and the kind are then otherwise
  // valid.
  bool nullBuffer;
  std::string stream;
  KitPacketType type;
};

class KitGraphRefusalTest : public KitGraphTest,
                            public ::testing::WithParamInterface<RefusalCase> {
};

// A refused submission never crashes, never keeps a slot, and still uses
// up its timestamp.
TEST_P(KitGraphRefusalTest, RefusedSubmissionKeepsNoSlot) {
  // One bad submission goes first and a good one follows on the same graph. With a limit of 1, a
  // slot kept by the bad one would make the good one fail.
  const RefusalCase& c = GetParam();
  TheGate().OpenForever();
  auto delegate = std::make_shared<PixelBufferDelegate>();
  std::shared_ptr<KitGraph> graph =
      StartGraph(GatedGraphText(), {{"output_video", KitPacketTypePixelBuffer}},
                 delegate, /*limit=*/1);
  PixelBufferRef frame = MakeFrame();
  EXPECT_FALSE(graph->sendPixelBuffer(c.nullBuffer ? nullptr : frame.get(),
                                      c.stream, c.type));
  EXPECT_EQ(graph->framesInFlight(), 0);
  SendAndSettle(*graph, frame.get());
  ASSERT_TRUE(delegate->WaitForCalls(1));
  // The refused submission used up kMin, so the good frame arrives at kMin + 1, and it is the only
  // arrival.
  EXPECT_EQ(ArrivalTimestamps(), std::vector<std::int64_t>{kMin + 1});
}

// "output_video" does exist in the graph, but a node produces it, so it cannot be fed from outside
// any more than a stream that is missing altogether. The raw kind is valid for outputs and refused
// for sending.
INSTANTIATE_TEST_SUITE_P(
    Submissions, KitGraphRefusalTest,
    ::testing::Values(RefusalCase{"NullBuffer", true, "input_video",
                                  KitPacketTypePixelBuffer},
                      RefusalCase{"NullBufferAsImage", true, "input_video",
                                  KitPacketTypeImage},
                      RefusalCase{"RawKind", false, "input_video",
                                  KitPacketTypeRaw},
                      RefusalCase{"UnknownKind", false, "input_video",
                                  static_cast<KitPacketType>(7)},
                      RefusalCase{"NotAGraphInputStream", false, "output_video",
                                  KitPacketTypePixelBuffer},
                      RefusalCase{"NoSuchStream", false, "no_such_stream",
                                  KitPacketTypePixelBuffer}),
    [](const auto& info) { return info.param.name; });

class KitGraphWrongPayloadTest
    : public KitGraphTest,
      public ::testing::WithParamInterface<KitPacketType> {};

// The stage puts an int on the output stream, which matches none of the three frame kinds under
// test. The callback must still give the slot back, although there is nothing it can deliver.
TEST_P(KitGraphWrongPayloadTest, FreesTheSlotAndSkipsTheDelegate) {
  // Has all three output methods, so the empty call list at the end also shows that the mismatched
  // packet was not passed to the packet method instead.
  auto delegate = std::make_shared<FullDelegate>();
  std::shared_ptr<KitGraph> graph = StartGraph(
      R"pb(
        input_stream: "input_video"
        node {
          calculator: "SegmenterTestToIntCalculator"
          input_stream: "input_video"
          output_stream: "output_video"
        }
      )pb",
      {{"output_video", GetParam()}}, delegate, /*limit=*/1);
  PixelBufferRef frame = MakeFrame();
  // With a lost slot the limit of 1 would refuse the second frame.
  for (int i = 0; i < 3; ++i) SendAndSettle(*graph, frame.get());
  ASSERT_TRUE(graph->closeAllInputStreamsWithError(nullptr));
  ASSERT_TRUE(graph->waitUntilDoneWithError(nullptr));
  EXPECT_TRUE(delegate->Calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, KitGraphWrongPayloadTest,
                         ::testing::Values(KitPacketTypePixelBuffer,
                                           KitPacketTypeImage,
                                           KitPacketTypeImageFrame));

// Each delivery autoreleases an object whose deleter counts, and notes the count on entry. If the
// deliveries shared one scope, the objects would pile up and later deliveries would still see 0.
TEST_F(KitGraphTest, EachDeliveryRunsInItsOwnReleaseScope) {
  TheGate().OpenForever();
  auto delegate = std::make_shared<PixelBufferDelegate>();
  // Atomic because the deleter runs wherever the delivery's scope ends, while the test's own
  // thread reads the final count.
  std::atomic<int> freed{0};
  std::vector<int> freedBeforeDelivery;
  std::vector<std::size_t> depths;
  delegate->onCall = [&](KitGraph*) {
    freedBeforeDelivery.push_back(freed.load());
    // A depth of at least 1 means that a scope was already open when the delegate was called, so
    // the object handed over below has somewhere to go.
    depths.push_back(AutoreleasePool::depth());
    AutoreleasePool::autorelease(
        std::shared_ptr<int>(new int(0), [&freed](int* p) {
          delete p;
          ++freed;
        }));
  };
  std::shared_ptr<KitGraph> graph = StartGraph(
      GatedGraphText(), {{"output_video", KitPacketTypePixelBuffer}}, delegate);
  PixelBufferRef frame = MakeFrame();
  for (int i = 0; i < 3; ++i) {
    SendAndSettle(*graph, frame.get());
    ASSERT_TRUE(delegate->WaitForCalls(i + 1));
  }
  // The two vectors have no lock and are written by the hook alone. They are read once the run has
  // ended, when no delivery can still be adding to them.
  ASSERT_TRUE(graph->closeAllInputStreamsWithError(nullptr));
  ASSERT_TRUE(graph->waitUntilDoneWithError(nullptr));
  // What a delivery handed over was gone before the next delivery began.
  EXPECT_EQ(freedBeforeDelivery, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(freed.load(), 3);
  for (std::size_t depth : depths) EXPECT_GE(depth, 1u);
}

// The delivery is part of the run, so waiting in it for the run to end would be waiting for
// itself. The call has to fail with an error that the delegate can read.
TEST_F(KitGraphTest, WaitFromInsideADeliveryFailsInsteadOfHanging) {
  TheGate().OpenForever();
  auto delegate = std::make_shared<PixelBufferDelegate>();
  // Guards `waited` and `error`, which the delivery writes and the test's thread reads while the
  // run is still going.
  std::mutex mutex;
  std::optional<bool> waited;
  std::shared_ptr<NSError> error;
  delegate->onCall = [&](KitGraph* graph) {
    std::shared_ptr<NSError> callError;
    // Made before the lock is taken, so that if the call did hang, the polling below could still
    // lock the mutex and report a failure in time.
    const bool result = graph->waitUntilDoneWithError(&callError);
    std::lock_guard<std::mutex> lock(mutex);
    waited = result;
    error = callError;
  };
  std::shared_ptr<KitGraph> graph = StartGraph(
      GatedGraphText(), {{"output_video", KitPacketTypePixelBuffer}}, delegate);
  PixelBufferRef frame = MakeFrame();
  SendAndSettle(*graph, frame.get());
  ASSERT_TRUE(delegate->WaitForCalls(1));
  // The call is recorded before the hook runs, so WaitForCalls alone does not show that the result
  // has been stored.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return waited.has_value();
  }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_FALSE(*waited);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(),
              static_cast<std::int64_t>(absl::StatusCode::kFailedPrecondition));
  }
  // The run is unharmed, and ends before the locals the delivery writes.
  SendAndSettle(*graph, frame.get());
  EXPECT_TRUE(delegate->WaitForCalls(2));
  ASSERT_TRUE(graph->closeAllInputStreamsWithError(nullptr));
  ASSERT_TRUE(graph->waitUntilDoneWithError(nullptr));
}

// The delegate holds the last reference to the graph object and drops it
// while a delivery runs: the run is stopped and freed without a deadlock.
TEST_F(KitGraphTest, LastReferenceDroppedInsideADeliveryFreesTheGraph) {
  auto delegate = std::make_shared<PixelBufferDelegate>();
  // Captured by reference in the hook below, which makes this variable the one owner that the
  // delivery can drop.
  std::shared_ptr<KitGraph> held = StartGraph(
      GatedGraphText(), {{"output_video", KitPacketTypePixelBuffer}}, delegate);
  // Observes the graph object without keeping it alive.
  std::weak_ptr<KitGraph> watch = held;
  std::mutex mutex;
  delegate->onCall = [&](KitGraph*) {
    std::lock_guard<std::mutex> lock(mutex);
    // Destroys the graph object on the thread that is delivering from it. If the second frame is
    // delivered too, the pointer is already empty and the reset does nothing.
    held.reset();
  };
  PixelBufferRef frame = MakeFrame();
  // Both submissions go in while the gate is closed. No delivery can run yet, so `held` cannot be
  // emptied between them, and the second frame is still under way when the first delivery drops
  // the graph.
  ASSERT_TRUE(held->sendPixelBuffer(frame.get(), "input_video",
                                    KitPacketTypePixelBuffer));
  ASSERT_TRUE(held->sendPixelBuffer(frame.get(), "input_video",
                                    KitPacketTypePixelBuffer));
  TheGate().OpenForever();
  ASSERT_TRUE(Eventually([&] { return watch.expired(); }));
  EXPECT_TRUE(WaitForNoLiveStages());
  // The second frame may or may not be delivered before the run is stopped, so one call is all
  // that can be demanded.
  EXPECT_GE(delegate->Calls().size(), 1u);
}

// Many threads submit at once: never more than the limit gets in, and the
// packets reach the graph with strictly increasing timestamps.
TEST_F(KitGraphTest, ConcurrentSubmissionsKeepTheLimitAndTheOrder) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  constexpr int kPerThread = 200;
  // Takes the timestamped method, so the calls carry the timestamps that the order check at the
  // end needs. A plain pixel buffer delegate would record default values.
  auto delegate = std::make_shared<FullDelegate>();
  std::shared_ptr<KitGraph> graph = StartGraph(
      GatedGraphText(), {{"output_video", KitPacketTypePixelBuffer}}, delegate);
  PixelBufferRef frame = MakeFrame();

  // Total over the rounds, because WaitForCalls counts from the start of the test: 2 after the
  // first round, 4 after the second and 10 after the fifth.
  std::size_t delivered = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> accepted{0};
    // Holds the threads back until all eight exist, so that their submissions overlap instead of
    // the first thread finishing before the last one begins.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kPerThread; ++i) {
          if (graph->sendPixelBuffer(frame.get(), "input_video",
                                     KitPacketTypePixelBuffer)) {
            ++accepted;
          }
        }
      });
    }
    // Each round now makes 8 x 200 = 1600 attempts for 2 free slots.
    go = true;
    for (std::thread& thread : threads) thread.join();
    // The gate is closed: nothing left, so exactly the limit got in.
    EXPECT_EQ(accepted.load(), 2) << "round " << round;
    EXPECT_EQ(graph->framesInFlight(), 2);
    delivered += static_cast<std::size_t>(accepted.load());
    // One permit for each accepted frame, so the gate is closed again once these have passed and
    // the next round starts under the same conditions.
    TheGate().Permit(accepted.load());
    ASSERT_TRUE(delegate->WaitForCalls(delivered));
    // Both slots must be back before the next round, or its threads could get fewer than 2 frames
    // in.
    ASSERT_TRUE(Eventually([&] { return graph->framesInFlight() == 0; }));
  }
  const std::vector<GraphCall> calls = delegate->Calls();
  ASSERT_EQ(calls.size(), delivered);
  for (std::size_t i = 1; i < calls.size(); ++i) {
    // Strictly less, so two threads that were given the same timestamp would fail here as well as
    // two that were delivered out of order.
    EXPECT_LT(calls[i - 1].timestamp, calls[i].timestamp);
  }
}

// The same with frames flowing freely through two stages: the frames
// between them, counted by the stages themselves, never exceed the limit.
TEST_F(KitGraphTest, ConcurrentSubmissionsWithFramesFlowing) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 2000;
  auto delegate = std::make_shared<FullDelegate>();
  // The two stages report to the probe as a frame enters and leaves. That gives a measure of
  // frames in flight that does not rely on the graph object's own counter.
  std::shared_ptr<KitGraph> graph = StartGraph(
      R"pb(
        input_stream: "input_video"
        node {
          calculator: "SegmenterTestEnterCalculator"
          input_stream: "input_video"
          output_stream: "entered"
        }
        node {
          calculator: "SegmenterTestLeaveCalculator"
          input_stream: "entered"
          output_stream: "output_video"
        }
      )pb",
      {{"output_video", KitPacketTypePixelBuffer}}, delegate);
  PixelBufferRef frame = MakeFrame();
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // No gate holds the frames here, so slots are freed while other threads are submitting. That
    // exercises taking and freeing a slot at the same time, which the closed gate in the test
    // above rules out.
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        if (graph->sendPixelBuffer(frame.get(), "input_video",
                                   KitPacketTypePixelBuffer)) {
          ++accepted;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // All submitters have been joined, so no frame can come after the close. The wait lets the
  // accepted frames drain, and after it the calls, the slot count and the probe no longer change.
  ASSERT_TRUE(graph->closeAllInputStreamsWithError(nullptr));
  ASSERT_TRUE(graph->waitUntilDoneWithError(nullptr));
  const std::vector<GraphCall> calls = delegate->Calls();
  // How many of the 12000 attempts get in depends on timing. Without this check, a graph that
  // refused them all would pass the comparisons below.
  EXPECT_GT(accepted.load(), 0);
  EXPECT_EQ(calls.size(), static_cast<std::size_t>(accepted.load()));
  EXPECT_EQ(graph->framesInFlight(), 0);
  // The highest number of frames the stages saw between them at one time, held against the default
  // limit of 2.
  EXPECT_LE(TheProbe().mostBetween.load(), 2);
  for (std::size_t i = 1; i < calls.size(); ++i) {
    EXPECT_LT(calls[i - 1].timestamp, calls[i].timestamp);
  }
}

// Passes every frame but the second one on.
class KitGraphTestSkipSecondCalculator : public kit::CalculatorBase {
 public:
  // Takes packets of any type and promises the same type on its output, so the callback behind it
  // sees the frame as it was sent.
  static absl::Status GetContract(kit::CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    cc->Outputs().Index(0).SetSameAs(&cc->Inputs().Index(0));
    return absl::OkStatus();
  }
  absl::Status Process(kit::CalculatorContext* cc) override {
    // kMin + 1 is the second submission's timestamp. For that frame the stage returns success
    // without an output packet, so the run goes on with a gap instead of failing.
    if (cc->InputTimestamp() != kit::Timestamp(kMin + 1)) {
      cc->Outputs().Index(0).AddPacket(cc->Inputs().Index(0).Value());
    }
    return absl::OkStatus();
  }
};
// Makes the class available by name, so that the graph text in the test below can use it like the
// shared test calculators.
REGISTER_CALCULATOR(KitGraphTestSkipSecondCalculator);

// Collects the text of glog ERROR lines while it lives.
// Collects the library's error lines through its log sink.
class ErrorLines {
 public:
  // The sink captures this object and is set for the whole library, so there should be one
  // instance at a time, and it has to outlive any graph whose lines it collects.
  ErrorLines() {
    VelmoraSetLogSink(
        [this](VelmoraLogSeverity severity, const std::string& message) {
          if (severity != VelmoraLogSeverity::kError) return;
          // Lines can be logged from the graph's threads while the test reads the list.
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(message);
        });
  }
  // Takes the sink away before the members go, so that no later line is written into a destroyed
  // object.
  ~ErrorLines() { VelmoraSetLogSink(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A graph that skips a frame but delivers later ones gets one line naming
// the stream, the skipped frame and the one-packet-per-frame rule; a graph
// that keeps the rule gets none.
TEST_F(KitGraphTest, SkippedFrameIsReportedOnceWithTheRule) {
  // The same steps run over a stage that breaks the rule and one that keeps it; the second shows
  // that ordinary traffic does not cause the report.
  for (const char* stage : {"KitGraphTestSkipSecondCalculator",
                            "SegmenterTestPassThroughCalculator"}) {
    SCOPED_TRACE(stage);
    const bool skips = std::string(stage) == "KitGraphTestSkipSecondCalculator";
    // Declared before the graph and therefore destroyed after it, so the sink is still in place
    // while the graph shuts down. Each pass of the loop starts with an empty list.
    ErrorLines errors;
    auto delegate = std::make_shared<PixelBufferDelegate>();
    // The limit of 4 admits all four frames without waiting for deliveries, even though the
    // skipped one keeps its slot. With the default of 2, a submission could be refused and the
    // assertion below would fail.
    std::shared_ptr<KitGraph> graph = StartGraph(
        absl::StrCat("input_stream: \"input_video\" node { calculator: \"",
                     stage,
                     "\" input_stream: \"input_video\" output_stream: "
                     "\"output_video\" }"),
        {{"output_video", KitPacketTypePixelBuffer}}, delegate, 4);
    PixelBufferRef frame = MakeFrame();
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(graph->sendPixelBuffer(frame.get(), "input_video",
                                         KitPacketTypePixelBuffer));
    }
    // The skipping stage passes frames 1, 3 and 4, so waiting for four calls there would run into
    // the time limit.
    ASSERT_TRUE(delegate->WaitForCalls(skips ? 3 : 4));
    // Ends the run before the lines are read, so the count of lines below is final. The test is
    // about the log, so the results of these two calls are not checked.
    graph->closeAllInputStreamsWithError(nullptr);
    graph->waitUntilDoneWithError(nullptr);
    const std::vector<std::string> lines = errors.lines();
    if (!skips) {
      // The message is evaluated just when the check fails, so front() is not called on an empty
      // list.
      EXPECT_TRUE(lines.empty()) << lines.front();
      continue;
    }
    // Two later frames follow the gap, yet one line is expected: the report is made once and not
    // again for each later delivery.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(absl::StrCat(
                  "The graph put no packet on \"output_video\" for the "
                  "frame at timestamp ",
                  kMin + 1, " but delivered a later one")),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("exactly one packet on its output stream per "
                            "frame"),
              std::string::npos);
    EXPECT_EQ(graph->framesInFlight(), 1);  // the skipped frame's slot
  }
}

}  // namespace
