// The segmenter: loading the graph resource from the bundle of its class
// (missing, unreadable, empty, damaged and working resources), its two log
// lines, starting, frame submission and delivery, the frames-in-flight
// limit, and its teardown (with frames in flight, never started, from inside
// a delivery, with submissions from several threads).
#include "segmenter/velmora.h"

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/ns_bundle.h"
#include "platform/ns_log.h"
#include "tests/segmenter/segmenter_test_support.h"

namespace {

using segmenter_testing::Arrival;
using segmenter_testing::Eventually;
using segmenter_testing::GatedGraphText;
using segmenter_testing::LiveStages;
using segmenter_testing::MakeFrame;
using segmenter_testing::ParseConfig;
using segmenter_testing::PassThroughGraphText;
using segmenter_testing::RecordingDelegate;
using segmenter_testing::TempBundle;
using segmenter_testing::TestVelmora;
using segmenter_testing::TheGate;
using segmenter_testing::WaitForNoLiveStages;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The smallest timestamp the kit allows. Subtracting it turns the stamps of arriving frames into
// small numbers that can be compared with a list.
constexpr std::int64_t kMin = kit::Timestamp::Min().Value();

// A subclass whose anchor lies in this test executable.
class AnchoredVelmora : public Velmora {
 public:
  BUNDLE_ANCHOR_DECLARE()
  explicit AnchoredVelmora(InitKey key) : Velmora(key) {}
};
// The definition ties the class to the binary it is compiled into, so its bundle is the main
// bundle of this executable and not the library's. The bundle cases below check this.
BUNDLE_ANCHOR_DEFINE(AnchoredVelmora)

// A subclass without an anchor of its own: it shares Velmora's bundle.
class UnanchoredVelmora : public Velmora {
 public:
  explicit UnanchoredVelmora(InitKey key) : Velmora(key) {}
};

// Points TestVelmora at a fresh temporary bundle for each test. That bundle setting and the gate
// are shared by the whole process, so both are set up before a test and put back after it.
class VelmoraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TheGate().Reset();
    TestVelmora::setClassBundle(bundle_.bundle());
  }
  void TearDown() override {
    // The gate has to open before the wait below. A stage still held in it could not finish, and
    // the wait would fail.
    TheGate().OpenForever();
    EXPECT_TRUE(WaitForNoLiveStages());
    // The setting belongs to the class and outlives the fixture. Without this, later code would
    // look into a folder of a finished test.
    TestVelmora::setClassBundle(nullptr);
  }

  // A started segmenter over the graph `text` with `delegate`.
  std::shared_ptr<TestVelmora> Start(
      const std::string& text,
      const std::shared_ptr<VelmoraDelegate>& delegate) {
    // Written before init, because init is what loads the resource.
    bundle_.WriteGraph("velmora_gpu", ParseConfig(text));
    std::shared_ptr<TestVelmora> segmenter = Velmora::init<TestVelmora>();
    EXPECT_NE(segmenter->kitGraph(), nullptr);
    // Set before the start, so the first output already finds its delegate.
    segmenter->setDelegate(delegate);
    ScopedLogCapture log;
    segmenter->startGraph();
    EXPECT_THAT(log.messages(), IsEmpty());
    return segmenter;
  }

  // Lives as long as the fixture, so the folder is still there for tests that load the graph a
  // second time.
  TempBundle bundle_;
};

// One state of the resource and what must follow from it. A resource passes through three stages
// that can go wrong separately: loading in init, starting, and delivering a frame.
struct ResourceCase {
  // gtest finds this function by argument lookup and prints the case's name in place of the raw
  // bytes of the struct.
  friend void PrintTo(const ResourceCase& c, std::ostream* os) {
    *os << c.name;
  }
  // Also becomes the last part of the test's name, so it must be unique and made of letters and
  // digits.
  std::string name;
  // Runs against the fixture's empty bundle before the segmenter is created.
  std::function<void(const TempBundle&)> prepare;
  ::testing::Matcher<std::vector<std::string>> initLog;
  ::testing::Matcher<std::vector<std::string>> startLog;
  // True also for resources with unusable contents, since those still yield a graph object that
  // fails later, at the start.
  bool hasGraph;
  bool delivers;
};

class VelmoraResourceTest : public VelmoraTest,
                            public ::testing::WithParamInterface<ResourceCase> {
};

TEST_P(VelmoraResourceTest, LoadsStartsAndRunsAsTheResourceAllows) {
  const ResourceCase& c = GetParam();
  c.prepare(bundle_);
  // Opened in advance, so a frame that does not come out was stopped by the resource and not by
  // the gate.
  TheGate().OpenForever();
  ScopedLogCapture log;
  std::shared_ptr<TestVelmora> segmenter = Velmora::init<TestVelmora>();
  ASSERT_NE(segmenter, nullptr);
  // The capture keeps collecting through the whole test. This copy marks where the messages of
  // init end.
  const std::vector<std::string> initMessages = log.messages();
  EXPECT_THAT(initMessages, c.initLog);
  EXPECT_EQ(segmenter->kitGraph() != nullptr, c.hasGraph);

  auto delegate = std::make_shared<RecordingDelegate>();
  segmenter->setDelegate(delegate);
  segmenter->startGraph();
  std::vector<std::string> startMessages = log.messages();
  // Removes the messages of init from the front. For the missing resource there is one line after
  // init and two after the start, so erasing one leaves the start's own line to be matched.
  startMessages.erase(startMessages.begin(),
                      startMessages.begin() + initMessages.size());
  EXPECT_THAT(startMessages, c.startLog);

  PixelBufferRef frame = MakeFrame(/*mark=*/5);
  // Sent even when there is no graph or no running one. The call must then do nothing harmful, and
  // the checks below show that it leaves no trace.
  segmenter->processVideoFrame(frame.get());
  if (c.delivers) {
    ASSERT_TRUE(delegate->WaitForCount(1));
    EXPECT_EQ(delegate->Deliveries()[0].buffer, frame.get());
  } else if (c.hasGraph) {
    // A frame the graph did not take must not keep a slot, or two such frames would block the
    // segmenter for good.
    EXPECT_EQ(segmenter->kitGraph()->framesInFlight(), 0);
  }
  segmenter.reset();
  // Checked at once, without polling: the release returns after the run has ended and its stages
  // are gone.
  EXPECT_EQ(LiveStages(), 0);
  if (!c.delivers) {
    // Counted after the release, when no run is left that could still deliver something late.
    EXPECT_EQ(delegate->Count(), 0u);
  }
  // Nothing more was logged by running and releasing.
  EXPECT_EQ(log.messages().size(), initMessages.size() + startMessages.size());
}

// Writes the gated graph, which passes frames on once the gate allows it. The test body has opened
// the gate by then or does so before any frame is sent.
void WritePassThrough(const TempBundle& bundle) {
  bundle.WriteGraph("velmora_gpu", ParseConfig(GatedGraphText()));
}

// The same graph as raw bytes, for the cases that cut it short or store it under another name.
std::string PassThroughBytes() {
  return ParseConfig(GatedGraphText()).SerializeAsString();
}

// The error for a graph in which nothing produces output_video. With an empty configuration, the
// callback node that loading appends is the sole node, which is why the text speaks of index 0.
const char kNoOutputVideo[] =
    "Input Stream \"output_video\" for node with sorted index 0 does not "
    "have a corresponding output stream.";

INSTANTIATE_TEST_SUITE_P(
    Resources, VelmoraResourceTest,
    ::testing::Values(
        ResourceCase{"Missing", [](const TempBundle&) {},
                     ElementsAre("Failed to load graph config: (null)"),
                     ElementsAre("Failed to start graph: (null)"), false,
                     false},
        ResourceCase{
            "Unreadable",
            [](const TempBundle& bundle) {
              // A folder where the file should be.
              ASSERT_EQ(mkdir((bundle.path() + "/velmora_gpu.binarypb").c_str(),
                              0755),
                        0);
            },
            ElementsAre(StartsWith("Failed to load graph config: "
                                   "Error Domain=NSPOSIXErrorDomain")),
            ElementsAre("Failed to start graph: (null)"), false, false},
        ResourceCase{"OtherNameOnly",
                     [](const TempBundle& bundle) {
                       // The contents are good and the name is wrong, so a failure here shows that
                       // the lookup goes by the exact name.
                       bundle.WriteResource("velmora_cpu", PassThroughBytes());
                     },
                     ElementsAre("Failed to load graph config: (null)"),
                     ElementsAre("Failed to start graph: (null)"), false,
                     false},
        ResourceCase{
            "ZeroBytes",
            [](const TempBundle& bundle) {
              // Zero bytes are a valid encoding of an empty protobuf message, so loading succeeds
              // silently. The trouble shows at the start, where output_video has no source.
              bundle.WriteResource("velmora_gpu", "");
            },
            IsEmpty(),
            ElementsAre(AllOf(StartsWith("Failed to start graph: Error "
                                         "Domain=KitStatusErrorDomain"),
                              HasSubstr(kNoOutputVideo))),
            true, false},
        ResourceCase{"Truncated",
                     [](const TempBundle& bundle) {
                       const std::string bytes = PassThroughBytes();
                       // Half of a valid encoding. Loading still logs nothing and gives a graph,
                       // and the damage is reported by the start. The exact error depends on where
                       // the cut falls, so only its beginning is matched.
                       bundle.WriteResource("velmora_gpu",
                                            bytes.substr(0, bytes.size() / 2));
                     },
                     IsEmpty(),
                     ElementsAre(StartsWith("Failed to start graph: Error "
                                            "Domain=KitStatusErrorDomain")),
                     true, false},
        ResourceCase{"Garbage",
                     [](const TempBundle& bundle) {
                       bundle.WriteResource("velmora_gpu",
                                            std::string("\xff\xff\xff\x0f", 4));
                     },
                     IsEmpty(),
                     ElementsAre(StartsWith("Failed to start graph: Error "
                                            "Domain=KitStatusErrorDomain")),
                     true, false},
        ResourceCase{
            "InputVideoNotDeclared",
            [](const TempBundle& bundle) {
              // The node reads input_video but the graph does not declare it as an input, so the
              // start fails and names that stream.
              bundle.WriteGraph(
                  "velmora_gpu",
                  ParseConfig(R"pb(node {
                                     calculator: "SegmenterTestGateCalculator"
                                     input_stream: "input_video"
                                     output_stream: "output_video"
                                   })pb"));
            },
            IsEmpty(),
            ElementsAre(AllOf(StartsWith("Failed to start graph: Error "
                                         "Domain=KitStatusErrorDomain"),
                              HasSubstr("Input Stream \"input_video\""))),
            true, false},
        ResourceCase{"InputVideoUnused",
                     [](const TempBundle& bundle) {
                       // A valid graph that starts without a message, but its input has another
                       // name. Frames sent to input_video find no stream, so nothing is delivered
                       // and nothing is logged.
                       bundle.WriteGraph(
                           "velmora_gpu",
                           ParseConfig(
                               R"pb(input_stream: "other_video"
                                    node {
                                      calculator: "SegmenterTestGateCalculator"
                                      input_stream: "other_video"
                                      output_stream: "output_video"
                                    })pb"));
                     },
                     IsEmpty(), IsEmpty(), true, false},
        ResourceCase{"PassThrough", WritePassThrough, IsEmpty(), IsEmpty(),
                     true, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(VelmoraTest, EmptyResourceNameLoadsNothingAndLogsNothing) {
  // A good resource is present, so the null results below come from the empty name and not from an
  // empty folder.
  WritePassThrough(bundle_);
  ScopedLogCapture log;
  // Covers both ways to name the bundle: through a class, and directly.
  EXPECT_EQ(Velmora::loadGraphFromResource<TestVelmora>(""), nullptr);
  EXPECT_EQ(Velmora::loadGraphFromResource("", bundle_.bundle()), nullptr);
  EXPECT_THAT(log.messages(), IsEmpty());
}

TEST_F(VelmoraTest, LoadedGraphReportsOutputVideoAsPixelBuffers) {
  WritePassThrough(bundle_);
  std::shared_ptr<KitGraph> graph =
      Velmora::loadGraphFromResource<TestVelmora>("velmora_gpu");
  ASSERT_NE(graph, nullptr);
  const kit::CalculatorGraphConfig& config = graph->config();
  // The gated graph has one node of its own. Loading adds the second, which hands the packets of
  // output_video to the graph object.
  ASSERT_EQ(config.node_size(), 2);
  EXPECT_EQ(config.node(0).calculator(), "SegmenterTestGateCalculator");
  EXPECT_EQ(config.node(1).calculator(), "CallbackCalculator");
  EXPECT_THAT(config.node(1).input_stream(), ElementsAre("output_video"));
  // Loading alone sets neither a delegate nor a limit. Both are added by init, as the second half
  // of the test shows, so code that loads a graph by itself has to attach it to a segmenter first.
  EXPECT_EQ(graph->delegate(), nullptr);
  EXPECT_EQ(graph->maxFramesInFlight(), 0);

  std::shared_ptr<TestVelmora> segmenter = Velmora::init<TestVelmora>();
  ASSERT_NE(segmenter->kitGraph(), nullptr);
  EXPECT_EQ(segmenter->kitGraph()->maxFramesInFlight(), 2);
  // The cast gives both sides the same pointer type. The delegate part of the segmenter may lie at
  // another address than the object itself.
  EXPECT_EQ(segmenter->kitGraph()->delegate().get(),
            static_cast<KitGraphDelegate*>(segmenter.get()));
}

// Pairs a class with the bundle it should get. The class is a template argument and cannot be
// stored in a table, so the case stores a function already made for it.
struct BundleCase {
  friend void PrintTo(const BundleCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::function<std::shared_ptr<NSBundle>()> bundleOfClass;
  // Receives the path of the fixture's temporary folder, which does not exist yet when the table
  // is built. Cases with a fixed answer ignore it.
  std::function<std::string(const std::string& temp)> expectedPath;
};

class VelmoraBundleTest : public VelmoraTest,
                          public ::testing::WithParamInterface<BundleCase> {};

TEST_P(VelmoraBundleTest, ClassOperationUsesTheBundleOfItsClass) {
  const BundleCase& c = GetParam();
  std::shared_ptr<NSBundle> bundle = c.bundleOfClass();
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(bundle->bundlePath(), c.expectedPath(bundle_.path()));
}

// The directory comes from the build. The unused parameter is there to fit the signature of
// expectedPath.
std::string LibraryBundle(const std::string&) {
  return std::string(VELMORA_LIBRARY_DIR) + "/velmora.bundle";
}

INSTANTIATE_TEST_SUITE_P(
    Classes, VelmoraBundleTest,
    ::testing::Values(
        BundleCase{"Velmora", &Velmora::bundleForClass<Velmora>, LibraryBundle},
        BundleCase{"SubclassWithoutAnchor",
                   &Velmora::bundleForClass<UnanchoredVelmora>, LibraryBundle},
        BundleCase{"SubclassInThisExecutable",
                   &Velmora::bundleForClass<AnchoredVelmora>,
                   [](const std::string&) {
                     // Looked up when the test runs and not while the table is being built during
                     // static initialization.
                     return NSBundle::mainBundle()->bundlePath();
                   }},
        BundleCase{"ClassNamingItsBundle",
                   &Velmora::bundleForClass<TestVelmora>,
                   [](const std::string& temp) { return temp; }}),
    [](const auto& info) { return info.param.name; });

TEST_F(VelmoraTest, LibraryBundleShipsTheGraphResource) {
  std::shared_ptr<NSBundle> bundle = Velmora::bundleForClass<Velmora>();
  ASSERT_NE(bundle, nullptr);
  // Checked apart from the loading below, so a resource missing from the build is told apart from
  // one that does not load.
  EXPECT_NE(bundle->URLForResource("velmora_gpu", "binarypb"), nullptr)
      << bundle->bundlePath();
  ScopedLogCapture log;
  // Without a template argument, init uses Velmora's own bundle. The temporary bundle set by the
  // fixture belongs to TestVelmora and has no effect here.
  std::shared_ptr<Velmora> segmenter = Velmora::init();
  EXPECT_NE(segmenter->kitGraph(), nullptr);
  EXPECT_THAT(log.messages(), IsEmpty());
}

// Three frames before any output: the third is dropped; after a delivery a
// fourth gets in. Frames before the start take no slot. The delegate gets
// the very buffers submitted, in order, with the segmenter as first
// argument, although the caller let go of each buffer at once.
TEST_F(VelmoraTest, DeliversTheSubmittedBuffersThemselvesInOrder) {
  auto delegate = std::make_shared<RecordingDelegate>();
  bundle_.WriteGraph("velmora_gpu", ParseConfig(GatedGraphText()));
  std::shared_ptr<TestVelmora> segmenter = Velmora::init<TestVelmora>();
  segmenter->setDelegate(delegate);

  // Holds addresses without references, in order of submission: index 0 is the frame marked 100
  // and index 4 the one marked 4.
  std::vector<CVPixelBufferRef> submitted;
  auto submit = [&](std::uint8_t mark) {
    PixelBufferRef frame = MakeFrame(mark);
    submitted.push_back(frame.get());
    segmenter->processVideoFrame(frame.get());
  };  // The caller's reference goes here.

  submit(100);  // Before the start: dropped, no slot.
  EXPECT_EQ(segmenter->kitGraph()->framesInFlight(), 0);
  segmenter->startGraph();
  submit(1);
  submit(2);
  submit(3);  // Dropped: two in flight.
  EXPECT_EQ(segmenter->kitGraph()->framesInFlight(), 2);
  TheGate().Permit(1);
  ASSERT_TRUE(delegate->WaitForCount(1));
  // Gets in only if the slot of frame 1 is free by the time the delegate has been told. A slot
  // freed later would drop this frame and make the count below fall short.
  submit(4);
  TheGate().OpenForever();
  ASSERT_TRUE(delegate->WaitForCount(3));
  ASSERT_TRUE(
      Eventually([&] { return segmenter->kitGraph()->framesInFlight() == 0; }));

  const std::vector<RecordingDelegate::Delivery> deliveries =
      delegate->Deliveries();
  ASSERT_EQ(deliveries.size(), 3u);
  const std::uint8_t marks[] = {1, 2, 4};
  // Index 3 is left out because that frame was dropped.
  const CVPixelBufferRef buffers[] = {submitted[1], submitted[2], submitted[4]};
  for (std::size_t i = 0; i < deliveries.size(); ++i) {
    EXPECT_EQ(deliveries[i].velmora, segmenter.get());
    // The caller's references are gone, so an address alone could belong to a reused buffer. The
    // first byte shows that the contents are those of the right frame.
    EXPECT_EQ(deliveries[i].firstByte, marks[i]);
    EXPECT_EQ(deliveries[i].buffer, buffers[i]);
    EXPECT_GE(deliveries[i].retainCount, 1u);
  }
  std::vector<std::int64_t> timestamps;
  for (const Arrival& arrival : TheGate().Arrivals()) {
    timestamps.push_back(arrival.timestamp.Value() - kMin);
  }
  // The dropped third frame used up a timestamp too, so the sequence goes from 2 to 4. Stamps stay
  // in rising order but need not be consecutive.
  EXPECT_EQ(timestamps, (std::vector<std::int64_t>{1, 2, 4}));
}

TEST_F(VelmoraTest, SecondStartLogsAndDeliveriesGoOn) {
  TheGate().OpenForever();
  auto delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<TestVelmora> segmenter = Start(GatedGraphText(), delegate);
  // A new capture, separate from the one inside Start, so the list holds just the messages of the
  // second start.
  ScopedLogCapture log;
  segmenter->startGraph();
  EXPECT_THAT(log.messages(),
              ElementsAre(AllOf(
                  StartsWith("Failed to start graph: Error "
                             "Domain=KitStatusErrorDomain"),
                  HasSubstr("CalculatorGraph can be initialized only once."))));
  // The failed second start must leave the first run untouched, which a delivered frame shows.
  PixelBufferRef frame = MakeFrame();
  segmenter->processVideoFrame(frame.get());
  EXPECT_TRUE(delegate->WaitForCount(1));
}

TEST_F(VelmoraTest, WithoutDelegateFramesAreDroppedAndTheirSlotsFreed) {
  TheGate().OpenForever();
  std::shared_ptr<TestVelmora> segmenter = Start(GatedGraphText(), nullptr);
  PixelBufferRef frame = MakeFrame();
  // Four frames are more than the two slots. If an output without a delegate kept its slot, the
  // third frame would be dropped and the wait or the arrival count would fail.
  for (int i = 0; i < 4; ++i) {
    segmenter->processVideoFrame(frame.get());
    ASSERT_TRUE(Eventually(
        [&] { return segmenter->kitGraph()->framesInFlight() == 0; }));
  }
  EXPECT_EQ(TheGate().Arrivals().size(), 4u);
  auto delegate = std::make_shared<RecordingDelegate>();
  // Set while the graph is running. It takes effect for the next frame without another start.
  segmenter->setDelegate(delegate);
  segmenter->processVideoFrame(frame.get());
  EXPECT_TRUE(delegate->WaitForCount(1));
}

// A graph given to setKitGraph is wired as init wires its own: its outputs
// reach the segmenter's delegate and it keeps the limit of 2 frames in
// flight; the graph it replaces is detached and its run ended.
TEST_F(VelmoraTest, AReplacedGraphKeepsTheDelegateAndTheLimit) {
  auto delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<TestVelmora> segmenter = Start(GatedGraphText(), delegate);
  // A second reference keeps the old graph object alive after the replacement, so its state can
  // still be examined.
  std::shared_ptr<KitGraph> first = segmenter->kitGraph();
  // Loaded directly, so it comes without a delegate and without a limit. Whatever it has
  // afterwards was given to it by setKitGraph.
  std::shared_ptr<KitGraph> second =
      Velmora::loadGraphFromResource("velmora_gpu", bundle_.bundle());
  ASSERT_NE(second, nullptr);
  segmenter->setKitGraph(second);
  EXPECT_EQ(segmenter->kitGraph(), second);
  EXPECT_EQ(first->delegate(), nullptr);
  EXPECT_FALSE(first->sendPixelBuffer(MakeFrame().get(), "input_video",
                                      KitPacketTypePixelBuffer))
      << "the replaced graph's run has ended";
  EXPECT_EQ(second->maxFramesInFlight(), Velmora::kMaxFramesInFlight);
  EXPECT_NE(second->delegate(), nullptr);

  ScopedLogCapture log;
  // Replacing a graph does not start the new one, even though the old one was running.
  segmenter->startGraph();
  EXPECT_THAT(log.messages(), IsEmpty());
  PixelBufferRef frames[] = {MakeFrame(), MakeFrame(), MakeFrame()};
  for (const PixelBufferRef& frame : frames) {
    segmenter->processVideoFrame(frame.get());
  }
  // The gate is shut, so no slot can become free between the sends and this check, and the number
  // is exact.
  EXPECT_EQ(second->framesInFlight(), 2) << "the third frame is dropped";
  TheGate().OpenForever();
  ASSERT_TRUE(delegate->WaitForCount(2));
  EXPECT_EQ(delegate->Deliveries()[0].velmora, segmenter.get());
  EXPECT_EQ(delegate->Deliveries()[0].buffer, frames[0].get());
  EXPECT_EQ(delegate->Deliveries()[1].buffer, frames[1].get());
}

// Frames of another pixel-buffer stream, and raw packets of output_video,
// reach the segmenter but never its delegate.
TEST_F(VelmoraTest, OnlyOutputVideoFramesReachTheDelegate) {
  auto delegate = std::make_shared<RecordingDelegate>();
  bundle_.WriteGraph("velmora_gpu", ParseConfig(R"pb(
                       input_stream: "input_video"
                       node {
                         calculator: "SegmenterTestPassThroughCalculator"
                         input_stream: "input_video"
                         output_stream: "output_video"
                       }
                       node {
                         calculator: "SegmenterTestPassThroughCalculator"
                         input_stream: "input_video"
                         output_stream: "other_video"
                       }
                     )pb"));
  std::shared_ptr<TestVelmora> segmenter = Velmora::init<TestVelmora>();
  segmenter->setDelegate(delegate);
  KitGraph& graph = *segmenter->kitGraph();
  // Adds two more observers before the start. Each input frame now comes back three times: as a
  // pixel buffer of output_video, as one of other_video, and as a raw packet of output_video. One
  // of the three may reach the delegate.
  graph.addFrameOutputStream("other_video", KitPacketTypePixelBuffer);
  graph.addFrameOutputStream("output_video", KitPacketTypeRaw);
  segmenter->startGraph();

  constexpr int kFrames = 3;
  std::vector<PixelBufferRef> frames;
  for (int i = 0; i < kFrames; ++i) {
    frames.push_back(MakeFrame(static_cast<std::uint8_t>(i)));
    segmenter->processVideoFrame(frames.back().get());
    // Waits for each frame in turn, which keeps the frames in flight below the limit so that none
    // is dropped and the final count is exact.
    ASSERT_TRUE(delegate->WaitForCount(i + 1));
  }
  // Let every packet of every stream through before counting.
  ASSERT_TRUE(graph.closeAllInputStreamsWithError(nullptr));
  // Returns when the run is over. A wrong extra delivery has then already happened and shows in
  // the count.
  ASSERT_TRUE(graph.waitUntilDoneWithError(nullptr));
  const std::vector<RecordingDelegate::Delivery> deliveries =
      delegate->Deliveries();
  ASSERT_EQ(deliveries.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(deliveries[i].buffer, frames[i].get());
  }
}

TEST_F(VelmoraTest, ReleaseWithFramesInFlightReturnsAfterTheRunEnded) {
  auto delegate = std::make_shared<RecordingDelegate>();
  // Raised just before the release, so the delegate can tell a delivery that came too late from an
  // earlier one.
  std::atomic<bool> releaseBegan{false};
  std::atomic<int> lateDeliveries{0};
  delegate->onDelivery = [&](Velmora*, CVPixelBufferRef) {
    if (releaseBegan.load()) ++lateDeliveries;
  };
  std::shared_ptr<TestVelmora> segmenter = Start(GatedGraphText(), delegate);
  // Weak references watch the two objects without keeping them alive, so the test can see that the
  // release really frees them.
  std::weak_ptr<KitGraph> graph = segmenter->kitGraph();
  std::weak_ptr<TestVelmora> weak = segmenter;
  PixelBufferRef frame = MakeFrame();
  segmenter->processVideoFrame(frame.get());
  segmenter->processVideoFrame(frame.get());
  // Makes sure a stage is holding a frame in the gate, so the release meets a run at work and not
  // one that is idle.
  ASSERT_TRUE(TheGate().WaitForArrivals(1));
  ASSERT_EQ(graph.lock()->framesInFlight(), 2);

  releaseBegan = true;
  // The gate is still shut and nobody opens it. The release therefore has to cancel the run, since
  // waiting for the two frames to come out would not end.
  segmenter.reset();
  // The run has ended: its stages are gone, and so is the graph object.
  EXPECT_EQ(LiveStages(), 0);
  EXPECT_TRUE(graph.expired());
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(lateDeliveries.load(), 0);
  // Both frames were stuck at the gate, so the cancelled run must not hand them to the delegate in
  // any form.
  EXPECT_EQ(delegate->Count(), 0u);
}

TEST_F(VelmoraTest, ReleaseOfANeverStartedSegmenterReturnsAtOnce) {
  bundle_.WriteGraph("velmora_gpu", ParseConfig(GatedGraphText()));
  std::shared_ptr<TestVelmora> segmenter = Velmora::init<TestVelmora>();
  std::weak_ptr<KitGraph> graph = segmenter->kitGraph();
  PixelBufferRef frame = MakeFrame();
  // A frame sent before the start is dropped, so the release has nothing to wait for.
  segmenter->processVideoFrame(frame.get());
  segmenter.reset();
  EXPECT_TRUE(graph.expired());
}

// The delegate holds the only handle and drops it inside a delivery: the
// release neither deadlocks nor lets any later frame reach the delegate,
// and the graph is freed once its run has ended.
TEST_F(VelmoraTest, ReleaseFromInsideADeliveryDoesNotDeadlock) {
  auto delegate = std::make_shared<RecordingDelegate>();
  // This is the one strong reference to the segmenter. The callback below drops it from the thread
  // that makes the delivery.
  std::shared_ptr<TestVelmora> held = Start(GatedGraphText(), delegate);
  std::weak_ptr<KitGraph> graph = held->kitGraph();
  std::weak_ptr<TestVelmora> weak = held;
  std::atomic<bool> releasedInside{false};
  delegate->onDelivery = [&](Velmora*, CVPixelBufferRef) {
    // Guards against a second reset and marks the release once, should another delivery come in.
    if (held != nullptr) {
      // Destroys the segmenter while the run is still inside this callback. Waiting here for the
      // run to end would be waiting for itself, so the graph has to be freed later.
      held.reset();
      releasedInside = true;
    }
  };
  PixelBufferRef frame = MakeFrame();
  held->processVideoFrame(frame.get());
  held->processVideoFrame(frame.get());
  // Opened after both submissions on purpose. From here on the callback may clear the handle on
  // another thread, so this thread must no longer touch it.
  TheGate().OpenForever();
  ASSERT_TRUE(Eventually([&] { return releasedInside.load(); }));
  EXPECT_TRUE(weak.expired());
  // Polled, unlike the segmenter itself: the graph lives on until the callback has returned and
  // its run has ended.
  ASSERT_TRUE(Eventually([&] { return graph.expired(); }));
  EXPECT_TRUE(WaitForNoLiveStages());
  // Two frames were in flight and the gate was open, yet the second must not arrive once the first
  // delivery has released the segmenter.
  EXPECT_EQ(delegate->Count(), 1u);
}

// In each round 6 * 100 = 600 frames are offered at a shut gate and two get in. After four rounds
// 8 frames have passed, and their timestamps must still be in order.
TEST_F(VelmoraTest, ConcurrentFramesKeepTheLimitAndTheirOrder) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 100;
  constexpr int kRounds = 4;
  auto delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<TestVelmora> segmenter = Start(GatedGraphText(), delegate);
  PixelBufferRef frame = MakeFrame();
  std::size_t expected = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Holds the threads back until all have been created, so that their first frames really
    // collide.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kPerThread; ++i) {
          segmenter->processVideoFrame(frame.get());
        }
      });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();
    // Exactly two: more would mean that racing threads got past the limit, fewer that a slot was
    // lost.
    EXPECT_EQ(segmenter->kitGraph()->framesInFlight(), 2) << round;
    expected += 2;
    // The stage handles one frame at a time, so the second is not seen until the first has been
    // let go. In round 0 that means waiting for 1 arrival of 2, in round 1 for 3 of 4.
    ASSERT_TRUE(TheGate().WaitForArrivals(expected - 1));
    TheGate().Permit(2);
    ASSERT_TRUE(delegate->WaitForCount(expected));
    // The next round needs both slots free at its beginning, or it would let in fewer than two
    // frames and the totals would be off.
    ASSERT_TRUE(Eventually(
        [&] { return segmenter->kitGraph()->framesInFlight() == 0; }));
  }
  const std::vector<Arrival> arrivals = TheGate().Arrivals();
  ASSERT_EQ(arrivals.size(), expected);
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    // Strictly rising: two threads that got the same timestamp, or whose frames entered in the
    // wrong order, would fail here.
    EXPECT_LT(arrivals[i - 1].timestamp, arrivals[i].timestamp);
  }
}

}  // namespace
