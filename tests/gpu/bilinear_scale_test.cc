// The bilinear scaler: hand-computed rows, identity and constant images, and
// every implementation against the reference on odd sizes with padded rows.
#include "kit/gpu/kernels/bilinear_scale.h"

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/gpu/test_images.h"

namespace kit {
namespace {

// A threshold of one pixel per thread makes even tiny images eligible for splitting into bands,
// which the usual threshold would leave whole. The static pointer keeps one context alive for all
// the tests, so the returned reference stays valid.
GpuContext& BandingContext() {
  static std::shared_ptr<GpuContext> context = [] {
    GpuContext::Options options;
    options.max_threads = 4;
    options.pixels_per_thread = 1;
    return *GpuContext::Create(options);
  }();
  return *context;
}

// Runs every implementation and returns their outputs, reference first.
std::vector<TestImage> ScaleAllWays(const TestImage& source, int width,
                                    int height, int padding) {
  // Index 0 is the reference, then comes one output per kernel path, and the banded run is last.
  // Each view is taken from back() after its image is added, because a growing vector may move the
  // images already in it. The checks use EXPECT, since gtest's ASSERT macros need a function that
  // returns void.
  std::vector<TestImage> outputs;
  outputs.emplace_back(width, height, 4, padding);
  EXPECT_TRUE(
      ScaleBgraBilinearReference(source.const_bgra(), outputs.back().bgra())
          .ok());
  for (KernelPath path : KernelPathsUnderTest()) {
    outputs.emplace_back(width, height, 4, padding);
    EXPECT_TRUE(
        ScaleBgraBilinear(source.const_bgra(), outputs.back().bgra(), path)
            .ok());
  }
  outputs.emplace_back(width, height, 4, padding);
  EXPECT_TRUE(ScaleBgraBilinear(BandingContext(), source.const_bgra(),
                                outputs.back().bgra())
                  .ok());
  return outputs;
}

// A source whose four channels all hold `values` (row-major).
TestImage GreySource(int width, int height, const std::vector<int>& values) {
  // `values` must hold at least width * height entries, as the index below is not checked. The
  // last argument pads the rows, so a scaler that ignores the source stride reads wrong pixels.
  TestImage source(width, height, 4, 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 4; ++c) {
        source.pixel(x, y)[c] =
            static_cast<std::uint8_t>(values[y * width + x]);
      }
    }
  }
  return source;
}

// Adds nothing to its base but a suite name of its own, which the instantiation and the TEST_P
// bodies share.
class BilinearScaleOnEachPathTest : public KernelPathTest {};
INSTANTIATE_KERNEL_PATHS(BilinearScaleOnEachPathTest);

// An output centre i maps to (i + 0.5) * source / output - 0.5, then clamps to the source; for 2
// to 4, output 1 gives 1.5 * 0.5 - 0.5 = 0.25. The results must match exactly, so rounding is part
// of what is tested: 255 * 32 / 128 = 63.75 becomes 64.
TEST_P(BilinearScaleOnEachPathTest, HandComputedRowsAndColumns) {
  struct Case {
    const char* name;
    int source_width;
    int source_height;
    std::vector<int> source;
    int width;
    int height;
    // Row-major, one number per pixel. In the 2x2 to 4x4 case, entry (1,1) is (9 * 0 + 3 * 128 + 3
    // * 128 + 255) / 16 = 63.9, which rounds to 64.
    std::vector<int> expected;
  } cases[] = {
      // Centres of 4 outputs over 2 sources sit at -0.25, 0.25, 0.75, 1.25:
      // clamped, a quarter, three quarters (255*96/128 = 191.25), clamped.
      {"2 to 4 wide", 2, 1, {0, 255}, 4, 1, {0, 64, 191, 255}},
      {"2 to 4 high", 1, 2, {0, 255}, 1, 4, {0, 64, 191, 255}},
      // Eight outputs (one full vector step): centres at -0.375, -0.125
      // (clamped), then 1/8, 3/8, 5/8, 7/8 of the way (255 times those is
      // 31.9, 95.6, 159.4, 223.1; t = 16, 48, 80, 112), then clamped.
      {"2 to 8 wide", 2, 1, {0, 255}, 8, 1, {0, 0, 32, 96, 159, 223, 255, 255}},
      // Centres at 0.5 and 2.5: the means of 0, 100 (50) and of 200, 255
      // (227.5, a half rounded up).
      {"4 to 2 wide", 4, 1, {0, 100, 200, 255}, 2, 1, {50, 228}},
      // The one centre sits on source pixel 1.
      {"3 to 1 wide picks the middle", 3, 1, {10, 100, 30}, 1, 1, {100}},
      {"1 to 3", 1, 1, {77}, 3, 2, {77, 77, 77, 77, 77, 77}},
      // 2x2 to 4x4: corners clamp to the source corners, the middle four
      // blend all sources with weights 3/4 and 1/4.
      {"2x2 to 4x4",
       2,
       2,
       {0, 128, 128, 255},
       4,
       4,
       {0, 32, 96, 128, 32, 64, 128, 160, 96, 128, 191, 223, 128, 160, 223,
        255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestImage source =
        GreySource(c.source_width, c.source_height, c.source);
    for (const TestImage& out : ScaleAllWays(source, c.width, c.height, 8)) {
      std::vector<int> got;
      for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
          const std::uint8_t* p =
              out.bytes.data() + y * out.bytes_per_row + 4 * x;
          // The source's channels are equal, so unequal ones here mean that a channel was weighted
          // differently. Once they agree, the first byte can stand for the pixel.
          EXPECT_TRUE(p[0] == p[1] && p[1] == p[2] && p[2] == p[3]);
          got.push_back(p[0]);
        }
      }
      EXPECT_EQ(got, c.expected);
      EXPECT_TRUE(out.PaddingIntact());
    }
  }
}

TEST_P(BilinearScaleOnEachPathTest, SameSizeCopiesAndConstantStaysConstant) {
  std::mt19937 random(5);
  TestImage source(37, 23, 4, 12);
  source.FillRandom(random);
  // At equal sizes each centre falls exactly on its source pixel, so nothing is blended. The
  // source rows are padded and the output rows are not, so one copy of the whole block would
  // misplace the rows.
  for (const TestImage& out : ScaleAllWays(source, 37, 23, 0)) {
    EXPECT_TRUE(SamePixels(out, source));
  }
  struct Size {
    // One size grows both ways, one shrinks both ways, and the last keeps the width and changes
    // only the height.
    int source_width, source_height, width, height;
  } sizes[] = {{256, 256, 640, 480}, {256, 144, 97, 31}, {5, 3, 5, 300}};
  for (const Size& s : sizes) {
    TestImage constant(s.source_width, s.source_height, 4, 0);
    for (int y = 0; y < s.source_height; ++y) {
      for (int x = 0; x < s.source_width; ++x) {
        std::uint8_t* p = constant.pixel(x, y);
        // Four different values show swapped channels, and 0 and 255 are the ends of the byte
        // range. Blending equal values must give the value back, which fails if the weights do not
        // sum to one or a sum overflows.
        p[0] = 0;
        p[1] = 255;
        p[2] = 131;
        p[3] = 7;
      }
    }
    for (const TestImage& out : ScaleAllWays(constant, s.width, s.height, 4)) {
      // Collected into one flag, so a wrong image reports a single failure instead of one per
      // pixel.
      bool all_constant = true;
      for (int y = 0; y < s.height; ++y) {
        for (int x = 0; x < s.width; ++x) {
          const std::uint8_t* p =
              out.bytes.data() + y * out.bytes_per_row + 4 * x;
          all_constant &= p[0] == 0 && p[1] == 255 && p[2] == 131 && p[3] == 7;
        }
      }
      EXPECT_TRUE(all_constant) << s.width << "x" << s.height;
    }
  }
}

TEST_P(BilinearScaleOnEachPathTest, FastMatchesReferenceOnOddSizes) {
  struct Size {
    // Includes single rows and columns, an exact 8 to 1 reduction, and 3x300 to 301x2, which grows
    // one way while it shrinks the other.
    int source_width, source_height, width, height, padding;
  } sizes[] = {
      {7, 5, 33, 29, 4},       {97, 61, 13, 7, 0},  {300, 2, 17, 40, 20},
      {1, 1, 9, 9, 0},         {1, 17, 23, 1, 8},   {256, 256, 641, 479, 60},
      {256, 144, 480, 640, 4}, {3, 300, 301, 2, 0}, {64, 64, 8, 8, 0},
  };
  std::mt19937 random(6);
  for (const Size& s : sizes) {
    SCOPED_TRACE(std::to_string(s.source_width) + "x" +
                 std::to_string(s.source_height) + " to " +
                 std::to_string(s.width) + "x" + std::to_string(s.height));
    // The extra 4 keeps the source rows padded even where the output has no padding, and makes the
    // two paddings differ in each case.
    TestImage source(s.source_width, s.source_height, 4, s.padding + 4);
    source.FillRandom(random);
    const std::vector<TestImage> outputs =
        ScaleAllWays(source, s.width, s.height, s.padding);
    // Starts at 1, because output 0 is the reference itself. The index in a failure message
    // follows the order in which ScaleAllWays adds its outputs.
    for (std::size_t i = 1; i < outputs.size(); ++i) {
      EXPECT_TRUE(SamePixels(outputs[i], outputs[0])) << "implementation " << i;
      EXPECT_TRUE(outputs[i].PaddingIntact()) << "implementation " << i;
    }
  }
}

TEST(BilinearScaleTest, RejectsBadViews) {
  TestImage source(4, 4, 4, 0);
  TestImage out(8, 8, 4, 0);
  // Byte 8 is pixel 2 of the first row. With the source's own stride of 16, this 2x2 view covers
  // pixels 2 and 3 of the source's rows 0 and 1, well inside the image being read.
  const BgraView overlapping{source.bytes.data() + 8, 2, 2, 16};
  // Each case breaks one rule and leaves the other view usable. Short rows are one byte under the
  // 4 * 4 = 16 that four pixels need.
  struct Case {
    const char* name;
    ConstBgraView source;
    BgraView out;
  } cases[] = {
      {"null source", {nullptr, 4, 4, 16}, out.bgra()},
      {"null output", source.const_bgra(), {nullptr, 8, 8, 32}},
      {"empty output", source.const_bgra(), {out.bytes.data(), 0, 8, 32}},
      {"negative height", {source.bytes.data(), 4, -1, 16}, out.bgra()},
      {"short rows", {source.bytes.data(), 4, 4, 15}, out.bgra()},
      {"output inside the source", source.const_bgra(), overlapping},
  };
  // The same table goes through all three entry points, so their argument checks must agree on the
  // error code too.
  for (const Case& c : cases) {
    EXPECT_EQ(ScaleBgraBilinear(c.source, c.out).code(),
              absl::StatusCode::kInvalidArgument)
        << c.name;
    EXPECT_EQ(ScaleBgraBilinearReference(c.source, c.out).code(),
              absl::StatusCode::kInvalidArgument)
        << c.name;
    EXPECT_EQ(ScaleBgraBilinear(BandingContext(), c.source, c.out).code(),
              absl::StatusCode::kInvalidArgument)
        << c.name;
  }
}

}  // namespace
}  // namespace kit
