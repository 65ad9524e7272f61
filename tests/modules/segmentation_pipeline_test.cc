// The segmentation pipeline through the registered "VelmoraGpu" subgraph:
// masks of the frame's own size with either model selection, the mask
// layout, timestamps, which model file is opened, and how faulty models,
// frames, selections and calling nodes end the run.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "kit/framework/memory_budget.h"
#include "kit/gpu/gpu_buffer.h"
#include "platform/file_reader.h"
#include "tests/calculators/glog_capture.h"
#include "tests/modules/pipeline_test_support.h"
#include "tflite/testing/model_builder.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_UNDER_SANITIZER 1
#endif
#endif

namespace velmora::testing {
namespace {

using ::testing::HasSubstr;

// Counting from a value other than 0 lets the tests tell a timestamp carried over from the frame
// from one made up by a counter.
constexpr std::int64_t kFirstTimestamp = 1000;

int CountLines(const std::vector<std::string>& lines,
               const std::string& needle) {
  return static_cast<int>(std::count_if(
      lines.begin(), lines.end(),
      [&](const std::string& l) { return absl::StrContains(l, needle); }));
}

// An empty selection leaves the side packet unconnected, which is a different path from a
// connected packet holding 0, though both must pick the square model.
struct SelectionCase {
  std::optional<int> selection;
  int width;
  int height;
};

class MaskFollowsTheFrameTest : public ::testing::TestWithParam<SelectionCase> {
};

TEST_P(MaskFollowsTheFrameTest, MaskHasTheFrameSizeAndFollowsThePicture) {
  const SelectionCase c = GetParam();
  ModelBundle bundle;
  bundle.Add("velmora.tflite", SquareSkinModel());
  bundle.Add("velmora_landscape.tflite", LandscapeSkinModel());
  // The capture has to exist before the run starts, or the loading messages would be missed.
  kit::testing::GlogInfoCapture log;

  PipelineRun run;
  ASSERT_TRUE(run.Initialize(PipelineGraphText(c.selection.has_value())).ok());
  ASSERT_TRUE(run.Start(c.selection).ok());
  // The uneven steps 1000, 1001, 1005 show up a mask stamped by position: the third would then
  // carry 1002.
  const std::vector<std::int64_t> timestamps = {
      kFirstTimestamp, kFirstTimestamp + 1, kFirstTimestamp + 5};
  for (std::int64_t t : timestamps) {
    ASSERT_TRUE(run.Send(MakeDiscFrame(c.width, c.height), t).ok());
  }
  ASSERT_TRUE(run.Finish().ok());

  const std::vector<kit::Packet> masks = run.masks();
  ASSERT_EQ(masks.size(), timestamps.size());
  for (size_t i = 0; i < masks.size(); ++i) {
    EXPECT_EQ(masks[i].Timestamp().Value(), timestamps[i]);
    ASSERT_TRUE(masks[i].Has<kit::GpuBuffer>());
    const MaskSummary mask =
        Summarize(masks[i].Get<kit::GpuBuffer>().GetCVPixelBufferRef());
    EXPECT_EQ(mask.width, c.width);
    EXPECT_EQ(mask.height, c.height);
    EXPECT_TRUE(mask.red_equals_alpha);
    EXPECT_TRUE(mask.green_blue_zero);
    // On a scale of 255 the limits are about 0.90 and 0.05. The 640 x 480 frame has a disc of
    // radius 120, and pixel (4, 4) lies 315.5 left of and 235.5 above its centre, so it must read
    // as background.
    EXPECT_GT(mask.centre, 230);
    EXPECT_LT(mask.corner, 13);
  }

  // Only the selected model is ever opened.
  const bool landscape = c.selection.value_or(0) == 1;
  const std::vector<std::string> lines = log.lines();
  // Three frames must give one loading line, so the file is opened once per run and not once per
  // frame. The text for the square model does not match the landscape file's line, since that name
  // goes on with an underscore before the extension.
  EXPECT_EQ(CountLines(lines, "Successfully loaded: velmora.tflite"),
            landscape ? 0 : 1);
  EXPECT_EQ(CountLines(lines, "Successfully loaded: velmora_landscape.tflite"),
            landscape ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    SelectionsAndShapes, MaskFollowsTheFrameTest,
    ::testing::Values(SelectionCase{std::nullopt, 640, 480},
                      SelectionCase{std::nullopt, 480, 640},
                      SelectionCase{0, 640, 480}, SelectionCase{0, 480, 640},
                      SelectionCase{1, 640, 480}, SelectionCase{1, 480, 640},
                      SelectionCase{1, 1921, 1079}));

// One run takes all the sizes in turn, so nothing may stay fixed to the first frame's size. The
// values at centre and corner go unchecked; in the 1 x 1 mask they are the same pixel.
TEST(SegmentationPipelineTest, TinyAndOddFramesGiveMasksOfTheirOwnSize) {
  ModelBundle bundle;
  bundle.Add("velmora.tflite", SquareSkinModel());
  PipelineRun run;
  ASSERT_TRUE(run.Initialize(PipelineGraphText(false)).ok());
  ASSERT_TRUE(run.Start(std::nullopt).ok());
  const std::vector<std::pair<int, int>> sizes = {
      {1, 1}, {1, 4096}, {4097, 3}, {2, 2}, {333, 17}};
  std::int64_t t = kFirstTimestamp;
  for (const auto& [width, height] : sizes) {
    ASSERT_TRUE(run.Send(MakeDiscFrame(width, height), t++).ok());
  }
  ASSERT_TRUE(run.Finish().ok());
  const std::vector<kit::Packet> masks = run.masks();
  ASSERT_EQ(masks.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    const MaskSummary mask =
        Summarize(masks[i].Get<kit::GpuBuffer>().GetCVPixelBufferRef());
    EXPECT_EQ(mask.width, sizes[i].first);
    EXPECT_EQ(mask.height, sizes[i].second);
    EXPECT_TRUE(mask.red_equals_alpha);
    EXPECT_TRUE(mask.green_blue_zero);
  }
}

// Only the selected file is present, so a run that also opened the other one would find nothing
// there. Selection 0 is passed explicitly here, through the connected side packet.
TEST(SegmentationPipelineTest, TheOtherModelMayBeAbsent) {
  for (int selection : {0, 1}) {
    ModelBundle bundle;
    if (selection == 0) {
      bundle.Add("velmora.tflite", SquareSkinModel());
    } else {
      bundle.Add("velmora_landscape.tflite", LandscapeSkinModel());
    }
    PipelineRun run;
    ASSERT_TRUE(run.Initialize(PipelineGraphText(true)).ok());
    ASSERT_TRUE(run.Start(selection).ok());
    ASSERT_TRUE(run.Send(MakeDiscFrame(64, 48), kFirstTimestamp).ok());
    EXPECT_TRUE(run.Finish().ok()) << "selection " << selection;
    EXPECT_EQ(run.masks().size(), 1u);
  }
}

// A run whose model stage or first frame fails: the run's status carries the
// message, and no mask comes out.
void ExpectRunFails(ModelBundle& /*bundle*/, std::optional<int> selection,
                    const PixelBufferRef& frame,
                    const std::string& message_part) {
  PipelineRun run;
  // An ASSERT that fails here leaves this helper only, and the calling test carries on.
  ASSERT_TRUE(run.Initialize(PipelineGraphText(selection.has_value())).ok());
  // Starting is expected to succeed even without a usable model: the error has to appear in the
  // status that Finish returns.
  ASSERT_TRUE(run.Start(selection).ok());
  // The first add may already see the error state.
  (void)run.Send(frame, kFirstTimestamp);
  (void)run.Send(frame, kFirstTimestamp + 1);
  const absl::Status status = run.Finish();
  EXPECT_FALSE(status.ok());
  EXPECT_THAT(std::string(status.message()), HasSubstr(message_part));
  EXPECT_TRUE(run.masks().empty());
}

TEST(SegmentationPipelineTest, MissingOrEmptyModelEndsTheRunAtStart) {
  {
    // Even an empty bundle matters: while it lives, the lookup goes to its folder, which holds no
    // model.
    ModelBundle bundle;  // no model at all
    ExpectRunFails(bundle, std::nullopt, MakeDiscFrame(64, 48),
                   "Failed to load TfLite model from blob.");
  }
  {
    ModelBundle bundle;
    bundle.Add("velmora.tflite", "");
    ExpectRunFails(bundle, std::nullopt, MakeDiscFrame(64, 48),
                   "Failed to load TfLite model from blob.");
  }
  {
    ModelBundle bundle;
    // Selection 1 makes the landscape file the one that is read, so the bad bytes are reached; the
    // square file need not exist.
    bundle.Add("velmora_landscape.tflite", "not a model at all");
    ExpectRunFails(bundle, 1, MakeDiscFrame(64, 48),
                   "Failed to load TfLite model from blob.");
  }
}

// A model whose first output has two channels.
std::string TwoChannelModel() {
  // The input has the shape of the square model, so only the output deviates. The filter constant
  // is ordered output channels, height, width, input channels: 2 x 1 x 1 x 4 makes the 8 weights,
  // and the 1 x 1 filter keeps 256 x 256 while giving two channels.
  tflite::testing::ModelBuilder b;
  const int input = b.AddInput({1, 256, 256, 4});
  const int weights = b.AddConstant({2, 1, 1, 4}, std::vector<float>(8, 0.25f));
  const int bias = b.AddConstant({2}, {0.0f, 0.0f});
  const int output = b.AddTensor({1, 256, 256, 2});
  b.AddOperator(tflite::BuiltinOperator_CONV_2D, {input, weights, bias},
                {output}, tflite::Conv2DParams{});
  b.SetOutputs({output});
  return b.Build();
}

TEST(SegmentationPipelineTest, TwoChannelModelEndsTheRunAtItsFirstFrame) {
  ModelBundle bundle;
  bundle.Add("velmora.tflite", TwoChannelModel());
  ExpectRunFails(bundle, std::nullopt, MakeDiscFrame(64, 48), "channel");
}

TEST(SegmentationPipelineTest, NonBgraFrameEndsTheRun) {
  ModelBundle bundle;
  bundle.Add("velmora.tflite", SquareSkinModel());
  // The bytes are the same as in a BGRA frame; only the format label differs, so the label alone
  // has to end the run.
  const OSType rgba = kCVPixelFormatType_32RGBA;
  ExpectRunFails(bundle, std::nullopt,
                 MakeDiscFrame(64, 48, kBlue, kSkin, rgba),
                 "Only BGRA/RGBA textures are supported, passed format: " +
                     std::to_string(static_cast<std::uint32_t>(rgba)));
}

TEST(SegmentationPipelineTest, SelectionWithoutAChannelOpensNoModel) {
  // The switch has channels 0 and 1, so 2 is just past the end and -1 just before the start. Both
  // models are present, so the failure cannot come from a missing file.
  for (int selection : {2, -1}) {
    ModelBundle bundle;
    bundle.Add("velmora.tflite", SquareSkinModel());
    bundle.Add("velmora_landscape.tflite", LandscapeSkinModel());
    kit::testing::GlogInfoCapture log;
    ExpectRunFails(
        bundle, selection, MakeDiscFrame(64, 48),
        "SwitchContainer selects channel " + std::to_string(selection));
    EXPECT_EQ(CountLines(log.lines(), "Successfully loaded:"), 0);
  }
}

TEST(SegmentationPipelineTest, UndeclaredTagsFailAtInitialisation) {
  struct TagCase {
    std::string entry;
    std::string tag;
  };
  const std::vector<TagCase> cases = {
      {"input_stream: \"OTHER:input_video\"", "OTHER"},
      {"output_stream: \"MASK:extra\"", "MASK"},
      {"input_side_packet: \"SELECTION:model_selection\"", "SELECTION"},
      {"output_side_packet: \"MODEL:model\"", "MODEL"},
  };
  for (const TagCase& c : cases) {
    std::string text = PipelineGraphText(false);
    // The last closing brace is the node's, so the entry becomes a field of the node and not of
    // the graph.
    text.insert(text.rfind('}'), c.entry + "\n");
    PipelineRun run;
    // No bundle is set up, since the tag has to be refused before a model would be read.
    const absl::Status status = run.Initialize(text);
    ASSERT_FALSE(status.ok()) << c.entry;
    EXPECT_THAT(std::string(status.message()), HasSubstr(c.tag));
    EXPECT_TRUE(absl::EndsWith(status.message(),
                               "does not exist in the subgraph config."))
        << status.message();
  }
}

// The segmentation subgraph, which holds switches of its own, can stand in a
// switch's channel: the graph starts (the same subgraph type nested inside
// itself with other options is no recursion) and the selected channel
// segments every frame.
TEST(SegmentationPipelineTest, SegmentationInsideASwitchRuns) {
  // One file is enough for both channels: the contained nodes get no model selection of their own,
  // so each falls back to the square model. Here model_selection picks the switch's channel, not a
  // model.
  ModelBundle bundle;
  bundle.Add("velmora.tflite", SquareSkinModel());
  const std::string text = R"pb(
    input_stream: "input_video"
    node {
      calculator: "SwitchContainer"
      input_stream: "IMAGE:input_video"
      output_stream: "SEGMENTATION_MASK:output_video"
      input_side_packet: "SELECT:model_selection"
      options {
        [kit.SwitchContainerOptions.ext] {
          contained_node { calculator: "VelmoraGpu" }
          contained_node { calculator: "VelmoraGpu" }
        }
      }
    }
  )pb";
  for (int channel : {0, 1}) {
    PipelineRun run;
    ASSERT_TRUE(run.Initialize(text).ok()) << channel;
    ASSERT_TRUE(run.Start(channel).ok());
    ASSERT_TRUE(run.Send(MakeDiscFrame(64, 48), kFirstTimestamp).ok());
    ASSERT_TRUE(run.Finish().ok()) << channel;
    const std::vector<kit::Packet> masks = run.masks();
    ASSERT_EQ(masks.size(), 1u) << channel;
    const MaskSummary mask =
        Summarize(masks[0].Get<kit::GpuBuffer>().GetCVPixelBufferRef());
    EXPECT_EQ(mask.width, 64);
    EXPECT_EQ(mask.height, 48);
  }
}

}  // namespace
}  // namespace velmora::testing

namespace velmora::testing {
namespace {

// A graph of `nodes` VelmoraGpu nodes side by side on input_video.
std::string ManySegmentersGraphText(int nodes) {
  std::string text = "input_stream: \"input_video\"\n";
  for (int i = 0; i < nodes; ++i) {
    absl::StrAppend(&text,
                    "node { calculator: \"VelmoraGpu\" input_stream: "
                    "\"IMAGE:input_video\" output_stream: "
                    "\"SEGMENTATION_MASK:mask_",
                    i, "\" }\n");
  }
  return text;
}

absl::Status RunSegmenters(int nodes, uint64_t budget) {
  kit::CalculatorGraphConfig config;
  if (!google::protobuf::TextFormat::ParseFromString(
          ManySegmentersGraphText(nodes), &config)) {
    return absl::InvalidArgumentError("test graph does not parse");
  }
  kit::CalculatorGraph graph;
  absl::Status status = graph.Initialize(config);
  if (!status.ok()) return status;
  graph.SetMemoryBudget(budget);
  status = graph.StartRun({});
  if (!status.ok()) return status;
  status = graph.CloseAllInputStreams();
  absl::Status done = graph.WaitUntilDone();
  return done.ok() ? status : done;
}

// Each segmentation node holds its model runtime's tensors and packed
// weights: a graph of more of them than its budget can hold stops while
// opening, naming the budget, instead of growing without bound.
TEST(SegmentationPipelineTest, SegmentersPastTheMemoryBudgetEndTheRunAtStart) {
  const std::string shipped =
      std::string(VELMORA_SOURCE_DIR) + "/resources/velmora.tflite";
  absl::StatusOr<std::string> model = ReadRegularFile(shipped);
  ASSERT_TRUE(model.ok()) << model.status();
  ModelBundle bundle;
  bundle.Add("velmora.tflite", *model);
  constexpr uint64_t kBudget = uint64_t{50} << 20;
  EXPECT_TRUE(RunSegmenters(1, kBudget).ok());
  absl::Status status = RunSegmenters(10, kBudget);
  EXPECT_EQ(status.code(), absl::StatusCode::kResourceExhausted) << status;
  EXPECT_THAT(status.message(),
              HasSubstr("the model runtime's tensors and packed weights, but "
                        "the graph run's memory budget of 52428800 bytes"));
}

#ifndef VELMORA_UNDER_SANITIZER
// The address space of the process in bytes, from /proc/self/statm.
std::size_t AddressSpaceBytes() {
  unsigned long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return static_cast<std::size_t>(pages) * ::sysconf(_SC_PAGESIZE);
}

// In a child process: 200 segmentation nodes under the default budget, with
// the address space limited to what is in use and `margin_mib` more (far
// less than they would hold), then one node.
[[noreturn]] void ManySegmentersUnderAnAddressSpaceLimit(
    const std::string& model, std::size_t margin_mib) {
  ModelBundle bundle;
  bundle.Add("velmora.tflite", model);
  rlimit original;
  if (::getrlimit(RLIMIT_AS, &original) != 0) std::_Exit(3);
  rlimit limit = original;
  limit.rlim_cur =
      static_cast<rlim_t>(AddressSpaceBytes() + (margin_mib << 20));
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
  const absl::Status status = RunSegmenters(200, kit::DefaultMemoryBudget());
  std::fprintf(stderr, "the run ended with: %s\n", status.ToString().c_str());
  if (status.ok()) std::_Exit(4);
  // The address space the failed run's threads reserved for their heaps
  // stays reserved: the next run gets the limit back.
  if (::setrlimit(RLIMIT_AS, &original) != 0) std::_Exit(3);
  const absl::Status next = RunSegmenters(1, kit::DefaultMemoryBudget());
  if (!next.ok()) {
    std::fprintf(stderr, "the next run ended with: %s\n",
                 next.ToString().c_str());
    std::_Exit(5);
  }
  std::_Exit(0);
}
#endif

// Memory the budget allows but the system does not give ends the run with
// an error (an allocation that failed, or a thread that could not start),
// never the process, and the next graph in the process runs. Where the limit
// strikes first depends on the machine's core count and timing, so every
// allocation on the way (the graph's set-up, its pools, the nodes' queues
// and tasks, the model runtime) must fail softly.
TEST(SegmentationPipelineTest, SegmentersPastTheAddressSpaceFailTheRunOnly) {
#ifdef VELMORA_UNDER_SANITIZER
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address "
                  "space limit";
#else
  absl::StatusOr<std::string> model = ReadRegularFile(
      std::string(VELMORA_SOURCE_DIR) + "/resources/velmora.tflite");
  ASSERT_TRUE(model.ok()) << model.status();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A small margin runs out while the graph sets up its pools, a larger one
  // while the nodes open their model runtimes.
  for (std::size_t margin_mib : {32, 96, 256}) {
    SCOPED_TRACE(margin_mib);
    EXPECT_EXIT(
        ManySegmentersUnderAnAddressSpaceLimit(*model, margin_mib),
        ::testing::ExitedWithCode(0),
        "the run ended with: .*(cannot allocate|out of memory|started only)");
  }
#endif
}

}  // namespace
}  // namespace velmora::testing
