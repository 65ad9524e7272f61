// RecolorCalculator through a graph: the blend arithmetic on tiny frames for
// each option and each port kind, the frame passed on when its mask is
// missing, and the faults it refuses.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kit/gpu/gpu_buffer.h"
#include "kit/gpu/gpu_service.h"
#include "kit/gpu/image_frame.h"
#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer.h"
#include "tests/calculators/graph_runner.h"

namespace kit::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

using Pixel = std::vector<int>;  // B, G, R, A (or one gray byte)
using Rows = std::vector<std::vector<Pixel>>;

// Where the frame and the mask live. The numeric values index the suffix table in RecolorCaseName,
// so a new or reordered entry must be matched there.
enum class PortKind { kGpu, kCpu, kGpuFrameCpuMask };

// A packet holding a GpuBuffer or an ImageFrame with these pixels; rows are
// padded (pixel buffers and frames both start rows on 64-byte boundaries).
Packet ImagePacket(bool gpu, ImageFormat format, const Rows& rows) {
  // The width is taken from the first row, so there must be at least one row and all rows must be
  // equally long.
  const int height = static_cast<int>(rows.size());
  const int width = static_cast<int>(rows[0].size());
  const int bpp = static_cast<int>(BytesPerPixel(format));
  // Writes through the row stride rather than width * bpp. Three BGRA pixels fill 12 bytes, yet
  // with a 64-byte stride row 1 starts at byte 64. Each Pixel must hold at least bpp entries, one
  // per byte: 1 for gray, 4 for BGRA, 8 for the half-float format.
  auto fill = [&](std::uint8_t* data, std::size_t bytes_per_row) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        for (int c = 0; c < bpp; ++c) {
          data[y * bytes_per_row + x * bpp + c] =
              static_cast<std::uint8_t>(rows[y][x][c]);
        }
      }
    }
  };
  if (gpu) {
    CVPixelBufferRef buffer = nullptr;
    // The cast works because ImageFormat values double as pixel format codes; PixelsOf relies on
    // the same match when it checks for BGRA.
    EXPECT_EQ(CVPixelBufferCreate(width, height, static_cast<OSType>(format),
                                  nullptr, &buffer),
              kCVReturnSuccess);
    // Takes over the reference that the create call handed out, so no separate release is needed.
    // The raw pointer stays usable below while this holder lives.
    auto held = PixelBufferRef::Adopting(buffer);
    fill(static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer)),
         CVPixelBufferGetBytesPerRow(buffer));
    return MakePacket<GpuBuffer>(held);
  }
  absl::StatusOr<std::unique_ptr<ImageFrame>> frame =
      ImageFrame::Create(format, width, height);
  EXPECT_TRUE(frame.ok());
  fill((*frame)->MutablePixelData(), (*frame)->width_step());
  // The packet becomes the owner of the released frame.
  return Adopt((*frame).release());
}

// The BGRA pixels of an output packet.
Rows PixelsOf(const Packet& packet) {
  const std::uint8_t* data;
  int width, height;
  std::size_t bytes_per_row;
  // The payload type picks the branch, so the same checks serve GPU and CPU outputs without being
  // told the port kind.
  if (packet.Has<GpuBuffer>()) {
    CVPixelBufferRef buffer = packet.Get<GpuBuffer>().GetCVPixelBufferRef();
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer),
              kCVPixelFormatType_32BGRA);
    data =
        static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
    width = static_cast<int>(CVPixelBufferGetWidth(buffer));
    height = static_cast<int>(CVPixelBufferGetHeight(buffer));
    bytes_per_row = CVPixelBufferGetBytesPerRow(buffer);
  } else {
    const ImageFrame& frame = packet.Get<ImageFrame>();
    EXPECT_EQ(frame.format(), ImageFormat::kBGRA32);
    data = frame.PixelData();
    width = frame.width();
    height = frame.height();
    bytes_per_row = frame.width_step();
  }
  Rows rows(height, std::vector<Pixel>(width));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Four bytes per pixel are assumed, which is why both branches expect BGRA first. Stepping
      // by the row stride keeps padding out of the result.
      const std::uint8_t* p = data + y * bytes_per_row + x * 4;
      rows[y][x] = {p[0], p[1], p[2], p[3]};
    }
  }
  return rows;
}

// Builds a one-node graph whose output port follows the frame, not the mask: kGpuFrameCpuMask
// gives IMAGE_GPU in, MASK in and IMAGE_GPU out. The options string is pasted in as text format,
// so several options can simply be joined.
std::string RecolorGraph(PortKind kind, const std::string& options) {
  const bool gpu_frame = kind != PortKind::kCpu;
  const bool gpu_mask = kind == PortKind::kGpu;
  return absl::StrCat(
      "input_stream: \"frame\" input_stream: \"mask\"\n"
      "node { calculator: \"RecolorCalculator\"",
      gpu_frame ? " input_stream: \"IMAGE_GPU:frame\""
                : " input_stream: \"IMAGE:frame\"",
      gpu_mask ? " input_stream: \"MASK_GPU:mask\""
               : " input_stream: \"MASK:mask\"",
      gpu_frame ? " output_stream: \"IMAGE_GPU:out\""
                : " output_stream: \"IMAGE:out\"",
      " options { [kit.RecolorCalculatorOptions.ext] { ", options, " } } }");
}

// Three frame pixels, each under its own mask value; row 1 holds them in
// reverse order. The colour is r 255, g 0, b 50.
const std::vector<Pixel> kFramePixels = {
    {10, 100, 200, 77}, {255, 255, 255, 255}, {0, 0, 0, 9}};
// Pixels list blue first, so a fully painted pixel reads {50, 0, 255} in the expected values.
constexpr char kColor[] = "color { r: 255 g: 0 b: 50 } ";

// Works on its own copy, leaving the argument as it was. Giving row 1 the opposite order makes a
// stage that reuses row 0, or steps rows wrongly, produce visibly different pixels.
template <class T>
std::vector<T> Reversed(std::vector<T> v) {
  return std::vector<T>(v.rbegin(), v.rend());
}

// One blend setting with its mask and result. The name becomes part of a test name, so it must be
// unique and made of characters gtest accepts there.
struct RecolorCase {
  const char* name;
  std::string options;
  // Decides how many bytes each entry of mask_pixels must carry: four for BGRA or RGBA, one for
  // gray.
  ImageFormat mask_format;
  std::vector<Pixel> mask_pixels;  // under the three frame pixels
  // Each colour channel is frame + w * (colour - frame), with w the mask byte over 255. For white
  // under 128, blue is 255 + 128/255 * (50 - 255) = 152.1, stored as 152, and green is 127. Alpha
  // is the frame's own, so 77, 255 and 9 reappear in every case.
  std::vector<Pixel> expected;     // the three output pixels
};

// gtest finds this by argument type and prints the short name in place of the whole struct.
void PrintTo(const RecolorCase& test, std::ostream* os) { *os << test.name; }

// Red 255, 128, 0 and alpha 0, 128, 255: the two channels tell apart which
// one the stage read. Blue and green carry noise the stage must ignore.
const std::vector<Pixel> kBgraMask = {
    {17, 33, 255, 0}, {17, 33, 128, 128}, {17, 33, 0, 255}};

std::string RecolorCaseName(
    const ::testing::TestParamInfo<std::tuple<RecolorCase, PortKind>>& info) {
  // Indexed by the enum's value, so the order must equal that of PortKind. The first case on GPU
  // ports becomes "RedMaskPaintsGpu".
  static const char* kKinds[] = {"Gpu", "Cpu", "GpuFrameCpuMask"};
  return absl::StrCat(std::get<0>(info.param).name,
                      kKinds[static_cast<int>(std::get<1>(info.param))]);
}

// The parameter is a pair because Combine crosses every case with every port kind: 7 cases times 3
// kinds make 21 tests.
class RecolorArithmeticTest
    : public ::testing::TestWithParam<std::tuple<RecolorCase, PortKind>> {};

TEST_P(RecolorArithmeticTest, BlendsPerPixel) {
  const auto& [test, kind] = GetParam();
  GraphRunner runner;
  ASSERT_TRUE(
      runner.Initialize(RecolorGraph(kind, test.options), {"out"}).ok());
  ASSERT_TRUE(runner.Start().ok());
  const bool gpu_frame = kind != PortKind::kCpu;
  const bool gpu_mask = kind == PortKind::kGpu;
  // Kept in a variable because the last check reads the same pixels again after the run, to show
  // that the stage did not blend in place.
  Packet frame = ImagePacket(gpu_frame, ImageFormat::kBGRA32,
                             {kFramePixels, Reversed(kFramePixels)});
  ASSERT_TRUE(runner.graph()
                  .AddPacketToInputStream("frame", frame.At(Timestamp(5)))
                  .ok());
  // The mask carries the frame's timestamp, 5, so the stage receives the two together. Its rows
  // are mirrored like the frame's, which keeps every mask value over its own pixel.
  ASSERT_TRUE(runner.graph()
                  .AddPacketToInputStream(
                      "mask", ImagePacket(gpu_mask, test.mask_format,
                                          {test.mask_pixels,
                                           Reversed(test.mask_pixels)})
                                  .At(Timestamp(5)))
                  .ok());
  ASSERT_TRUE(runner.Finish().ok());

  const std::vector<Packet> out = runner.Packets("out");
  ASSERT_EQ(out.size(), 1u);
  // The result must carry the timestamp of its inputs, so that later stages can match it with the
  // frame.
  EXPECT_EQ(out[0].Timestamp(), Timestamp(5));
  const Rows pixels = PixelsOf(out[0]);
  ASSERT_EQ(pixels.size(), 2u);
  EXPECT_THAT(pixels[0], ElementsAreArray(test.expected));
  EXPECT_THAT(pixels[1], ElementsAreArray(Reversed(test.expected)));
  // The frame itself is left as it was.
  EXPECT_THAT(PixelsOf(frame)[0], ElementsAreArray(kFramePixels));
}

// With luminance on, the weight is also multiplied by the frame pixel's brightness. For {10, 100,
// 200} that is about (0.299 * 200 + 0.587 * 100 + 0.114 * 10) / 255 = 0.47, so blue becomes 10 +
// 0.47 * 40 = 29; white keeps its full weight and black gets none. Inverting turns 128 into 127,
// hence 153 and 128 where the plain mask gives 152 and 127. The RGBA case swaps the outer bytes,
// so reading red at the BGRA position would see 17. The gray case asks for ALPHA and still uses
// its single byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecolorArithmeticTest,
    ::testing::Combine(
        ::testing::Values(
            RecolorCase{"RedMaskPaints",
                        absl::StrCat(kColor,
                                     "mask_channel: RED "
                                     "adjust_with_luminance: false"),
                        ImageFormat::kBGRA32,
                        kBgraMask,
                        {{50, 0, 255, 77}, {152, 127, 255, 255}, {0, 0, 0, 9}}},
            RecolorCase{
                "DefaultsReadRedAndFollowLuminance",
                kColor,
                ImageFormat::kBGRA32,
                kBgraMask,
                {{29, 53, 226, 77}, {152, 127, 255, 255}, {0, 0, 0, 9}}},
            RecolorCase{
                "InvertPaintsWhereTheMaskIsClear",
                absl::StrCat(kColor,
                             "invert_mask: true "
                             "adjust_with_luminance: false"),
                ImageFormat::kBGRA32,
                kBgraMask,
                {{10, 100, 200, 77}, {153, 128, 255, 255}, {50, 0, 255, 9}}},
            RecolorCase{
                "InvertWithLuminance",
                absl::StrCat(kColor, "invert_mask: true"),
                ImageFormat::kBGRA32,
                kBgraMask,
                {{10, 100, 200, 77}, {153, 128, 255, 255}, {0, 0, 0, 9}}},
            RecolorCase{
                "AlphaChannel",
                absl::StrCat(kColor,
                             "mask_channel: ALPHA "
                             "adjust_with_luminance: false"),
                ImageFormat::kBGRA32,
                kBgraMask,
                {{10, 100, 200, 77}, {152, 127, 255, 255}, {50, 0, 255, 9}}},
            RecolorCase{
                "RgbaMaskRedIsItsFirstByte",
                absl::StrCat(kColor,
                             "mask_channel: RED "
                             "adjust_with_luminance: false"),
                ImageFormat::kRGBA32,
                {{255, 33, 17, 0}, {128, 33, 17, 128}, {0, 33, 17, 255}},
                {{50, 0, 255, 77}, {152, 127, 255, 255}, {0, 0, 0, 9}}},
            RecolorCase{
                "GrayMask",
                absl::StrCat(kColor,
                             "mask_channel: ALPHA "
                             "adjust_with_luminance: false"),
                ImageFormat::kGray8,
                {{255}, {128}, {0}},
                {{50, 0, 255, 77}, {152, 127, 255, 255}, {0, 0, 0, 9}}}),
        ::testing::Values(PortKind::kGpu, PortKind::kCpu,
                          PortKind::kGpuFrameCpuMask)),
    RecolorCaseName);

TEST(RecolorCalculatorTest, FrameWithoutMaskPassesUnchanged) {
  GraphRunner runner;
  ASSERT_TRUE(
      runner.Initialize(RecolorGraph(PortKind::kGpu, kColor), {"out"}).ok());
  ASSERT_TRUE(runner.Start().ok());
  // A graph with this stage on GPU ports must have the GPU service in place once started, though
  // the test supplies none.
  EXPECT_NE(runner.graph().GetServiceObject(kGpuService), nullptr);
  const Rows rows = {kFramePixels};
  Packet first = ImagePacket(true, ImageFormat::kBGRA32, rows);
  Packet second = ImagePacket(true, ImageFormat::kBGRA32, rows);
  // Stamps a copy of the packet, so first and second stay available for the comparisons at the
  // end.
  auto add = [&](const char* stream, const Packet& p, int64_t t) {
    return runner.graph().AddPacketToInputStream(stream, p.At(Timestamp(t)));
  };
  ASSERT_TRUE(add("frame", first, 1).ok());
  ASSERT_TRUE(
      add("mask", ImagePacket(true, ImageFormat::kBGRA32, {kBgraMask}), 1)
          .ok());
  // No mask is ever sent for t = 2. The end of the mask stream settles that none will come, which
  // lets the frame through alone.
  ASSERT_TRUE(add("frame", second, 2).ok());
  ASSERT_TRUE(runner.Finish().ok());  // the mask stream ends without t = 2

  const std::vector<Packet> out = runner.Packets("out");
  ASSERT_EQ(out.size(), 2u);
  // The same comparison is expected to fail for the blended frame and to hold for the one passed
  // on, so an equality that gave one constant answer could not satisfy both checks.
  EXPECT_FALSE(out[0].Get<GpuBuffer>() == first.Get<GpuBuffer>());
  EXPECT_TRUE(out[1].Get<GpuBuffer>() == second.Get<GpuBuffer>());
  EXPECT_EQ(out[1].Timestamp(), Timestamp(2));
}

// Sends one bad frame and mask pair per graph, on all-GPU and then all-CPU ports, and expects the
// same message from both. These faults depend on packet contents, so they show up while the graph
// runs, not in Initialize.
TEST(RecolorCalculatorTest, RefusesFaultyFramesAndMasks) {
  struct Case {
    const char* name;
    ImageFormat frame_format;
    Rows frame;
    ImageFormat mask_format;
    Rows mask;
    const char* error;
  };
  // One row of three pixels, hence "3x1" in the size message: width comes first. The two-row mask
  // of the second case is "3x2".
  const Rows three = {kFramePixels};
  for (const Case& test : {
           Case{"RGBA frame",
                ImageFormat::kRGBA32,
                three,
                ImageFormat::kBGRA32,
                {kBgraMask},
                "the frame must be 32-bit BGRA"},
           Case{"mask of another size",
                ImageFormat::kBGRA32,
                three,
                ImageFormat::kBGRA32,
                {kBgraMask, kBgraMask},
                "the mask is 3x2 but the frame is 3x1"},
           Case{"float mask",
                ImageFormat::kBGRA32,
                three,
                ImageFormat::kRGBAHalf64,
                {{{0, 0, 0, 0, 0, 0, 0, 0},
                  {0, 0, 0, 0, 0, 0, 0, 0},
                  {0, 0, 0, 0, 0, 0, 0, 0}}},
                "the mask must be 32-bit BGRA or RGBA or 8-bit gray"},
       }) {
    SCOPED_TRACE(test.name);
    for (PortKind kind : {PortKind::kGpu, PortKind::kCpu}) {
      const bool gpu = kind == PortKind::kGpu;
      // A fresh runner for every combination, since a graph that has failed cannot serve the next
      // one.
      GraphRunner runner;
      ASSERT_TRUE(runner.Initialize(RecolorGraph(kind, kColor), {"out"}).ok());
      ASSERT_TRUE(runner.Start().ok());
      (void)runner.graph().AddPacketToInputStream(
          "frame",
          ImagePacket(gpu, test.frame_format, test.frame).At(Timestamp(1)));
      (void)runner.graph().AddPacketToInputStream(
          "mask",
          ImagePacket(gpu, test.mask_format, test.mask).At(Timestamp(1)));
      // The statuses of the two adds are dropped because the stage's error is looked for here. An
      // unexpected success has an empty message and so fails the match.
      EXPECT_THAT(runner.Finish().message(), HasSubstr(test.error));
      // The error must come instead of a result, not after one.
      EXPECT_TRUE(runner.Packets("out").empty());
    }
  }
}

// Faults in the ports or options must be reported by Initialize, before any packet is sent, so the
// graph is never started.
TEST(RecolorCalculatorTest, RefusesFaultyConfigurations) {
  struct Case {
    const char* ports;
    const char* options;
    const char* error;
  };
  // The port cases cover three inputs, one input, an output of the other kind than the frame, and
  // one output too many. The colour case breaks both ends of the range at once, with 256 and -1.
  for (const Case& test : {
           Case{"input_stream: \"IMAGE_GPU:f\" input_stream: \"IMAGE:g\" "
                "input_stream: \"MASK_GPU:m\" output_stream: \"IMAGE_GPU:o\"",
                "", "exactly two input streams"},
           Case{"input_stream: \"IMAGE_GPU:f\" output_stream: \"IMAGE_GPU:o\"",
                "", "exactly two input streams"},
           Case{"input_stream: \"IMAGE_GPU:f\" input_stream: \"MASK_GPU:m\" "
                "output_stream: \"IMAGE:o\"",
                "", "exactly one output stream, IMAGE_GPU"},
           Case{"input_stream: \"IMAGE:f\" input_stream: \"MASK_GPU:m\" "
                "output_stream: \"IMAGE:o\" output_stream: \"IMAGE_GPU:p\"",
                "", "exactly one output stream, IMAGE"},
           Case{"input_stream: \"IMAGE_GPU:f\" input_stream: \"MASK_GPU:m\" "
                "output_stream: \"IMAGE_GPU:o\"",
                "mask_channel: UNKNOWN", "mask_channel must be RED or ALPHA"},
           Case{"input_stream: \"IMAGE_GPU:f\" input_stream: \"MASK_GPU:m\" "
                "output_stream: \"IMAGE_GPU:o\"",
                "color { r: 256 g: 0 b: -1 }", "must lie in 0..255"},
       }) {
    SCOPED_TRACE(test.ports);
    GraphRunner runner;
    // The graph declares f, g and m for every case, so each input named in the ports has a source
    // and the failure comes from the node rather than from an unconnected stream.
    absl::Status status = runner.Initialize(
        absl::StrCat("input_stream: \"f\" input_stream: \"g\" input_stream: "
                     "\"m\"\nnode { calculator: \"RecolorCalculator\" ",
                     test.ports,
                     " options { [kit.RecolorCalculatorOptions.ext] { ",
                     test.options, " } } }"),
        {});
    EXPECT_THAT(status.message(), HasSubstr(test.error));
  }
}

}  // namespace
}  // namespace kit::testing
