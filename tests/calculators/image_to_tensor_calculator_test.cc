// ImageToTensorCalculator through a graph: tensor shapes for the model
// sizes, the values the kernel defines for each option and port kind,
// timestamps, tensors that stay intact while held, and the faults it
// refuses.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kit/gpu/gpu_buffer.h"
#include "kit/gpu/image.h"
#include "kit/gpu/image_frame.h"
#include "kit/gpu/kernels/image_to_tensor.h"
#include "kit/gpu/kernels/image_view.h"
#include "kit/gpu/tensor.h"
#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer.h"
#include "tests/calculators/graph_runner.h"

namespace kit::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A pixel buffer of the format whose bytes follow `fill(x, y, byte)`.
template <class Fill>
GpuBuffer NewBuffer(int width, int height, OSType format, Fill fill) {
  // gtest's ASSERT macros return from a void function, so helpers that return a value, like this
  // one, record a failure with EXPECT and carry on.
  CVPixelBufferRef buffer = nullptr;
  EXPECT_EQ(CVPixelBufferCreate(width, height, format, nullptr, &buffer),
            kCVReturnSuccess);
  auto* data = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  // Rows may be padded, so the step from one row to the next is asked of the buffer and never
  // computed as width times pixel size.
  const std::size_t bytes_per_row = CVPixelBufferGetBytesPerRow(buffer);
  // Taking the pixel size from the format lets the same loops fill one-byte gray and eight-byte
  // half-float pixels as well as the four-byte formats. `fill` therefore sees byte indices, not
  // channel values.
  const std::size_t bpp = CVPixelFormatTypeBytesPerPixel(format);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (std::size_t c = 0; c < bpp; ++c) {
        // For a four-byte format, byte 3 of pixel (2, 1) lands at bytes_per_row + 2 * 4 + 3 =
        // bytes_per_row + 11. The cast keeps the low eight bits of whatever `fill` returns.
        data[y * bytes_per_row + x * bpp + c] =
            static_cast<std::uint8_t>(fill(x, y, static_cast<int>(c)));
      }
    }
  }
  // The reference obtained from CVPixelBufferCreate is handed on here, and this function does not
  // release it itself.
  return GpuBuffer(PixelBufferRef::Adopting(buffer));
}

// A BGRA frame whose bytes vary with position and channel.
GpuBuffer PatternFrame(int width, int height, int seed = 0) {
  // The seed shifts every byte by 29 per step, so frames of equal size but different seeds have
  // different contents.
  return NewBuffer(width, height, kCVPixelFormatType_32BGRA,
                   [seed](int x, int y, int c) {
                     // Position and channel have different weights, so swapped axes or channels
                     // change the result. Pixel (1, 0) starts with byte 7 and pixel (0, 1) with
                     // 13, while neighbouring channels lie 61 apart. The sum wraps: pixel (3, 2),
                     // byte 3, seed 1 gives 21 + 26 + 183 + 29 = 259, stored as 3.
                     return (x * 7 + y * 13 + c * 61 + seed * 29) % 256;
                   });
}

// Builds the one-node graph as text. The options go in verbatim, so an empty string leaves every
// field unset and a faulty value reaches the calculator unchanged. The stream names "frame" and
// "tensors" are fixed because Convert and the refusal tests feed and observe them by name.
std::string Graph(const std::string& port, const std::string& options) {
  return absl::StrCat(
      "input_stream: \"frame\"\n"
      "node { calculator: \"ImageToTensorCalculator\" input_stream: \"",
      port,
      ":frame\" output_stream: \"TENSORS:tensors\" "
      "options { [kit.ImageToTensorCalculatorOptions.ext] { ",
      options, " } } }");
}

// The stored settings of the model sizes.
std::string ModelOptions(int width, int height) {
  // The sizes are pasted in without a check, which lets the configuration test pass 0, -1 or
  // 100000 through the same helper.
  return absl::StrCat("output_tensor_width: ", width,
                      " output_tensor_height: ", height,
                      " keep_aspect_ratio: false"
                      " output_tensor_float_range { min: 0 max: 1 }"
                      " gpu_origin: TOP_LEFT border_mode: BORDER_ZERO");
}

// Runs one graph over `frames` (at timestamps 1, 2, ...) and returns the
// TENSORS packets, or fails the test.
std::vector<Packet> Convert(const std::string& port, const std::string& options,
                            const std::vector<Packet>& frames) {
  // A fresh runner per call means that no state carries over between conversions. The calls must
  // keep this order: initialise, start, add the packets, finish, and only then read what was
  // collected.
  GraphRunner runner;
  EXPECT_TRUE(runner.Initialize(Graph(port, options), {"tensors"}).ok());
  EXPECT_TRUE(runner.Start().ok());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The frame at index i gets timestamp i + 1, which is what the callers compare output
    // timestamps with.
    EXPECT_TRUE(runner.graph()
                    .AddPacketToInputStream(
                        "frame", frames[i].At(Timestamp(
                                     static_cast<std::int64_t>(i) + 1)))
                    .ok());
  }
  // Finishing before the packets are read means the result covers the whole run. All returned
  // packets are then alive together, which the test for held tensors relies on.
  EXPECT_TRUE(runner.Finish().ok());
  return runner.Packets("tensors");
}

// The one tensor of a TENSORS packet.
const Tensor& OnlyTensor(const Packet& packet) {
  // The result refers into the packet's own vector, so the packet has to outlive it. Callers keep
  // their vector of packets in a local for that reason. If the vector is empty, at() throws
  // instead of reading past its end.
  const auto& tensors = packet.Get<std::vector<Tensor>>();
  EXPECT_EQ(tensors.size(), 1u);
  return tensors.at(0);
}

// Copies the values out, so the result no longer depends on the tensor. The element count comes
// from the byte size: an 8 x 4 tensor of four channels has 512 bytes, hence 128 floats. Without a
// readable buffer the result is empty, and the size checks in the callers then fail too.
std::vector<float> Floats(const Tensor& tensor) {
  const float* data = tensor.GetCpuReadView().buffer<float>();
  EXPECT_NE(data, nullptr);
  if (data == nullptr) return {};
  return std::vector<float>(data, data + tensor.bytes() / sizeof(float));
}

// What the kernel's definition gives for a frame.
std::vector<float> Expected(const GpuBuffer& frame, int width, int height,
                            const ImageToTensorOptions& options) {
  // Four floats per pixel, as in the stage's output. The cast comes first so that the product is
  // computed in std::size_t and not in int.
  std::vector<float> floats(static_cast<std::size_t>(width) * height * 4);
  // The read view is a named local because the reference kernel reads the frame through it and it
  // has to stay alive for the whole call.
  GpuBufferReadView read = frame.GetReadView();
  EXPECT_TRUE(ImageToTensorReference(ViewOf(read), options,
                                     {floats.data(), width, height})
                  .ok());
  return floats;
}

void ExpectNear(const std::vector<float>& got,
                const std::vector<float>& expected, float bound) {
  // The sizes are compared first because the loop indexes both vectors by the length of `got`.
  // ASSERT stops at the first bad element, so a wrong tensor gives one message and not thousands.
  // It leaves only this helper; the calling test goes on.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], expected[i], bound) << "element " << i;
  }
}

TEST(ImageToTensorCalculatorTest, ModelSizedTensorsOfEitherOrientation) {
  struct Case {
    int frame_width, frame_height, width, height;
  };
  // Landscape and portrait frames each go into a square and a wide tensor. The aspect ratio is not
  // kept, so the two axes scale independently: 640x480 into 256x144 shrinks by 2.5 across and by
  // about 3.33 down.
  for (const Case& c : {Case{640, 480, 256, 256}, Case{480, 640, 256, 256},
                        Case{640, 480, 256, 144}, Case{480, 640, 256, 144}}) {
    SCOPED_TRACE(absl::StrCat(c.frame_width, "x", c.frame_height, " into ",
                              c.width, "x", c.height));
    const GpuBuffer frame = PatternFrame(c.frame_width, c.frame_height);
    const std::vector<Packet> out =
        Convert("IMAGE_GPU", ModelOptions(c.width, c.height),
                {MakePacket<GpuBuffer>(frame)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Timestamp(), Timestamp(1));
    const Tensor& tensor = OnlyTensor(out[0]);
    EXPECT_EQ(tensor.element_type(), Tensor::ElementType::kFloat32);
    // The order is batch, height, width, channels. The 256x144 cases would expose swapped
    // dimensions, which the square ones cannot.
    EXPECT_THAT(tensor.shape().dims, ElementsAre(1, c.height, c.width, 4));
    // The expected side uses default-constructed kernel options, so a change to the defaults of
    // ImageToTensorOptions affects this test even when ModelOptions stays the same.
    ExpectNear(Floats(tensor), Expected(frame, c.width, c.height, {}),
               kImageToTensorTolerance);
  }
}

// A uniform frame stays uniform under resampling, so the test isolates channel order and scaling
// from interpolation. Memory holds 10, 20, 30, 40 per pixel, and the tensor must hold 30/255,
// 20/255, 10/255 and 0.
TEST(ImageToTensorCalculatorTest, ChannelsAreRedGreenBlueZero) {
  // Blue 10, green 20, red 30, alpha 40 everywhere.
  const GpuBuffer frame =
      NewBuffer(33, 17, kCVPixelFormatType_32BGRA,
                [](int, int, int c) { return 10 * (c + 1); });
  const std::vector<Packet> out =
      Convert("IMAGE_GPU", ModelOptions(8, 4), {MakePacket<GpuBuffer>(frame)});
  ASSERT_EQ(out.size(), 1u);
  const std::vector<float> floats = Floats(OnlyTensor(out[0]));
  ASSERT_EQ(floats.size(), 8u * 4 * 4);
  for (std::size_t i = 0; i < floats.size(); i += 4) {
    EXPECT_NEAR(floats[i], 30 / 255.0f, kImageToTensorTolerance);
    EXPECT_NEAR(floats[i + 1], 20 / 255.0f, kImageToTensorTolerance);
    EXPECT_NEAR(floats[i + 2], 10 / 255.0f, kImageToTensorTolerance);
    // Compared exactly: the fourth channel is a constant zero, and the frame's alpha of 40 must
    // not show up as 40/255.
    EXPECT_EQ(floats[i + 3], 0.0f);
  }
}

// Each option reaches the kernel: the stage's tensor equals the kernel's
// definition under the matching kernel options.
TEST(ImageToTensorCalculatorTest, OptionsReachTheKernel) {
  struct Case {
    const char* name;
    std::string options;
    ImageToTensorOptions kernel;
  };
  // The trailing space separates this text from the fields the cases append.
  const std::string size = "output_tensor_width: 40 output_tensor_height: 24 ";
  // The first case sets neither range nor border, so it pins the stage's defaults: replicated
  // border and [0, 1]. The last case also sets gpu_origin, yet its kernel options say nothing of
  // an origin, so the tensor must not depend on that setting.
  for (const Case& c : {
           Case{"unset range and border",
                size,
                {false, TensorBorder::kReplicate, 0.0f, 1.0f}},
           Case{"range [-1, 1], zero border",
                size + "output_tensor_float_range { min: -1 max: 1 } "
                       "border_mode: BORDER_ZERO",
                {false, TensorBorder::kZero, -1.0f, 1.0f}},
           Case{"kept aspect ratio, zero border",
                size + "keep_aspect_ratio: true border_mode: BORDER_ZERO",
                {true, TensorBorder::kZero, 0.0f, 1.0f}},
           Case{"kept aspect ratio, replicated border, other origin",
                size + "keep_aspect_ratio: true border_mode: BORDER_REPLICATE "
                       "gpu_origin: CONVENTIONAL",
                {true, TensorBorder::kReplicate, 0.0f, 1.0f}},
       }) {
    SCOPED_TRACE(c.name);
    // Upscaled across and downscaled down, so borders show on both axes.
    const GpuBuffer frame = PatternFrame(21, 37);
    const std::vector<Packet> out =
        Convert("IMAGE_GPU", c.options, {MakePacket<GpuBuffer>(frame)});
    ASSERT_EQ(out.size(), 1u);
    ExpectNear(Floats(OnlyTensor(out[0])), Expected(frame, 40, 24, c.kernel),
               kImageToTensorTolerance);
  }
}

TEST(ImageToTensorCalculatorTest, ImagePortTakesGpuAndCpuImages) {
  const GpuBuffer frame = PatternFrame(50, 30);
  // One expectation serves both packets, since the CPU image is a byte copy of the GPU frame's
  // pixels.
  const std::vector<float> expected = Expected(frame, 16, 9, {});
  // Declared outside the block so that it survives it, while the read view on the frame ends with
  // the block, before the graph runs.
  std::shared_ptr<ImageFrame> cpu_copy;
  {
    absl::StatusOr<std::unique_ptr<ImageFrame>> created =
        ImageFrame::Create(ImageFormat::kBGRA32, 50, 30);
    ASSERT_TRUE(created.ok());
    cpu_copy = std::move(*created);
    GpuBufferReadView read = frame.GetReadView();
    // Copied row by row because each side has its own row step. Only the 50 * 4 = 200 bytes of
    // pixels move, not the padding.
    for (int y = 0; y < 30; ++y) {
      std::memcpy(cpu_copy->MutablePixelData() + y * cpu_copy->width_step(),
                  read.row(y), 50 * 4);
    }
  }
  const std::string options =
      "output_tensor_width: 16 output_tensor_height: 9 "
      "border_mode: BORDER_ZERO";
  // Both kinds go through one graph, at timestamps 1 and 2, so the stage also has to switch
  // between them in the middle of a run.
  const std::vector<Packet> out = Convert(
      "IMAGE", options,
      {MakePacket<Image>(Image(frame)), MakePacket<Image>(Image(cpu_copy))});
  ASSERT_EQ(out.size(), 2u);
  for (const Packet& packet : out) {
    ExpectNear(Floats(OnlyTensor(packet)), expected, kImageToTensorTolerance);
  }
}

// Every frame yields one tensor at its own timestamp, and a tensor that is
// still held keeps its values while later frames are converted.
TEST(ImageToTensorCalculatorTest, OneTensorPerFrameThatLaterFramesLeaveAlone) {
  std::vector<Packet> frames;
  std::vector<std::vector<float>> expected;
  for (int i = 0; i < 6; ++i) {
    // Frame 3 is of another size: the stage replans and back.
    const int width = i == 3 ? 90 : 64;
    // The index serves as the seed, so a tensor overwritten by a later frame's result would no
    // longer match its own expectation.
    const GpuBuffer frame = PatternFrame(width, 48, i);
    frames.push_back(MakePacket<GpuBuffer>(frame));
    expected.push_back(Expected(frame, 32, 32, {}));
  }
  const std::vector<Packet> out = Convert(
      "IMAGE_GPU", "output_tensor_width: 32 output_tensor_height: 32 ", frames);
  // Convert has finished the whole run by now, so the comparisons below see each tensor after all
  // six conversions.
  ASSERT_EQ(out.size(), frames.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].Timestamp(), Timestamp(static_cast<std::int64_t>(i) + 1));
    ExpectNear(Floats(OnlyTensor(out[i])), expected[i],
               kImageToTensorTolerance);
  }
}

TEST(ImageToTensorCalculatorTest, RefusesFramesThatAreNotBgra) {
  struct Case {
    const char* name;
    OSType format;
  };
  for (const Case& c : {Case{"RGBA", kCVPixelFormatType_32RGBA},
                        Case{"ARGB", kCVPixelFormatType_32ARGB},
                        Case{"gray", kCVPixelFormatType_OneComponent8},
                        Case{"half float", kCVPixelFormatType_64RGBAHalf}}) {
    SCOPED_TRACE(c.name);
    // Each format goes through both ports, because either kind of packet can wrap a pixel buffer
    // of the wrong format.
    for (const char* port : {"IMAGE_GPU", "IMAGE"}) {
      const GpuBuffer buffer =
          NewBuffer(8, 8, c.format, [](int, int, int) { return 0; });
      const Packet packet = std::string(port) == "IMAGE"
                                ? MakePacket<Image>(Image(buffer))
                                : MakePacket<GpuBuffer>(buffer);
      GraphRunner runner;
      ASSERT_TRUE(
          runner.Initialize(Graph(port, ModelOptions(256, 256)), {"tensors"})
              .ok());
      ASSERT_TRUE(runner.Start().ok());
      (void)runner.graph().AddPacketToInputStream("frame",
                                                  packet.At(Timestamp(1)));
      // The outcome of adding the packet is ignored because the refusal is an error of the run,
      // which Finish reports.
      const absl::Status status = runner.Finish();
      // The message carries the format code as an unsigned decimal number, hence the cast before
      // StrCat.
      EXPECT_THAT(status.message(),
                  HasSubstr(absl::StrCat(
                      "Only BGRA/RGBA textures are supported, passed format: ",
                      static_cast<std::uint32_t>(c.format))));
      EXPECT_TRUE(runner.Packets("tensors").empty());
    }
  }
}

TEST(ImageToTensorCalculatorTest, RefusesEmptyFrames) {
  // These packets do hold a payload, but it is a default-constructed buffer or image. The stage is
  // thus really given a frame, unlike at a timestamp without a packet.
  for (const Packet& packet :
       {MakePacket<GpuBuffer>(GpuBuffer()), MakePacket<Image>(Image())}) {
    GraphRunner runner;
    // The payload type decides the port, so each packet reaches the input that accepts it.
    const bool gpu = packet.Has<GpuBuffer>();
    ASSERT_TRUE(runner
                    .Initialize(Graph(gpu ? "IMAGE_GPU" : "IMAGE",
                                      ModelOptions(256, 256)),
                                {"tensors"})
                    .ok());
    ASSERT_TRUE(runner.Start().ok());
    (void)runner.graph().AddPacketToInputStream("frame",
                                                packet.At(Timestamp(1)));
    EXPECT_THAT(runner.Finish().message(), HasSubstr("the frame is empty"));
    EXPECT_TRUE(runner.Packets("tensors").empty());
  }
}

TEST(ImageToTensorCalculatorTest, RefusesFaultyConfigurations) {
  struct Case {
    const char* name;
    std::string config;
    const char* error;
  };
  // The node is left open on purpose: each case appends its streams and the closing brace. Both
  // "a" and "b" are declared as graph inputs, so any stream a case names has a source.
  const std::string node =
      "input_stream: \"a\" input_stream: \"b\"\n"
      "node { calculator: \"ImageToTensorCalculator\" ";
  // The side limit and the size limit are separate checks. 16384 x 16384 passes the first, but
  // with four 4-byte floats per pixel it would take 4 GiB. The 100000 x 1 case is the reverse: a
  // small tensor with one side out of range.
  for (const Case& c : {
           Case{"no options", Graph("IMAGE_GPU", ""),
                "must each lie in 1..16384"},
           Case{"zero width", Graph("IMAGE_GPU", ModelOptions(0, 256)),
                "got 0 x 256"},
           Case{"negative height", Graph("IMAGE_GPU", ModelOptions(256, -1)),
                "got 256 x -1"},
           Case{"absurd width", Graph("IMAGE_GPU", ModelOptions(100000, 1)),
                "must each lie in 1..16384"},
           Case{"tensor beyond the largest",
                Graph("IMAGE_GPU", ModelOptions(16384, 16384)),
                "more than the largest tensor"},
           Case{"infinite range",
                Graph("IMAGE_GPU",
                      "output_tensor_width: 8 output_tensor_height: 8 "
                      "output_tensor_float_range { min: 0 max: inf }"),
                "output_tensor_float_range must be finite"},
           Case{"two inputs",
                node + "input_stream: \"IMAGE_GPU:a\" input_stream: "
                       "\"IMAGE:b\" output_stream: \"TENSORS:t\" }",
                "exactly one input stream, IMAGE_GPU or IMAGE"},
           Case{"no image input",
                node +
                    "input_stream: \"FRAME:a\" output_stream: \"TENSORS:t\" }",
                "exactly one input stream, IMAGE_GPU or IMAGE"},
           Case{"no tensors output",
                node + "input_stream: \"IMAGE_GPU:a\" output_stream: \"T:t\" }",
                "exactly one output stream, TENSORS"},
       }) {
    SCOPED_TRACE(c.name);
    GraphRunner runner;
    // All of these must fail at initialisation, so the graph is never started. An accepted
    // configuration fails the test too, since an OK status has an empty message.
    EXPECT_THAT(runner.Initialize(c.config, {}).message(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace kit::testing
