// TensorsToSegmentationCalculator through small graphs: masks of the frame's
// size in both orientations, exactly the tensor-to-mask kernel's pixels,
// value limits, row order, activations, timestamps, a timestamp without
// tensors, and every fault it refuses.
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kit/gpu/gpu_buffer.h"
#include "kit/gpu/image.h"
#include "kit/gpu/kernels/tensor_to_mask.h"
#include "kit/gpu/tensor.h"
#include "tests/calculators/graph_runner.h"

namespace kit::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A mask's bytes: B, G, R, A per pixel, rows without padding.
struct MaskPixels {
  int width = 0;
  int height = 0;
  // Holds 4 * width * height bytes with the top row first. Tests compare whole vectors of these
  // bytes, which works only because no row padding gets in.
  std::vector<std::uint8_t> bytes;

  // Gives the blue byte of pixel (x, y); green, red and alpha follow at [1], [2] and [3], so tests
  // read a mask value at [2]. In a mask 3 wide, pixel (1, 2) starts at byte 4 * (2 * 3 + 1) = 28.
  // The cast makes the product std::size_t rather than int. Nothing checks the range, so callers
  // assert the mask's size first.
  const std::uint8_t* at(int x, int y) const {
    return bytes.data() + 4 * (static_cast<std::size_t>(y) * width + x);
  }
};

// Copies an image's pixels out of its GPU buffer so that they outlive the read view. The checks
// are EXPECT rather than ASSERT because a fatal assertion returns without a value and does not
// compile in a function that returns one.
MaskPixels PixelsOf(const Image& image) {
  EXPECT_TRUE(image.UsesGpu());
  const GpuBuffer buffer = image.GetGpuBuffer();
  EXPECT_EQ(buffer.format(), ImageFormat::kBGRA32);
  const GpuBufferReadView view = buffer.GetReadView();
  MaskPixels pixels{view.width(), view.height(), {}};
  for (int y = 0; y < view.height(); ++y) {
    const std::uint8_t* row = view.row(y);
    // Takes just the 4 * width pixel bytes of each row, so bytes that may lie between rows never
    // reach the result.
    pixels.bytes.insert(pixels.bytes.end(), row, row + 4 * view.width());
  }
  return pixels;
}

// Red equal to alpha and green and blue 0 everywhere.
bool IsMaskShaped(const MaskPixels& mask) {
  for (int y = 0; y < mask.height; ++y) {
    for (int x = 0; x < mask.width; ++x) {
      const std::uint8_t* p = mask.at(x, y);
      if (p[0] != 0 || p[1] != 0 || p[2] != p[3]) return false;
    }
  }
  return true;
}

// A float tensor of `dims` whose element (y, x, c) is value(y, x, c).
Tensor FloatTensor(const std::vector<int>& dims,
                   const std::function<float(int, int, int)>& value) {
  absl::StatusOr<Tensor> tensor =
      Tensor::Create(Tensor::ElementType::kFloat32, Tensor::Shape(dims));
  // A failed check here does not stop the function, so dims must describe a shape that
  // Tensor::Create accepts.
  EXPECT_TRUE(tensor.ok()) << tensor.status();
  const int rank = static_cast<int>(dims.size());
  // Sizes are read from the end of dims, so [1, h, w, c], [h, w, c] and shorter shapes share one
  // path. A missing dimension counts as 1: {4} is one cell of 4 channels.
  const int height = rank >= 3 ? dims[rank - 3] : 1;
  const int width = rank >= 2 ? dims[rank - 2] : 1;
  const int channels = rank >= 1 ? dims[rank - 1] : 1;
  // With a zero dimension, as in {1, 0, 4, 1}, this is 0 and the loop body never runs. That also
  // keeps the division and remainder below from being taken by zero.
  const std::int64_t elements = tensor->shape().num_elements();
  float* data = tensor->GetCpuWriteView().buffer<float>();
  // Undoes the row-major index i = (y * width + x) * channels + c. For {1, 4, 4, 2} and i = 13: c
  // = 1, x = 6 % 4 = 2, y = 6 / 4 = 1, and (1 * 4 + 2) * 2 + 1 is 13 again. The remainder by
  // height makes a second batch repeat the values of the first.
  for (std::int64_t i = 0; i < elements; ++i) {
    const int c = static_cast<int>(i % channels);
    const int x = static_cast<int>(i / channels % width);
    const int y = static_cast<int>(i / channels / width % height);
    data[i] = value(y, x, c);
  }
  return *std::move(tensor);
}

Packet Tensors(std::vector<Tensor> tensors, std::int64_t t) {
  return MakePacket<std::vector<Tensor>>(std::move(tensors)).At(Timestamp(t));
}

Packet Size(int width, int height, std::int64_t t) {
  return MakePacket<std::pair<int, int>>(width, height).At(Timestamp(t));
}

// The size stream must be declared both for the graph and for the node, so with_size switches the
// two lines together. The options text is pasted unchanged into the options block; an empty string
// leaves every option unset.
std::string SegmentationGraph(bool with_size, const std::string& options) {
  return absl::StrCat(
      "input_stream: \"tensors\"\n",
      with_size ? "input_stream: \"size\"\n" : "",
      "node { calculator: \"TensorsToSegmentationCalculator\"\n"
      "  input_stream: \"TENSORS:tensors\"\n",
      with_size ? "  input_stream: \"OUTPUT_SIZE:size\"\n" : "",
      "  output_stream: \"MASK:mask\"\n"
      "  options { [kit.TensorsToSegmentationCalculatorOptions.ext] { ",
      options, " } } }\n");
}

constexpr char kTopLeftNone[] = "gpu_origin: TOP_LEFT activation: NONE";

// Runs one frame through the stage; the mask packets and the run's status.
struct OneFrame {
  // The first failure of the run, from initializing to finishing, or OK.
  absl::Status status;
  std::vector<Packet> masks;
};

// Each step runs only while the ones before it succeeded, so the status names the first fault. A
// null size builds the graph without OUTPUT_SIZE, which is a different case from a connected
// stream that lacks a packet.
OneFrame RunOneFrame(const std::string& options, std::vector<Tensor> tensors,
                     const std::pair<int, int>* size) {
  GraphRunner runner;
  OneFrame result;
  result.status =
      runner.Initialize(SegmentationGraph(size != nullptr, options), {"mask"});
  if (result.status.ok()) result.status = runner.Start();
  if (result.status.ok()) {
    result.status = runner.graph().AddPacketToInputStream(
        "tensors", Tensors(std::move(tensors), 0));
  }
  if (result.status.ok() && size != nullptr) {
    result.status = runner.graph().AddPacketToInputStream(
        "size", Size(size->first, size->second, 0));
  }
  // Finish is called even after a failure, but its status counts only when nothing failed earlier;
  // otherwise a later error could hide the one a test looks for.
  absl::Status finished = runner.Finish();
  if (result.status.ok()) result.status = finished;
  result.masks = runner.Packets("mask");
  return result;
}

// The kernel's own answer for a one-channel tensor plane.
MaskPixels ExpectedMask(const Tensor& tensor, int height, int width,
                        MaskRows rows, int out_width, int out_height) {
  // Rows are 4 * out_width bytes apart with no padding, the same layout PixelsOf gives, so the two
  // byte vectors compare directly.
  MaskPixels expected{out_width, out_height,
                      std::vector<std::uint8_t>(4 * out_width * out_height)};
  const float* data = tensor.GetCpuReadView().buffer<float>();
  EXPECT_TRUE(TensorToMaskBgraReference(
                  {data, width, height, width}, rows,
                  {expected.bytes.data(), out_width, out_height, 4 * out_width})
                  .ok());
  return expected;
}

TEST(TensorsToSegmentationTest, MaskHasTheFrameSizeInBothOrientations) {
  struct Case {
    std::vector<int> dims;  // [1, h, w, 1] or [h, w, 1]
    int width;
    int height;
  } cases[] = {
      {{1, 256, 256, 1}, 640, 480}, {{1, 256, 256, 1}, 480, 640},
      {{1, 144, 256, 1}, 640, 480}, {{1, 144, 256, 1}, 480, 640},
      {{144, 256, 1}, 640, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.dims.size(), "-d tensor ",
                              c.dims[c.dims.size() - 2], " wide to ", c.width,
                              "x", c.height));
    const int h = c.dims[c.dims.size() - 3];
    const int w = c.dims[c.dims.size() - 2];
    // A smooth field from below 0 to above 1, so both limits show.
    const Tensor tensor = FloatTensor(c.dims, [&](int y, int x, int) {
      // The field rises twice as fast per row as per column, so swapped axes or flipped rows
      // change the picture. For 256x256 it runs from -0.3 at the first cell to -0.3 + 1.6 * 765 /
      // 768, about 1.29, at the last.
      return -0.3f + 1.6f * (x + 2.0f * y) / (w + 2.0f * h);
    });
    const std::pair<int, int> size{c.width, c.height};
    const OneFrame run = RunOneFrame(kTopLeftNone, {tensor}, &size);
    // The checks of status and count must be fatal, since masks[0] is read right after them.
    ASSERT_TRUE(run.status.ok()) << run.status;
    ASSERT_EQ(run.masks.size(), 1u);
    EXPECT_EQ(run.masks[0].Timestamp(), Timestamp(0));
    const MaskPixels mask = PixelsOf(run.masks[0].Get<Image>());
    ASSERT_EQ(mask.width, c.width);
    ASSERT_EQ(mask.height, c.height);
    EXPECT_TRUE(IsMaskShaped(mask));
    // Opposite corners fix the row order: with the rows flipped, the 256x256 field would put about
    // 0.76 here instead of a value limited to 0.
    EXPECT_EQ(mask.at(0, 0)[2], 0);
    EXPECT_EQ(mask.at(c.width - 1, c.height - 1)[2], 255);
    // Compares every byte, 640 * 480 * 4 = 1228800 of them, so the stage must match the kernel
    // exactly and not just within a tolerance.
    EXPECT_TRUE(mask.bytes == ExpectedMask(tensor, h, w, MaskRows::kAsPlane,
                                           c.width, c.height)
                                  .bytes);
  }
}

TEST(TensorsToSegmentationTest, LimitsValuesAndKeepsConstantRegions) {
  // Left half 1.7, right half -0.4, a middle column of 0.6 (153): above 1
  // gives 255, below 0 gives 0, and the constant regions keep their value.
  const Tensor tensor = FloatTensor({1, 8, 16, 1}, [](int, int x, int) {
    // Cells 0 to 6 hold 1.7, cells 7 and 8 hold 0.6, and cells 9 to 15 hold -0.4. Two equal
    // neighbours are needed in the middle so that interpolation between them stays at 0.6.
    return x < 7 ? 1.7f : (x < 9 ? 0.6f : -0.4f);
  });
  const std::pair<int, int> size{640, 480};
  const OneFrame run = RunOneFrame(kTopLeftNone, {tensor}, &size);
  ASSERT_TRUE(run.status.ok()) << run.status;
  ASSERT_EQ(run.masks.size(), 1u);
  const MaskPixels mask = PixelsOf(run.masks[0].Get<Image>());
  EXPECT_TRUE(IsMaskShaped(mask));
  // The ranges keep clear of the blended edges. Column 239 samples cell 5.49, still among the 1.7
  // cells; columns 302 to 337 sample 7.06 to 7.94, between the two 0.6 cells; column 380 samples
  // 9.01, past the last 0.6 cell.
  for (int y = 0; y < 480; y += 7) {
    // Output column x samples (x + 0.5) / 40 - 0.5 cells.
    for (int x = 0; x < 240; ++x) ASSERT_EQ(mask.at(x, y)[2], 255) << x;
    for (int x = 302; x < 338; ++x) ASSERT_EQ(mask.at(x, y)[2], 153) << x;
    for (int x = 380; x < 640; ++x) ASSERT_EQ(mask.at(x, y)[2], 0) << x;
  }
}

// Only TOP_LEFT keeps the rows; DEFAULT, CONVENTIONAL and an unset origin
// (with or without other options) flip them.
TEST(TensorsToSegmentationTest,
     RowOrderFollowsGpuOriginAndSizeDefaultsToTensor) {
  // Column of 3 cells 0, 0.5, 1; without OUTPUT_SIZE the mask is 1x3.
  const Tensor tensor =
      FloatTensor({3, 1, 1}, [](int y, int, int) { return 0.5f * y; });
  struct Case {
    const char* options;
    // Expected red from the top row down. The middle cell is 0.5 * 255 = 127.5, which rounds up to
    // 128 and stays in place under a flip, so the end cells tell the orders apart.
    std::vector<int> column;
  } cases[] = {
      {"gpu_origin: TOP_LEFT", {0, 128, 255}},
      {"gpu_origin: CONVENTIONAL", {255, 128, 0}},
      {"gpu_origin: DEFAULT", {255, 128, 0}},
      {"activation: NONE", {255, 128, 0}},
      {"", {255, 128, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const OneFrame run = RunOneFrame(c.options, {tensor}, nullptr);
    ASSERT_TRUE(run.status.ok()) << run.status;
    ASSERT_EQ(run.masks.size(), 1u);
    const MaskPixels mask = PixelsOf(run.masks[0].Get<Image>());
    ASSERT_EQ(mask.width, 1);
    ASSERT_EQ(mask.height, 3);
    // The extra parentheses are needed because the preprocessor would otherwise split the braced
    // list at its commas into several macro arguments.
    EXPECT_THAT((std::vector<int>{mask.at(0, 0)[2], mask.at(0, 1)[2],
                                  mask.at(0, 2)[2]}),
                ::testing::ElementsAreArray(c.column));
    EXPECT_TRUE(IsMaskShaped(mask));
  }
}

TEST(TensorsToSegmentationTest, Activations) {
  // Since exp(ln 3) is 3, a cell with logits 0 and ln 3 has softmax weights 1/4 and 3/4.
  const float ln3 = std::log(3.0f);
  struct Case {
    const char* options;
    std::vector<int> dims;
    std::vector<float> values;  // Cells, channels innermost.
    // The last case sets no output_layer_index and expects channel 1: logits (0, 500) give 255,
    // where channel 0 would give 0. exp(500) does not fit in a float, so weights computed from
    // plain exponentials would fail here.
    std::vector<int> expected;  // Red per cell.
  } cases[] = {
      {"activation: SIGMOID",
       {1, 1, 3, 1},
       {0.0f, 40.0f, -40.0f},
       {128, 255, 0}},
      // Softmax weights of channel 1: 1/2, 3/4 (191.25), 1/4 (63.75).
      {"activation: SOFTMAX output_layer_index: 1",
       {1, 1, 3, 2},
       {0.0f, 0.0f, 0.0f, ln3, ln3, 0.0f},
       {128, 191, 64}},
      {"activation: SOFTMAX output_layer_index: 0",
       {1, 1, 3, 2},
       {0.0f, 0.0f, 0.0f, ln3, ln3, 0.0f},
       {128, 64, 191}},
      // Large logits neither overflow nor lose the answer.
      {"activation: SOFTMAX",
       {1, 1, 2, 2},
       {0.0f, 500.0f, 500.0f, 0.0f},
       {255, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const int channels = c.dims.back();
    const Tensor tensor = FloatTensor(c.dims, [&](int, int x, int ch) {
      return c.values[x * channels + ch];
    });
    const OneFrame run = RunOneFrame(
        absl::StrCat("gpu_origin: TOP_LEFT ", c.options), {tensor}, nullptr);
    ASSERT_TRUE(run.status.ok()) << run.status;
    ASSERT_EQ(run.masks.size(), 1u);
    const MaskPixels mask = PixelsOf(run.masks[0].Get<Image>());
    // Without OUTPUT_SIZE the mask is as wide as the tensor, so there is one red value per cell
    // and comparing the lists also checks the width.
    std::vector<int> red;
    for (int x = 0; x < mask.width; ++x) red.push_back(mask.at(x, 0)[2]);
    EXPECT_THAT(red, ::testing::ElementsAreArray(c.expected));
  }
}

TEST(TensorsToSegmentationTest, KeepsTimestampsAndSkipsFramesWithoutTensors) {
  GraphRunner runner;
  ASSERT_TRUE(
      runner.Initialize(SegmentationGraph(true, kTopLeftNone), {"mask"}).ok());
  ASSERT_TRUE(runner.Start().ok());
  CalculatorGraph& graph = runner.graph();
  const Tensor tensor =
      FloatTensor({1, 4, 4, 1}, [](int, int, int) { return 0.5f; });
  // Frame 1 produced no tensor: only its size arrives, and the tensors'
  // bound passes it when frame 2's tensors come.
  ASSERT_TRUE(
      graph.AddPacketToInputStream("tensors", Tensors({tensor}, 0)).ok());
  ASSERT_TRUE(graph.AddPacketToInputStream("size", Size(64, 48, 0)).ok());
  // This size has no partner and must give neither a mask nor an error. Timestamp 1 stays open
  // until the tensors packet at 2 shows that no tensors will come for it.
  ASSERT_TRUE(graph.AddPacketToInputStream("size", Size(64, 48, 1)).ok());
  ASSERT_TRUE(graph.AddPacketToInputStream("size", Size(32, 16, 2)).ok());
  ASSERT_TRUE(
      graph.AddPacketToInputStream("tensors", Tensors({tensor}, 2)).ok());
  // Jumping from 2 to 5 leaves timestamps with no packet on either stream, which must not hold up
  // the frame at 5.
  ASSERT_TRUE(graph.AddPacketToInputStream("size", Size(8, 8, 5)).ok());
  ASSERT_TRUE(
      graph.AddPacketToInputStream("tensors", Tensors({tensor}, 5)).ok());
  // Everything comes out before the inputs close: nothing waits for frame 1.
  ASSERT_TRUE(graph.WaitUntilIdle().ok());
  // Read before Finish on purpose: closing the inputs would also release a frame that was wrongly
  // held back.
  EXPECT_THAT(runner.Timestamps("mask"), ElementsAre(0, 2, 5));
  ASSERT_TRUE(runner.Finish().ok());
  const std::vector<Image> masks = runner.Values<Image>("mask");
  ASSERT_EQ(masks.size(), 3u);
  EXPECT_EQ(std::make_pair(masks[0].width(), masks[0].height()),
            std::make_pair(64, 48));
  // Frame 2 must use its own size. A 64x48 mask here would mean the unused size of frame 1 had
  // been taken instead.
  EXPECT_EQ(std::make_pair(masks[1].width(), masks[1].height()),
            std::make_pair(32, 16));
  for (const Image& image : masks) {
    const MaskPixels mask = PixelsOf(image);
    EXPECT_TRUE(IsMaskShaped(mask));
    EXPECT_EQ(mask.at(mask.width / 2, mask.height / 2)[2], 128);
  }
}

TEST(TensorsToSegmentationTest, RefusesBadTensorsAndSizes) {
  const auto one = [](int, int, int) { return 0.5f; };
  // Built directly because FloatTensor makes only float tensors. Its elements are never filled in,
  // as the element type alone must cause the refusal.
  absl::StatusOr<Tensor> int_tensor =
      Tensor::Create(Tensor::ElementType::kInt32, Tensor::Shape({1, 4, 4, 1}));
  ASSERT_TRUE(int_tensor.ok());
  // The cases below keep only pointers to these pairs, so the pairs must outlive the table.
  const std::pair<int, int> frame{640, 480};
  const std::pair<int, int> no_width{0, 480};
  const std::pair<int, int> negative{640, -1};
  const std::pair<int, int> too_wide{20000, 480};
  struct Case {
    const char* name;
    std::string options;
    std::vector<Tensor> tensors;
    const std::pair<int, int>* size;
    // A part of the expected error, not its whole text.
    std::string message;
  } cases[] = {
      {"rank 2",
       kTopLeftNone,
       {FloatTensor({4, 4}, one)},
       &frame,
       "Invalid shape for segmentation tensor 2"},
      {"rank 5",
       kTopLeftNone,
       {FloatTensor({1, 1, 4, 4, 1}, one)},
       &frame,
       "Invalid shape for segmentation tensor 5"},
      {"rank 1",
       kTopLeftNone,
       {FloatTensor({4}, one)},
       &frame,
       "Invalid shape for segmentation tensor 1"},
      {"batch 2",
       kTopLeftNone,
       {FloatTensor({2, 4, 4, 1}, one)},
       &frame,
       "Expected batch to be 1 for BHWC heatmap"},
      {"two channels without activation",
       kTopLeftNone,
       {FloatTensor({1, 4, 4, 2}, one)},
       &frame,
       "activation NONE needs a tensor of 1 channel, not 2"},
      {"two channels with sigmoid",
       "activation: SIGMOID",
       {FloatTensor({4, 4, 2}, one)},
       &frame,
       "activation SIGMOID needs a tensor of 1 channel, not 2"},
      {"one channel with softmax",
       "activation: SOFTMAX",
       {FloatTensor({1, 4, 4, 1}, one)},
       &frame,
       "activation SOFTMAX needs a tensor of 2 channels, not 1"},
      {"no cells",
       kTopLeftNone,
       {FloatTensor({1, 0, 4, 1}, one)},
       &frame,
       "has no values"},
      {"empty vector", kTopLeftNone, {}, &frame, "TENSORS holds no tensor"},
      {"int32 tensor",
       kTopLeftNone,
       {*int_tensor},
       &frame,
       "must be 32-bit float"},
      {"zero width",
       kTopLeftNone,
       {FloatTensor({1, 4, 4, 1}, one)},
       &no_width,
       "the output size must be positive, not 0x480"},
      {"negative height",
       kTopLeftNone,
       {FloatTensor({1, 4, 4, 1}, one)},
       &negative,
       "the output size must be positive, not 640x-1"},
      {"wider than a GPU buffer",
       kTopLeftNone,
       {FloatTensor({1, 4, 4, 1}, one)},
       &too_wide,
       "Invalid GPU buffer size 20000x480"},
      {"tensor wider than a GPU buffer",
       kTopLeftNone,
       {FloatTensor({1, 1, 20000, 1}, one)},
       &frame,
       "each side must be 1 to 16384"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OneFrame run = RunOneFrame(c.options, c.tensors, c.size);
    // An OK status has an empty message, so this check also fails when the stage accepts the bad
    // input.
    EXPECT_THAT(run.status.message(), HasSubstr(c.message));
    EXPECT_THAT(run.masks, IsEmpty());
  }
}

TEST(TensorsToSegmentationTest, RefusesAMissingSizeBadOptionsAndPorts) {
  {
    // Tensors at 0 but the first size at 1: frame 0 has no size.
    GraphRunner runner;
    ASSERT_TRUE(
        runner.Initialize(SegmentationGraph(true, kTopLeftNone), {"mask"})
            .ok());
    ASSERT_TRUE(runner.Start().ok());
    const Tensor tensor =
        FloatTensor({1, 4, 4, 1}, [](int, int, int) { return 0.5f; });
    ASSERT_TRUE(runner.graph()
                    .AddPacketToInputStream("tensors", Tensors({tensor}, 0))
                    .ok());
    // A size at 1 moves the size stream past 0, which settles that frame 0 has tensors but no
    // size. Unlike a frame without tensors, which is skipped, this must fail the run.
    ASSERT_TRUE(
        runner.graph().AddPacketToInputStream("size", Size(8, 8, 1)).ok());
    EXPECT_THAT(runner.Finish().message(),
                HasSubstr("OUTPUT_SIZE has no size at the tensors' timestamp"));
    EXPECT_THAT(runner.Packets("mask"), IsEmpty());
  }
  // These faults lie in the configuration itself, so Initialize must report them before a run
  // starts or a packet arrives. Both port cases expect the same message, whether a port is missing
  // or one too many.
  struct Case {
    const char* name;
    std::string config;
    std::string message;
  } cases[] = {
      {"softmax layer out of range",
       SegmentationGraph(true, "activation: SOFTMAX output_layer_index: 2"),
       "output_layer_index must be 0 or 1, not 2"},
      {"no MASK output",
       "input_stream: \"tensors\" node { calculator: "
       "\"TensorsToSegmentationCalculator\" input_stream: \"TENSORS:tensors\" "
       "output_stream: \"IMAGE:mask\" }",
       "needs the input stream TENSORS"},
      {"an extra input",
       "input_stream: \"tensors\" input_stream: \"other\" node { calculator: "
       "\"TensorsToSegmentationCalculator\" input_stream: \"TENSORS:tensors\" "
       "input_stream: \"IMAGE:other\" output_stream: \"MASK:mask\" }",
       "needs the input stream TENSORS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphRunner runner;
    // No stream is named for collecting, since no packets are expected from a graph that fails to
    // initialize.
    EXPECT_THAT(runner.Initialize(c.config, {}).message(),
                HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace kit::testing
