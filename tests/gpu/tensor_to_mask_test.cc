// The tensor-to-mask kernel: the 8-bit value of each mask value, row order,
// every implementation against the reference (the small BGRA mask scaled by
// the bilinear scaler) on odd sizes with padded rows, upscaling and
// downscaling, constant regions, and the views it refuses.
#include "kit/gpu/kernels/tensor_to_mask.h"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/gpu/test_images.h"

namespace kit {
namespace {

// Written into padding floats: a kernel that reads them gives other values.
constexpr float kPaddingValue = 0.75f;

GpuContext& BandingContext() {
  static std::shared_ptr<GpuContext> context = [] {
    GpuContext::Options options;
    options.max_threads = 4;
    options.pixels_per_thread = 1;
    return *GpuContext::Create(options);
  }();
  return *context;
}

struct FloatPlane {
  FloatPlane(int width, int height, int padding_floats)
      : width(width),
        height(height),
        floats_per_row(width + padding_floats),
        values(static_cast<std::size_t>(floats_per_row) * height,
               kPaddingValue) {}

  float& at(int x, int y) { return values[y * floats_per_row + x]; }
  ConstFloatPlaneView view() const {
    return {values.data(), width, height, floats_per_row};
  }

  int width;
  int height;
  int floats_per_row;
  std::vector<float> values;
};

// Every implementation's output, reference first.
std::vector<TestImage> MaskAllWays(const FloatPlane& plane, MaskRows rows,
                                   int width, int height, int padding) {
  std::vector<TestImage> outputs;
  outputs.emplace_back(width, height, 4, padding);
  EXPECT_TRUE(
      TensorToMaskBgraReference(plane.view(), rows, outputs.back().bgra())
          .ok());
  for (KernelPath path : KernelPathsUnderTest()) {
    outputs.emplace_back(width, height, 4, padding);
    EXPECT_TRUE(
        TensorToMaskBgra(plane.view(), rows, outputs.back().bgra(), path).ok());
  }
  outputs.emplace_back(width, height, 4, padding);
  EXPECT_TRUE(TensorToMaskBgra(BandingContext(), plane.view(), rows,
                               outputs.back().bgra())
                  .ok());
  return outputs;
}

// True when every pixel is (0, 0, v, v) for some v.
bool IsMaskShaped(const TestImage& image) {
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t* p =
          image.bytes.data() + y * image.bytes_per_row + 4 * x;
      if (p[0] != 0 || p[1] != 0 || p[2] != p[3]) return false;
    }
  }
  return true;
}

int RedAt(const TestImage& image, int x, int y) {
  return image.bytes[y * image.bytes_per_row + 4 * x + 2];
}

class TensorToMaskOnEachPathTest : public KernelPathTest {};
INSTANTIATE_KERNEL_PATHS(TensorToMaskOnEachPathTest);

TEST_P(TensorToMaskOnEachPathTest, EightBitValueOfEachMaskValue) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    int expected;
  } cases[] =
      {
          {-1.0f, 0},      {-0.0f, 0},   {0.0f, 0},
          {0.5f, 128},  // 127.5: the tie goes to the even 128.
          {1.0f / 255, 1}, {0.2f, 51},   {0.998f, 254},  // 254.49
          {0.999f, 255},                                 // 254.745
          {1.0f, 255},     {1.5f, 255},  {37.0f, 255},
          {kInf, 255},     {-kInf, 0},   {std::nanf(""), 0},
          {-0.001f, 0},    {0.0019f, 0}, {0.0021f, 1},
      };
  constexpr int kCount = sizeof(cases) / sizeof(cases[0]);
  // Row 1 holds the values in reverse, so the flipped mask is row 1 first.
  FloatPlane plane(kCount, 2, 3);
  for (int x = 0; x < kCount; ++x) {
    plane.at(x, 0) = cases[x].value;
    plane.at(kCount - 1 - x, 1) = cases[x].value;
  }
  for (MaskRows rows : {MaskRows::kAsPlane, MaskRows::kFlipped}) {
    SCOPED_TRACE(rows == MaskRows::kFlipped ? "flipped" : "as plane");
    // Same size: each output pixel is its cell's value.
    for (const TestImage& out : MaskAllWays(plane, rows, kCount, 2, 8)) {
      EXPECT_TRUE(IsMaskShaped(out));
      EXPECT_TRUE(out.PaddingIntact());
      const int forward_row = rows == MaskRows::kFlipped ? 1 : 0;
      for (int x = 0; x < kCount; ++x) {
        EXPECT_EQ(RedAt(out, x, forward_row), cases[x].expected)
            << "value " << cases[x].value;
        EXPECT_EQ(RedAt(out, kCount - 1 - x, 1 - forward_row),
                  cases[x].expected)
            << "value " << cases[x].value;
      }
    }
  }
}

TEST_P(TensorToMaskOnEachPathTest, FastMatchesReferenceOnOddSizes) {
  struct Size {
    int width, height, padding_floats, out_width, out_height, out_padding;
  } sizes[] = {
      {256, 256, 0, 640, 480, 0},
      {256, 144, 0, 480, 640, 64},
      {256, 256, 5, 641, 479, 12},
      {7, 5, 3, 33, 29, 4},
      {97, 61, 0, 13, 7, 0},
      {300, 2, 1, 17, 40, 20},
      {1, 1, 0, 9, 9, 0},
      {1, 17, 2, 23, 1, 8},
      {17, 1, 0, 1, 23, 0},
      {3, 300, 0, 301, 2, 0},
      {64, 64, 0, 8, 8, 0},
      {9, 9, 0, 9, 9, 0},
      {16, 16, 0, 15, 17, 4},
      {250, 30, 7, 8, 3, 0},
      // Slight downscales: some blocks of 8 columns span 8 or 9 cells.
      {250, 3, 0, 219, 5, 0},
      {300, 4, 0, 270, 2, 0},
  };
  std::mt19937 random(11);
  std::uniform_real_distribution<float> value(-0.5f, 1.5f);
  for (const Size& s : sizes) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height) +
                 " to " + std::to_string(s.out_width) + "x" +
                 std::to_string(s.out_height));
    FloatPlane plane(s.width, s.height, s.padding_floats);
    for (int y = 0; y < s.height; ++y) {
      for (int x = 0; x < s.width; ++x) {
        plane.at(x, y) = random() % 50 == 0 ? std::nanf("") : value(random);
      }
    }
    for (MaskRows rows : {MaskRows::kAsPlane, MaskRows::kFlipped}) {
      const std::vector<TestImage> outputs =
          MaskAllWays(plane, rows, s.out_width, s.out_height, s.out_padding);
      EXPECT_TRUE(IsMaskShaped(outputs[0]));
      for (std::size_t i = 1; i < outputs.size(); ++i) {
        EXPECT_TRUE(SamePixels(outputs[i], outputs[0]))
            << "implementation " << i;
        EXPECT_TRUE(outputs[i].PaddingIntact()) << "implementation " << i;
      }
    }
  }
}

// The reference is the bilinear scaler's own reference over the small mask;
// this pins that on a case computed by hand: 2 values to 4 columns sample
// at -0.25, 0.25, 0.75 and 1.25 source pixels.
TEST_P(TensorToMaskOnEachPathTest, HandComputedUpscale) {
  FloatPlane plane(2, 1, 0);
  plane.at(0, 0) = -3.0f;  // 0
  plane.at(1, 0) = 2.0f;   // 255
  for (const TestImage& out : MaskAllWays(plane, MaskRows::kAsPlane, 4, 1, 0)) {
    EXPECT_EQ(RedAt(out, 0, 0), 0);
    EXPECT_EQ(RedAt(out, 1, 0), 64);
    EXPECT_EQ(RedAt(out, 2, 0), 191);
    EXPECT_EQ(RedAt(out, 3, 0), 255);
  }
}

TEST_P(TensorToMaskOnEachPathTest, ConstantRegionKeepsItsValue) {
  // The top-left 8x8 cells of a 16x16 plane hold 0.6 (153); the rest is
  // random. Output pixels whose samples all fall in that block keep 153.
  std::mt19937 random(12);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  FloatPlane plane(16, 16, 0);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      plane.at(x, y) = x < 8 && y < 8 ? 0.6f : value(random);
    }
  }
  struct Size {
    int width, height;
  } sizes[] = {{640, 480}, {100, 37}, {480, 640}, {16, 16}};
  for (const Size& s : sizes) {
    // Source position (x + 0.5) * 16 / width - 0.5 stays below 7 here.
    const int inside_x = static_cast<int>(6.5 * s.width / 16);
    const int inside_y = static_cast<int>(6.5 * s.height / 16);
    for (const TestImage& out :
         MaskAllWays(plane, MaskRows::kAsPlane, s.width, s.height, 0)) {
      bool kept = true;
      for (int y = 0; y < inside_y; ++y) {
        for (int x = 0; x < inside_x; ++x) kept &= RedAt(out, x, y) == 153;
      }
      EXPECT_TRUE(kept) << s.width << "x" << s.height;
      EXPECT_TRUE(IsMaskShaped(out));
    }
  }
}

TEST(TensorToMaskTest, RejectsBadViews) {
  FloatPlane plane(4, 4, 0);
  TestImage out(8, 8, 4, 0);
  // An output placed over the plane's own memory.
  const BgraView over_values{
      reinterpret_cast<std::uint8_t*>(plane.values.data()), 2, 2, 8};
  struct Case {
    const char* name;
    ConstFloatPlaneView values;
    BgraView out;
  } cases[] = {
      {"null values", {nullptr, 4, 4, 4}, out.bgra()},
      {"no columns", {plane.values.data(), 0, 4, 4}, out.bgra()},
      {"negative height", {plane.values.data(), 4, -1, 4}, out.bgra()},
      {"wider than a GPU buffer",
       {plane.values.data(), kMaxMaskValuesSide + 1, 1, kMaxMaskValuesSide + 1},
       out.bgra()},
      {"short rows", {plane.values.data(), 4, 4, 3}, out.bgra()},
      {"null output", plane.view(), {nullptr, 8, 8, 32}},
      {"empty output", plane.view(), {out.bytes.data(), 8, 0, 32}},
      {"short output rows", plane.view(), {out.bytes.data(), 8, 8, 31}},
      {"output over the values", plane.view(), over_values},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TensorToMaskBgra(c.values, MaskRows::kAsPlane, c.out).code(),
              absl::StatusCode::kInvalidArgument)
        << c.name;
    EXPECT_EQ(
        TensorToMaskBgraReference(c.values, MaskRows::kAsPlane, c.out).code(),
        absl::StatusCode::kInvalidArgument)
        << c.name;
    EXPECT_EQ(
        TensorToMaskBgra(BandingContext(), c.values, MaskRows::kAsPlane, c.out)
            .code(),
        absl::StatusCode::kInvalidArgument)
        << c.name;
  }
  EXPECT_TRUE(out.PaddingIntact());
  for (std::uint8_t byte : out.bytes) ASSERT_EQ(byte, kPaddingSentinel);
}

}  // namespace
}  // namespace kit
