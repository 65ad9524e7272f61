// The image-to-tensor kernel: hand-computed samples (channel order, colour
// range, the bilinear ramp and the border of an upscaled frame, letterboxing),
// and every kernel path against the reference over odd sizes, padded rows,
// both border rules and several ranges.
#include "kit/gpu/kernels/image_to_tensor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "tests/gpu/test_images.h"

namespace kit {
namespace {

// A tensor's floats with a guard region after them that no kernel may touch.
struct TestTensor {
  // 64 floats are 16 pixels' worth. They follow directly after the last pixel, so the guard
  // reveals writes past the end of the tensor but not writes before its start.
  static constexpr int kGuard = 64;
  // Lies outside every output range used here, the widest being -128 to 255, so a converted value
  // cannot pass for it. As a whole number below 2^24 it is exact in a float, which makes the ==
  // comparisons valid.
  static constexpr float kSentinel = -12345.0f;

  // Fills the pixels as well as the guard with the sentinel, so a pixel that a kernel skips is
  // still recognisable afterwards. The cast comes first so that the whole product is computed in
  // std::size_t.
  TestTensor(int width, int height)
      : width(width),
        height(height),
        floats(static_cast<std::size_t>(width) * height * 4 + kGuard,
               kSentinel) {}

  // The view carries no row stride: rows are packed, four floats per pixel. It points into
  // `floats`, so it must not outlive this tensor, and its size leaves the guard out.
  TensorPixelsView view() { return {floats.data(), width, height}; }
  // c is 0 for red, 1 for green, 2 for blue and 3 for the float that must stay 0. In a 3x3 tensor,
  // (1, 2) with c = 1 is float (2 * 3 + 1) * 4 + 1 = 29.
  float at(int x, int y, int c) const {
    return floats[(static_cast<std::size_t>(y) * width + x) * 4 + c];
  }
  bool GuardIntact() const {
    return std::all_of(floats.end() - kGuard, floats.end(),
                       [](float f) { return f == kSentinel; });
  }

  int width;
  int height;
  std::vector<float> floats;
};

// A frame whose pixels are all (blue, green, red, alpha).
TestImage UniformFrame(int width, int height, int b, int g, int r, int a) {
  // The 12 asks for padding after each row, so a kernel that steps by width * 4 instead of the row
  // stride reads the wrong pixels from the second row on.
  TestImage frame(width, height, 4, 12);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = frame.pixel(x, y);
      p[0] = static_cast<std::uint8_t>(b);
      p[1] = static_cast<std::uint8_t>(g);
      p[2] = static_cast<std::uint8_t>(r);
      p[3] = static_cast<std::uint8_t>(a);
    }
  }
  return frame;
}

// Runs the reference and every kernel path; the reference comes first.
std::vector<TestTensor> ConvertAllWays(const TestImage& frame, int width,
                                       int height,
                                       const ImageToTensorOptions& options) {
  // Callers rely on this order: element 0 is the reference and element i is the i-th kernel path.
  std::vector<TestTensor> tensors;
  tensors.emplace_back(width, height);
  // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function
  // returning void. After a failure the helper carries on and returns the tensor as it is.
  EXPECT_TRUE(
      ImageToTensorReference(frame.const_bgra(), options, tensors.back().view())
          .ok());
  // Each path gets a fresh tensor full of sentinels, so output left by one path cannot hide a
  // pixel that the next one fails to write.
  for (KernelPath path : KernelPathsUnderTest()) {
    tensors.emplace_back(width, height);
    EXPECT_TRUE(
        ImageToTensor(frame.const_bgra(), options, tensors.back().view(), path)
            .ok());
  }
  return tensors;
}

// The allowed error grows with the larger end of the range: [-1, 1] allows the tolerance itself,
// while 255 to -128 allows 255 times as much. The absolute values matter because min may be
// negative or greater than max.
double Bound(const ImageToTensorOptions& options) {
  return kImageToTensorTolerance *
         std::max(std::fabs(options.min), std::fabs(options.max));
}

class ImageToTensorOnEachPathTest : public KernelPathTest {};
INSTANTIATE_KERNEL_PATHS(ImageToTensorOnEachPathTest);

TEST_P(ImageToTensorOnEachPathTest,
       ConstantFrameGivesConstantChannelsInRgbOrder) {
  // A channel value v maps to min + (max - min) * v / 255. With the reversed range 3 to -1, red
  // 200 becomes 3 - 4 * 200 / 255 = -0.137 and blue 0 becomes 3. An empty range such as [0.5, 0.5]
  // is valid and maps every colour to that one value.
  struct Case {
    ImageToTensorOptions options;
    float red, green, blue;
  } cases[] = {
      {{}, 200 / 255.0f, 100 / 255.0f, 0.0f},
      {{false, TensorBorder::kZero, -1.0f, 1.0f},
       -1 + 2 * 200 / 255.0f,
       -1 + 2 * 100 / 255.0f,
       -1.0f},
      {{false, TensorBorder::kReplicate, 3.0f, -1.0f},
       3 - 4 * 200 / 255.0f,
       3 - 4 * 100 / 255.0f,
       3.0f},
      {{false, TensorBorder::kZero, 0.5f, 0.5f}, 0.5f, 0.5f, 0.5f},
  };
  // Blue, green and red all differ, so swapped channels show up. The alpha of 99 must not reach
  // the tensor, whose fourth float is expected to be 0.
  const TestImage frame = UniformFrame(37, 23, 0, 100, 200, 99);
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat("[", c.options.min, ", ", c.options.max, "]"));
    // Downscaled, same size and upscaled; with kZero the upscaled edges
    // blend with the border, so only the replicating case is constant there.
    for (const auto& [width, height] :
         std::vector<std::pair<int, int>>{{7, 5}, {37, 23}, {100, 61}}) {
      for (const TestTensor& t :
           ConvertAllWays(frame, width, height, c.options)) {
        // At 100 columns from 37, column 0 is centred at 0.5 * 37 / 100 - 0.5 = -0.315 and blends
        // with the border, while column 1 sits at 0.055, inside the frame. Rows behave alike with
        // 61 from 23. A margin of 2 therefore skips the blended edge with one pixel to spare.
        const int margin =
            c.options.border == TensorBorder::kZero && width > 37 ? 2 : 0;
        for (int y = margin; y < height - margin; ++y) {
          for (int x = margin; x < width - margin; ++x) {
            ASSERT_NEAR(t.at(x, y, 0), c.red, Bound(c.options));
            ASSERT_NEAR(t.at(x, y, 1), c.green, Bound(c.options));
            ASSERT_NEAR(t.at(x, y, 2), c.blue, Bound(c.options));
            // Compared exactly, because the fourth float is not a mapped colour: it is 0 even for
            // ranges that do not contain 0, such as [0.5, 0.5].
            ASSERT_EQ(t.at(x, y, 3), 0.0f);
          }
        }
        EXPECT_TRUE(t.GuardIntact());
      }
    }
  }
}

// Each case gives the frame's red values (blue and green are 0) and the
// expected samples v of the red channel, before the colour mapping.
TEST_P(ImageToTensorOnEachPathTest, HandComputedSamples) {
  // Output x is centred at (x + 0.5) * frame_width / width - 0.5 in frame pixels, and likewise for
  // y. For 2 pixels into 4, x = 0 lands at -0.25 and gives 3/4 * 100 + 1/4 * 0 = 75 with the zero
  // border; x = 1 lands at 0.25 and gives 3/4 * 100 + 1/4 * 200 = 125.
  struct Case {
    const char* name;
    int frame_width, frame_height;
    std::vector<int> frame_red;
    int width, height;
    ImageToTensorOptions options;
    // One value per output pixel, row by row from the top, on the 0 to 255 scale. The loop below
    // maps them to the case's range, so 75 stands for 75 / 255 = 0.294 under the default options.
    std::vector<double> expected;
  } cases[] = {
      // Centres of 4 outputs over 2 pixels sit at -0.25, 0.25, 0.75, 1.25:
      // the outer two blend a quarter of the border into the edge pixel.
      {"2x1 to 4x1, zero border",
       2,
       1,
       {100, 200},
       4,
       1,
       {},
       {75, 125, 175, 150}},
      {"2x1 to 4x1, replicated border",
       2,
       1,
       {100, 200},
       4,
       1,
       {false, TensorBorder::kReplicate},
       {100, 125, 175, 200}},
      {"1x2 to 1x4, zero border",
       1,
       2,
       {100, 200},
       1,
       4,
       {},
       {75, 125, 175, 150}},
      // Centres at 0.5 and 2.5: the means of neighbours.
      {"4x1 to 2x1", 4, 1, {0, 100, 200, 255}, 2, 1, {}, {50, 227.5}},
      // 2x2 into 3x3: centres at -1/6, 1/2, 7/6 on both axes.
      {"2x2 to 3x3, zero border",
       2,
       2,
       {0, 60, 120, 240},
       3,
       3,
       {},
       {0 * 25 / 36.0, (0 + 60) / 2.0 * 5 / 6, 60 * 25 / 36.0,
        (0 + 120) / 2.0 * 5 / 6, (0 + 60 + 120 + 240) / 4.0,
        (60 + 240) / 2.0 * 5 / 6, 120 * 25 / 36.0, (120 + 240) / 2.0 * 5 / 6,
        240 * 25 / 36.0}},
      // Kept aspect ratio: the 2x1 frame fills the 4 columns of a 4x4
      // tensor and rows at -0.75, -0.25, 0.25, 0.75; the frame's one row
      // is weighted 1/4, 3/4, 3/4, 1/4 against the zero border.
      {"2x1 letterboxed into 4x4",
       2,
       1,
       {100, 200},
       4,
       4,
       {true, TensorBorder::kZero},
       {18.75, 31.25, 43.75, 37.5, 56.25, 93.75, 131.25, 112.5, 56.25, 93.75,
        131.25, 112.5, 18.75, 31.25, 43.75, 37.5}},
      {"2x1 letterboxed, replicated border",
       2,
       1,
       {100, 200},
       4,
       4,
       {true, TensorBorder::kReplicate},
       {100, 125, 175, 200, 100, 125, 175, 200, 100, 125, 175, 200, 100, 125,
        175, 200}},
      // A 1x1 frame into 3x1 with the ratio kept: only the middle column
      // is frame, the sides sit a whole pixel out (zero border).
      {"1x1 pillarboxed into 3x1", 1, 1, {90}, 3, 1, {true}, {0, 90, 0}},
      {"range [-1, 1]",
       2,
       1,
       {0, 255},
       2,
       1,
       {false, TensorBorder::kZero, -1.0f, 1.0f},
       {0, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestImage frame = UniformFrame(c.frame_width, c.frame_height, 0, 0, 0, 255);
    for (int y = 0; y < c.frame_height; ++y) {
      for (int x = 0; x < c.frame_width; ++x) {
        // Byte 2 of a BGRA pixel is red; blue and green keep the 0 from UniformFrame.
        frame.pixel(x, y)[2] =
            static_cast<std::uint8_t>(c.frame_red[y * c.frame_width + x]);
      }
    }
    // Widened to double so that the expected value adds next to no rounding error of its own to
    // the comparison.
    const double min = c.options.min, max = c.options.max;
    for (const TestTensor& t :
         ConvertAllWays(frame, c.width, c.height, c.options)) {
      for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
          const double want =
              min + (max - min) * c.expected[y * c.width + x] / 255;
          // A non-fatal check, so one run lists each wrong pixel with its position, which tells a
          // shifted ramp from a wrong border.
          EXPECT_NEAR(t.at(x, y, 0), want, Bound(c.options))
              << "at " << x << ", " << y;
          // Green and blue are 0 in the frame and in the zero border, so they must come out as min
          // whatever the blend weights are.
          EXPECT_NEAR(t.at(x, y, 1), min, Bound(c.options));
          EXPECT_NEAR(t.at(x, y, 2), min, Bound(c.options));
          EXPECT_EQ(t.at(x, y, 3), 0.0f);
        }
      }
    }
  }
}

TEST_P(ImageToTensorOnEachPathTest, EveryPathMatchesTheReference) {
  // Frames one pixel wide or high leave no second neighbour on that axis. Tensor widths such as
  // 257, 33, 13 and 9 are not multiples of 4 or 8, so a vector loop of such a step has pixels left
  // over. The list mixes enlarging and shrinking, sometimes one on each axis.
  struct Size {
    int frame_width, frame_height, padding, width, height;
  } sizes[] = {
      {1, 1, 0, 256, 256},      {1, 4096, 4, 256, 144},
      {4096, 1, 0, 9, 3},       {3, 4097, 60, 256, 256},
      {255, 257, 12, 256, 144}, {640, 480, 0, 256, 256},
      {480, 640, 64, 256, 144}, {1920, 1080, 0, 257, 143},
      {7, 5, 4, 33, 29},        {2, 2, 0, 1, 1},
      {5, 3, 0, 5, 300},        {97, 61, 20, 13, 7},
  };
  // Both borders are paired with both aspect ratio settings. The last range runs downwards and is
  // not symmetric about 0, so a kernel that assumes min < max would fail.
  const ImageToTensorOptions option_sets[] = {
      {false, TensorBorder::kZero, 0.0f, 1.0f},
      {false, TensorBorder::kReplicate, -1.0f, 1.0f},
      {true, TensorBorder::kZero, -1.0f, 1.0f},
      {true, TensorBorder::kReplicate, 255.0f, -128.0f},
  };
  // A fixed seed gives the same frames on each run, so a failure can be reproduced.
  std::mt19937 random(11);
  for (const Size& s : sizes) {
    TestImage frame(s.frame_width, s.frame_height, 4, s.padding);
    frame.FillRandom(random);
    for (const ImageToTensorOptions& options : option_sets) {
      SCOPED_TRACE(absl::StrCat(s.frame_width, "x", s.frame_height, " to ",
                                s.width, "x", s.height, " keep ",
                                options.keep_aspect_ratio, " border ",
                                static_cast<int>(options.border), " range [",
                                options.min, ", ", options.max, "]"));
      const std::vector<TestTensor> tensors =
          ConvertAllWays(frame, s.width, s.height, options);
      for (std::size_t i = 1; i < tensors.size(); ++i) {
        double worst = 0.0;
        // Compares the four floats of each pixel and stops short of the guard, which has its own
        // check. The sum on the left avoids subtracting from an unsigned size.
        for (std::size_t k = 0;
             k + TestTensor::kGuard < tensors[0].floats.size(); ++k) {
          worst = std::max(
              worst, std::fabs(static_cast<double>(tensors[i].floats[k] -
                                                   tensors[0].floats[k])));
        }
        // Only the largest difference is reported; a 256x256 tensor has 262144 floats, and one
        // message for each would bury the result. Path numbers start at 1 because element 0 is the
        // reference.
        EXPECT_LE(worst, Bound(options)) << "path " << i;
        EXPECT_TRUE(tensors[i].GuardIntact()) << "path " << i;
      }
      EXPECT_TRUE(tensors[0].GuardIntact());
    }
  }
}

// One converter kept across frames of changing geometry and options replans
// whenever any of them changes.
TEST_P(ImageToTensorOnEachPathTest,
       ConverterFollowsChangingGeometryAndOptions) {
  std::mt19937 random(12);
  TestImage small(64, 48, 4, 0), large(96, 128, 4, 8);
  small.FillRandom(random);
  large.FillRandom(random);
  const ImageToTensorOptions zero{},
      replicate{true, TensorBorder::kReplicate, -1.0f, 1.0f};
  // The second step repeats the first, so it runs with nothing changed. The next steps change the
  // frame, then the tensor height, then the options, and the last one returns to the first setup,
  // so a plan left over from any earlier step would give wrong pixels.
  struct Step {
    const TestImage* frame;
    int width, height;
    ImageToTensorOptions options;
  } steps[] = {
      {&small, 32, 32, zero},      {&small, 32, 32, zero},
      {&large, 32, 32, zero},      {&large, 32, 18, zero},
      {&large, 32, 18, replicate}, {&small, 32, 32, zero},
  };
  for (KernelPath path : KernelPathsUnderTest()) {
    // Lives outside the step loop so that its state carries over from one step to the next; a new
    // converter per step would test nothing beyond a single conversion.
    ImageToTensorConverter converter(path);
    for (const Step& step : steps) {
      TestTensor expected(step.width, step.height),
          got(step.width, step.height);
      ASSERT_TRUE(ImageToTensorReference(step.frame->const_bgra(), step.options,
                                         expected.view())
                      .ok());
      ASSERT_TRUE(
          converter.Convert(step.frame->const_bgra(), step.options, got.view())
              .ok());
      // Runs over the guard as well: both tensors hold the sentinel there, so a stray write by
      // either side shows up as a difference.
      for (std::size_t k = 0; k < got.floats.size(); ++k) {
        ASSERT_NEAR(got.floats[k], expected.floats[k], Bound(step.options));
      }
    }
  }
}

TEST(ImageToTensorTest, RejectsBadArguments) {
  TestImage frame(4, 4, 4, 0);
  TestTensor tensor(8, 8);
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // A tensor whose floats lie inside the frame's bytes.
  const TensorPixelsView inside{reinterpret_cast<float*>(frame.bytes.data()), 1,
                                1};
  // Each case spoils one argument. Short rows give 15 bytes where 4 pixels need 16. In the last
  // case both ends are finite, but max - min is 6e38, above the largest float of about 3.4e38.
  struct Case {
    const char* name;
    ConstBgraView frame;
    TensorPixelsView tensor;
    ImageToTensorOptions options;
  } cases[] = {
      {"null frame", {nullptr, 4, 4, 16}, tensor.view(), {}},
      {"empty frame", {frame.bytes.data(), 0, 4, 16}, tensor.view(), {}},
      {"short rows", {frame.bytes.data(), 4, 4, 15}, tensor.view(), {}},
      {"null tensor", frame.const_bgra(), {nullptr, 8, 8}, {}},
      {"empty tensor", frame.const_bgra(), {tensor.floats.data(), 8, 0}, {}},
      {"tensor inside the frame", frame.const_bgra(), inside, {}},
      {"infinite range",
       frame.const_bgra(),
       tensor.view(),
       {false, TensorBorder::kZero, 0.0f, kInf}},
      {"NaN range",
       frame.const_bgra(),
       tensor.view(),
       {false, TensorBorder::kZero, std::nanf(""), 1.0f}},
      {"range wider than a float",
       frame.const_bgra(),
       tensor.view(),
       {false, TensorBorder::kZero, -3e38f, 3e38f}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ImageToTensor(c.frame, c.options, c.tensor).code(),
              absl::StatusCode::kInvalidArgument)
        << c.name;
    EXPECT_EQ(ImageToTensorReference(c.frame, c.options, c.tensor).code(),
              absl::StatusCode::kInvalidArgument)
        << c.name;
    // A new converter for each case, so the rejection cannot depend on a plan made by an earlier
    // call.
    EXPECT_EQ(
        ImageToTensorConverter().Convert(c.frame, c.options, c.tensor).code(),
        absl::StatusCode::kInvalidArgument)
        << c.name;
  }
  // One check after the loop is enough because the cases share this tensor and nothing refills it:
  // a write by any rejected call would still be visible, in the guard too.
  EXPECT_TRUE(std::all_of(tensor.floats.begin(), tensor.floats.end(),
                          [](float f) { return f == TestTensor::kSentinel; }));
}

}  // namespace
}  // namespace kit
