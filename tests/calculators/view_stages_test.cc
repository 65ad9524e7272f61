// The stages behind the blurred and replaced backgrounds, through graphs:
// BoxBlurCalculator against its kernel's definition, MaskedBlendCalculator
// with a background stream and with a picture that it scales to cover the
// frame, DecodeImageCalculator on real picture bytes, the whole picture path
// from a file, and the faults each one refuses.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kit/calculators/image/box_blur_calculator.h"
#include "kit/gpu/gpu_buffer.h"
#include "kit/gpu/image_frame.h"
#include "kit/gpu/kernels/box_blur.h"
#include "kit/gpu/kernels/image_view.h"
#include "opencv2/imgcodecs.hpp"
#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer.h"
#include "tests/calculators/graph_runner.h"
#include "tests/platform/temp_dir.h"

namespace kit::testing {
namespace {

using ::testing::HasSubstr;

// The channels stand in memory order, so they map to bytes 0 to 3 of a pixel. They are int rather
// than bytes so that sums such as 200 * (255 - m) and computed expectations need no casts.
struct Bgra {
  int b, g, r, a;
  bool operator==(const Bgra&) const = default;
};

// GoogleTest finds this through the argument's namespace, so a failed comparison prints channels
// instead of raw bytes.
void PrintTo(const Bgra& p, std::ostream* os) {
  *os << "(" << p.b << ", " << p.g << ", " << p.r << ", " << p.a << ")";
}

// A BGRA pixel buffer whose pixel (x, y) is fn(x, y).
template <class Fn>
GpuBuffer MakeBuffer(int width, int height, Fn fn) {
  CVPixelBufferRef raw = nullptr;
  // EXPECT rather than ASSERT, since ASSERT can be used only in functions that return void.
  EXPECT_EQ(CVPixelBufferCreate(width, height, kCVPixelFormatType_32BGRA,
                                nullptr, &raw),
            kCVReturnSuccess);
  // Create returns a reference that the caller owns, and Adopting takes it over, so no release is
  // written here.
  PixelBufferRef held = PixelBufferRef::Adopting(raw);
  auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(raw));
  // Rows may be padded, so addresses step by the buffer's own stride. A row of 31 pixels holds 124
  // bytes of colour, and the stride may be larger.
  const std::size_t stride = CVPixelBufferGetBytesPerRow(raw);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Bgra p = fn(x, y);
      std::uint8_t* q = base + y * stride + 4 * x;
      // The int channels are cut to 8 bits here, so fn has to return values in 0..255; 256 would
      // be stored as 0.
      q[0] = p.b, q[1] = p.g, q[2] = p.r, q[3] = p.a;
    }
  }
  return GpuBuffer(held);
}

// The generator comes by reference, so each call continues its sequence and successive frames
// differ. Brace initialisation runs left to right, which fixes the draw that each channel gets.
GpuBuffer RandomBuffer(int width, int height, std::mt19937& random) {
  return MakeBuffer(width, height, [&](int, int) {
    return Bgra{static_cast<int>(random() & 255),
                static_cast<int>(random() & 255),
                static_cast<int>(random() & 255), 255};
  });
}

// A mask buffer in the library's layout: red and alpha hold fn(x, y).
template <class Fn>
GpuBuffer MakeMask(int width, int height, Fn fn) {
  return MakeBuffer(width, height, [&](int x, int y) {
    const int m = fn(x, y);
    return Bgra{0, 0, m, m};
  });
}

Bgra PixelAt(const GpuBuffer& buffer, int x, int y) {
  const GpuBufferReadView view = buffer.GetReadView();
  const std::uint8_t* p = view.data() + y * view.bytes_per_row() + 4 * x;
  return {p[0], p[1], p[2], p[3]};
}

// Pixels are gathered row by row, so (x, y) stands at y * width + x: in a picture 31 wide, (2, 1)
// is entry 33.
std::vector<Bgra> AllPixels(const GpuBuffer& buffer) {
  std::vector<Bgra> pixels;
  for (int y = 0; y < buffer.height(); ++y) {
    for (int x = 0; x < buffer.width(); ++x) {
      pixels.push_back(PixelAt(buffer, x, y));
    }
  }
  return pixels;
}

GpuBuffer OutputAt(GraphRunner& runner, std::size_t index) {
  const std::vector<Packet> out = runner.Packets("out");
  EXPECT_GT(out.size(), index);
  // Without this return a missing output would be indexed past the end; the caller gets an empty
  // buffer after the failure is recorded.
  if (out.size() <= index) return GpuBuffer();
  return out[index].Get<GpuBuffer>();
}

absl::Status Send(GraphRunner& runner, const std::string& stream,
                  const GpuBuffer& buffer, std::int64_t timestamp) {
  return runner.graph().AddPacketToInputStream(
      stream, MakePacket<GpuBuffer>(buffer).At(Timestamp(timestamp)));
}

// Empty options leave out the whole options block, so the node runs on its defaults.
std::string BlurGraph(const std::string& options) {
  return absl::StrCat(
      "input_stream: \"frame\"\n"
      "node { calculator: \"BoxBlurCalculator\" input_stream: "
      "\"IMAGE_GPU:frame\" output_stream: \"IMAGE_GPU:out\" ",
      options.empty() ? ""
                      : absl::StrCat("options { [kit.BoxBlurCalculatorOptions."
                                     "ext] { ",
                                     options, " } } "),
      "}");
}

TEST(BoxBlurCalculatorTest, EachFrameGivesItsBlurAtItsTimestamp) {
  struct Case {
    const char* options;
    int width;
    int height;
    BoxBlurOptions expected;
  } cases[] = {
      {"radius: 3 passes: 2", 31, 17, {3, 2}},
      // The derived radius: round(100 / 48) = 2, with the default 3 passes.
      {"", 100, 40, {2, 3}},
  };
  // A fixed seed gives the same pictures in each run, so a mismatch can be repeated.
  std::mt19937 random(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    GraphRunner runner;
    ASSERT_TRUE(runner.Initialize(BlurGraph(c.options), {"out"}).ok());
    ASSERT_TRUE(runner.Start().ok());
    std::vector<GpuBuffer> frames;
    for (int t = 0; t < 3; ++t) {
      frames.push_back(RandomBuffer(c.width, c.height, random));
      ASSERT_TRUE(Send(runner, "frame", frames.back(), 10 + t).ok());
    }
    ASSERT_TRUE(runner.Finish().ok());
    EXPECT_THAT(runner.Timestamps("out"), ::testing::ElementsAre(10, 11, 12));
    for (int t = 0; t < 3; ++t) {
      const GpuBuffer expected = MakeBuffer(c.width, c.height, [](int, int) {
        return Bgra{0, 0, 0, 0};
      });
      {
        // The inner block ends both views before AllPixels opens new ones on the same buffers.
        const GpuBufferReadView in = frames[t].GetReadView();
        const GpuBufferWriteView out = expected.GetWriteView();
        ASSERT_TRUE(
            BoxBlurBgraReference(ViewOf(in), c.expected, ViewOf(out)).ok());
      }
      // The comparison has no tolerance: the calculator has to agree with the reference in each
      // channel of each pixel.
      EXPECT_EQ(AllPixels(OutputAt(runner, t)), AllPixels(expected));
    }
  }
  // 768 / 48 = 16, while the smaller side would give 576 / 48 = 12. For 10 / 48 the rounded value
  // would be 0, and the radius is held at 1.
  EXPECT_EQ(BoxBlurCalculator::DefaultRadius(768, 576), 16);
  EXPECT_EQ(BoxBlurCalculator::DefaultRadius(10, 10), 1);
}

TEST(BoxBlurCalculatorTest, RefusesBadSettingsAndFrames) {
  // Two cases break radius and two break passes, yet all four look for the same words, as one
  // message covers both settings.
  for (const char* options :
       {"radius: -1", "radius: 1025", "passes: 0", "passes: 9"}) {
    GraphRunner runner;
    const absl::Status status = runner.Initialize(BlurGraph(options), {"out"});
    EXPECT_THAT(status.message(), HasSubstr("BoxBlurCalculator: radius"))
        << options;
  }
  GraphRunner runner;
  ASSERT_TRUE(runner.Initialize(BlurGraph(""), {"out"}).ok());
  ASSERT_TRUE(runner.Start().ok());
  CVPixelBufferRef raw = nullptr;
  // A one-channel buffer cannot be refused by the configuration, whose text says nothing of pixel
  // formats, so the refusal comes with the frame and is read from Finish.
  ASSERT_EQ(CVPixelBufferCreate(4, 4, kCVPixelFormatType_OneComponent8, nullptr,
                                &raw),
            kCVReturnSuccess);
  (void)Send(runner, "frame", GpuBuffer(PixelBufferRef::Adopting(raw)), 1);
  EXPECT_THAT(runner.Finish().message(), HasSubstr("must be a 32-bit BGRA"));
}

constexpr char kStreamBlendGraph[] = R"(
input_stream: "frame" input_stream: "mask" input_stream: "background"
node {
  calculator: "MaskedBlendCalculator"
  input_stream: "IMAGE_GPU:frame"
  input_stream: "MASK_GPU:mask"
  input_stream: "BACKGROUND_GPU:background"
  output_stream: "IMAGE_GPU:out"
  options { [kit.MaskedBlendCalculatorOptions.ext] { %s } }
})";

std::string StreamBlendGraph(const std::string& options) {
  std::string text = kStreamBlendGraph;
  // The length 2 covers just the marker %s, which is replaced as text and not through printf. The
  // marker has to be present: with npos, replace throws out_of_range.
  text.replace(text.find("%s"), 2, options);
  return text;
}

TEST(MaskedBlendCalculatorTest, BlendsByTheSoftMask) {
  struct Case {
    const char* options;
    bool invert;
    bool alpha;
  } cases[] = {{"", false, false},
               {"invert_mask: true", true, false},
               {"mask_channel: ALPHA", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    GraphRunner runner;
    ASSERT_TRUE(runner.Initialize(StreamBlendGraph(c.options), {"out"}).ok());
    ASSERT_TRUE(runner.Start().ok());
    // Mask values 0, 64, 128, 255 across the row; red and alpha differ, so
    // the output shows which one was read.
    const int values[] = {0, 64, 128, 255};
    // The frame's alpha of 40 differs from the background's 255, so the output also shows whose
    // alpha is kept.
    const GpuBuffer frame = MakeBuffer(4, 1, [](int, int) {
      return Bgra{10, 20, 30, 40};
    });
    const GpuBuffer background = MakeBuffer(4, 1, [](int, int) {
      return Bgra{200, 100, 0, 255};
    });
    const GpuBuffer mask = MakeBuffer(4, 1, [&](int x, int) {
      return Bgra{0, 0, values[x], 255 - values[x]};
    });
    ASSERT_TRUE(Send(runner, "frame", frame, 7).ok());
    ASSERT_TRUE(Send(runner, "mask", mask, 7).ok());
    ASSERT_TRUE(Send(runner, "background", background, 7).ok());
    ASSERT_TRUE(runner.Finish().ok());
    ASSERT_EQ(runner.Timestamps("out"), std::vector<std::int64_t>{7});
    const GpuBuffer out = OutputAt(runner, 0);
    for (int x = 0; x < 4; ++x) {
      // Inverting red and reading alpha both arrive at 255 - values[x], so 64 counts as 191 in the
      // second and third cases.
      int m = c.alpha ? 255 - values[x] : values[x];
      if (c.invert) m = 255 - m;
      // Adding 127 before dividing by 255 rounds to the nearest integer. For x = 1 in the first
      // case m is 64: blue is (640 + 38200 + 127) / 255 = 152, green (1280 + 19100 + 127) / 255 =
      // 80, red (1920 + 127) / 255 = 8. The background's red is 0, so its term is left out.
      const Bgra expected{(10 * m + 200 * (255 - m) + 127) / 255,
                          (20 * m + 100 * (255 - m) + 127) / 255,
                          (30 * m + 127) / 255, 40};
      EXPECT_EQ(PixelAt(out, x, 0), expected) << "x " << x;
    }
  }
}

TEST(MaskedBlendCalculatorTest, PassesTheFrameOnWithoutMaskOrBackground) {
  GraphRunner runner;
  ASSERT_TRUE(runner.Initialize(StreamBlendGraph(""), {"out"}).ok());
  ASSERT_TRUE(runner.Start().ok());
  const GpuBuffer frame = MakeBuffer(3, 2, [](int x, int y) {
    return Bgra{x, y, 9, 255};
  });
  // Blending by a mask of 0 would show nothing but background, so an unchanged frame at 2 proves
  // that a missing background skips the blend. At 1 the mask and the background are both missing.
  const GpuBuffer mask = MakeMask(3, 2, [](int, int) { return 0; });
  ASSERT_TRUE(Send(runner, "frame", frame, 1).ok());
  ASSERT_TRUE(Send(runner, "frame", frame, 2).ok());
  ASSERT_TRUE(Send(runner, "mask", mask, 2).ok());
  ASSERT_TRUE(runner.Finish().ok());
  EXPECT_THAT(runner.Timestamps("out"), ::testing::ElementsAre(1, 2));
  EXPECT_EQ(AllPixels(OutputAt(runner, 0)), AllPixels(frame));
  EXPECT_EQ(AllPixels(OutputAt(runner, 1)), AllPixels(frame));
}

TEST(MaskedBlendCalculatorTest, RefusesMismatchedInputs) {
  struct Case {
    const char* name;
    GpuBuffer mask;
    GpuBuffer background;
    const char* message;
  } cases[] = {
      {"small mask", MakeMask(2, 2, [](int, int) { return 9; }),
       MakeMask(3, 2, [](int, int) { return 9; }),
       "the mask is 2x2 but the frame is 3x2"},
      {"small background", MakeMask(3, 2, [](int, int) { return 9; }),
       MakeMask(3, 1, [](int, int) { return 9; }),
       "the background is 3x1 but the frame is 3x2"},
  };
  // The frame is 3x2, and each case has just one input of another size, so the message must name
  // the right one.
  for (const Case& c : cases) {
    GraphRunner runner;
    ASSERT_TRUE(runner.Initialize(StreamBlendGraph(""), {"out"}).ok());
    ASSERT_TRUE(runner.Start().ok());
    (void)Send(runner, "frame", MakeMask(3, 2, [](int, int) { return 1; }), 1);
    (void)Send(runner, "mask", c.mask, 1);
    (void)Send(runner, "background", c.background, 1);
    EXPECT_THAT(runner.Finish().message(), HasSubstr(c.message)) << c.name;
  }
  // The first graph has no background at all, the second has both the stream and the side packet.
  // Either breaks the rule of exactly one, which Initialize checks.
  for (const char* text :
       {"input_stream: \"f\" input_stream: \"m\" node { calculator: "
        "\"MaskedBlendCalculator\" input_stream: \"IMAGE_GPU:f\" "
        "input_stream: \"MASK_GPU:m\" output_stream: \"IMAGE_GPU:o\" }",
        "input_stream: \"f\" input_stream: \"m\" input_stream: \"b\" "
        "input_side_packet: \"p\" node { calculator: \"MaskedBlendCalculator\" "
        "input_stream: \"IMAGE_GPU:f\" input_stream: \"MASK_GPU:m\" "
        "input_stream: \"BACKGROUND_GPU:b\" input_side_packet: "
        "\"BACKGROUND:p\" output_stream: \"IMAGE_GPU:o\" }"}) {
    GraphRunner runner;
    EXPECT_THAT(runner.Initialize(text, {}).message(),
                HasSubstr("exactly one background"));
  }
}

// A picture file's bytes: a 40x10 picture whose left half is red and right
// half blue, with a green column at the very left.
std::string PictureBytes(const char* extension) {
  // OpenCV takes rows before columns and colours as blue, green, red, so this is 40 wide, 10 high
  // and red.
  cv::Mat picture(10, 40, CV_8UC3, cv::Scalar(0, 0, 255));
  picture.colRange(20, 40).setTo(cv::Scalar(255, 0, 0));
  // Green marks the outer edge: finding it in the output would mean that the picture was squeezed
  // into the frame rather than cropped.
  picture.col(0).setTo(cv::Scalar(0, 255, 0));
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(cv::imencode(extension, picture, bytes));
  return std::string(bytes.begin(), bytes.end());
}

// Side packets carry the picture through: the path feeds the file reader, its bytes feed the
// decoder, and the image becomes the blend's background. No background stream is connected, as the
// blend takes exactly one source.
constexpr char kPictureGraph[] = R"(
input_stream: "frame" input_stream: "mask"
node {
  calculator: "ConstantSidePacketCalculator"
  output_side_packet: "PACKET:path"
  options { [kit.ConstantSidePacketCalculatorOptions.ext] {
    packet { string_value: "%s" } } }
}
node {
  calculator: "LocalFileContentsCalculator"
  input_side_packet: "FILE_PATH:path"
  output_side_packet: "CONTENTS:bytes"
}
node {
  calculator: "DecodeImageCalculator"
  input_side_packet: "CONTENTS:bytes"
  output_side_packet: "IMAGE:picture"
}
node {
  calculator: "MaskedBlendCalculator"
  input_stream: "IMAGE_GPU:frame"
  input_stream: "MASK_GPU:mask"
  input_side_packet: "BACKGROUND:picture"
  output_stream: "IMAGE_GPU:out"
})";

std::string PictureGraph(const std::string& path) {
  std::string text = kPictureGraph;
  // The path lands inside quotes in the text config without escaping, so it must hold no quote or
  // backslash.
  text.replace(text.find("%s"), 2, path);
  return text;
}

TEST(MaskedBlendCalculatorTest, PictureFromAFileCoversTheFrame) {
  TempDir dir;
  const std::string path = dir.WriteFile("picture.png", PictureBytes(".png"));
  GraphRunner runner;
  ASSERT_TRUE(runner.Initialize(PictureGraph(path), {"out"}).ok());
  ASSERT_TRUE(runner.Start().ok());
  // A square frame sees the picture's centre square (columns 15..24): red on
  // its left half, blue on its right, and none of the green edge column.
  // The person (mask 255) keeps the frame in the bottom row.
  const GpuBuffer frame = MakeBuffer(10, 10, [](int, int) {
    return Bgra{1, 2, 3, 255};
  });
  const GpuBuffer mask =
      MakeMask(10, 10, [](int, int y) { return y == 9 ? 255 : 0; });
  // The picture is a side packet, so the one copy has to serve both timestamps.
  for (int t = 0; t < 2; ++t) {
    ASSERT_TRUE(Send(runner, "frame", frame, t).ok());
    ASSERT_TRUE(Send(runner, "mask", mask, t).ok());
  }
  ASSERT_TRUE(runner.Finish().ok());
  ASSERT_EQ(runner.Packets("out").size(), 2u);
  for (int t = 0; t < 2; ++t) {
    const GpuBuffer out = OutputAt(runner, t);
    EXPECT_EQ(PixelAt(out, 0, 0), (Bgra{0, 0, 255, 255}));
    // The picture's height of 10 fits the frame at scale 1, which leaves 30 columns to crop, 15 on
    // each side. Output x = 3 is therefore column 18, which is red, and x = 6 below is column 21,
    // which is blue.
    EXPECT_EQ(PixelAt(out, 3, 4), (Bgra{0, 0, 255, 255}));
    EXPECT_EQ(PixelAt(out, 6, 4), (Bgra{255, 0, 0, 255}));
    EXPECT_EQ(PixelAt(out, 9, 0), (Bgra{255, 0, 0, 255}));
    EXPECT_EQ(PixelAt(out, 4, 9), (Bgra{1, 2, 3, 255}));
  }
}

TEST(DecodeImageCalculatorTest, DecodesPicturesAndRefusesOtherBytes) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;  // empty when the picture decodes
  } cases[] = {
      {"png", PictureBytes(".png"), ""},
      {"bmp", PictureBytes(".bmp"), ""},
      {"empty", "", "the picture's contents are empty"},
      {"text", "not a picture at all", "are not a picture"},
      {"truncated png", PictureBytes(".png").substr(0, 40),
       "are not a picture"},
  };
  // Forty bytes of a PNG reach past its 8-byte signature and 25-byte header chunk, so the
  // truncated case starts like a real picture and fails for lack of pixel data.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The files all end in .bin, so the format has to be told from the bytes and not from the
    // name.
    const std::string path =
        dir.WriteFile(std::string(c.name) + ".bin", c.bytes);
    GraphRunner runner;
    // Initialize and Start succeed even for bytes that are no picture; the decoding fault is read
    // from Finish.
    ASSERT_TRUE(runner.Initialize(PictureGraph(path), {"out"}).ok());
    ASSERT_TRUE(runner.Start().ok());
    (void)Send(runner, "frame",
               MakeBuffer(10, 10,
                          [](int, int) {
                            return Bgra{1, 2, 3, 255};
                          }),
               0);
    (void)Send(runner, "mask", MakeMask(10, 10, [](int, int) { return 0; }), 0);
    const absl::Status status = runner.Finish();
    if (*c.message == '\0') {
      EXPECT_TRUE(status.ok()) << status;
      EXPECT_EQ(runner.Packets("out").size(), 1u);
    } else {
      EXPECT_THAT(status.message(), HasSubstr(c.message));
    }
  }
}

}  // namespace
}  // namespace kit::testing
