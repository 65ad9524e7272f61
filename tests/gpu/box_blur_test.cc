// The box blur kernel: hand-computed averages, every implementation against
// the reference over radii, passes and odd sizes with padded rows (also in
// place and in bands), and its argument checks.
#include "kit/gpu/kernels/box_blur.h"

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/gpu/test_images.h"

namespace kit {
namespace {

// One pixel per thread makes the small frames below eligible for splitting. Three threads do not
// divide most of the heights evenly, so bands of unequal size are likely to occur.
GpuContext& BandingContext() {
  static std::shared_ptr<GpuContext> context = [] {
    GpuContext::Options options;
    options.max_threads = 3;
    options.pixels_per_thread = 1;
    return *GpuContext::Create(options);
  }();
  return *context;
}

class BoxBlurOnEachPathTest : public KernelPathTest {};
INSTANTIATE_KERNEL_PATHS(BoxBlurOnEachPathTest);

TEST_P(BoxBlurOnEachPathTest, HandComputedAverages) {
  // One white pixel in the middle of a black 7x5 frame, radius 1, one pass:
  // the horizontal average gives round(255 / 3) = 85 on three pixels, the
  // vertical one round(85 / 3) = 28 on the 3x3 block around it.
  TestImage frame(7, 5, 4, 0);
  // Clears alpha as well; the bright pixel then sets all four channels, so the blur must treat
  // alpha like a colour.
  std::fill(frame.bytes.begin(), frame.bytes.end(), 0);
  for (int c = 0; c < 4; ++c) frame.pixel(3, 2)[c] = 255;
  std::vector<KernelPath> paths = KernelPathsUnderTest();
  for (KernelPath path : paths) {
    TestImage scratch(7, 5, 4, 0);
    TestImage out(7, 5, 4, 0);
    // The braces hold the radius, then the number of passes. Scratch has the frame's size and is
    // separate from both the frame and the output.
    ASSERT_TRUE(BoxBlurBgra(frame.const_bgra(), {1, 1}, scratch.bgra(),
                            out.bgra(), path)
                    .ok());
    for (int y = 0; y < 5; ++y) {
      for (int x = 0; x < 7; ++x) {
        // Columns 2 to 4 and rows 1 to 3 are the 3x3 block around pixel (3,2). All other pixels
        // must be exactly 0, so a window one pixel too wide fails.
        const int expected = (x >= 2 && x <= 4 && y >= 1 && y <= 3) ? 28 : 0;
        for (int c = 0; c < 4; ++c) {
          EXPECT_EQ(out.pixel(x, y)[c], expected) << x << "," << y;
        }
      }
    }
  }
  // Edges repeat outwards: in the row 0 0 90, radius 1, the last pixel
  // averages 0, 90, 90 to 60, and its neighbour 0, 0, 90 to 30.
  TestImage row(3, 1, 4, 0);
  std::fill(row.bytes.begin(), row.bytes.end(), 0);
  for (int c = 0; c < 4; ++c) row.pixel(2, 0)[c] = 90;
  TestImage out(3, 1, 4, 0);
  // With a single row, the vertical average sees that row repeated, so it leaves the horizontal
  // result unchanged: (30 + 30 + 30) / 3 = 30.
  ASSERT_TRUE(BoxBlurBgraReference(row.const_bgra(), {1, 1}, out.bgra()).ok());
  EXPECT_EQ(out.pixel(0, 0)[0], 0);
  EXPECT_EQ(out.pixel(1, 0)[0], 30);
  EXPECT_EQ(out.pixel(2, 0)[0], 60);
}

// Radius 9 makes a window of 19 pixels, so near the borders it reaches past the frame. The
// repeated edge pixels hold the same value, and 19 * 255 / 19 is 255 again; drift from rounding
// over the three passes, or a sum that overflows, would change a byte.
TEST(BoxBlurTest, UniformFrameStaysUniform) {
  TestImage frame(37, 23, 4, 8);
  for (int y = 0; y < 23; ++y) {
    for (int x = 0; x < 37; ++x) {
      std::uint8_t* p = frame.pixel(x, y);
      p[0] = 12, p[1] = 200, p[2] = 255, p[3] = 255;
    }
  }
  TestImage scratch(37, 23, 4, 0);
  TestImage out(37, 23, 4, 8);
  ASSERT_TRUE(
      BoxBlurBgra(frame.const_bgra(), {9, 3}, scratch.bgra(), out.bgra()).ok());
  EXPECT_TRUE(SamePixels(out, frame));
}

TEST_P(BoxBlurOnEachPathTest, FastMatchesReference) {
  // Widths run from 1 to 64, with 8 and 9 and other odd values, so rows end in remainders of
  // different lengths.
  struct Size {
    int width;
    int height;
    int padding;
  } sizes[] = {{1, 1, 0},    {3, 2, 4},  {8, 8, 0},  {9, 5, 12},
               {17, 11, 64}, {37, 3, 4}, {64, 9, 0}, {1, 30, 8}};
  // Radius 0 has a window of one pixel and must return the frame unchanged. Radius 40 has a window
  // of 81, wider than the widest frame of 64, so each window runs over at least one edge.
  const BoxBlurOptions settings[] = {{0, 1}, {1, 1},  {2, 3},
                                     {5, 2}, {40, 1}, {3, kMaxBoxBlurPasses}};
  std::mt19937 random(7);
  for (const Size& size : sizes) {
    for (const BoxBlurOptions& options : settings) {
      SCOPED_TRACE(std::to_string(size.width) + "x" +
                   std::to_string(size.height) + " radius " +
                   std::to_string(options.radius) + " passes " +
                   std::to_string(options.passes));
      TestImage frame(size.width, size.height, 4, size.padding);
      frame.FillRandom(random);
      TestImage expected(size.width, size.height, 4, size.padding);
      ASSERT_TRUE(
          BoxBlurBgraReference(frame.const_bgra(), options, expected.bgra())
              .ok());
      // Checked first, and fatally, because all the comparisons below rest on this image.
      ASSERT_TRUE(expected.PaddingIntact());
      for (KernelPath path : KernelPathsUnderTest()) {
        // Scratch has its own padding of 4, which mostly differs from the frame's, so using the
        // frame's stride for scratch would misplace rows or damage the padding checked below.
        TestImage scratch(size.width, size.height, 4, 4);
        TestImage out(size.width, size.height, 4, size.padding);
        ASSERT_TRUE(BoxBlurBgra(frame.const_bgra(), options, scratch.bgra(),
                                out.bgra(), path)
                        .ok());
        EXPECT_TRUE(SamePixels(out, expected))
            << "path " << static_cast<int>(path);
        EXPECT_TRUE(out.PaddingIntact());
        EXPECT_TRUE(scratch.PaddingIntact());
        // The copy serves as both input and output, while `frame` stays unchanged for the next
        // path. Scratch still holds the previous run's values, so the result must not depend on
        // what scratch contains at the start.
        TestImage in_place = frame;
        ASSERT_TRUE(BoxBlurBgra(in_place.const_bgra(), options, scratch.bgra(),
                                in_place.bgra(), path)
                        .ok());
        EXPECT_TRUE(SamePixels(in_place, expected));
        EXPECT_TRUE(in_place.PaddingIntact());
      }
      TestImage scratch(size.width, size.height, 4, 0);
      TestImage banded(size.width, size.height, 4, size.padding);
      // Each window near a band's border needs rows from the neighbouring band, so a band that
      // blurred only its own rows would differ from the reference here.
      ASSERT_TRUE(BoxBlurBgra(BandingContext(), frame.const_bgra(), options,
                              scratch.bgra(), banded.bgra())
                      .ok());
      EXPECT_TRUE(SamePixels(banded, expected));
      EXPECT_TRUE(banded.PaddingIntact());
    }
  }
}

TEST(BoxBlurTest, RejectsBadArgumentsAndWritesNothing) {
  TestImage frame(8, 4, 4, 0);
  TestImage scratch(8, 4, 4, 0);
  TestImage out(8, 4, 4, 0);
  TestImage small(7, 4, 4, 0);
  // Moves the start one pixel, 4 bytes, to the right and drops one pixel of width, so each row
  // still ends inside the frame's 32 bytes: 4 + 7 * 4 = 32. It overlaps the 7-wide frame view that
  // its case uses without being the same view, unlike the in-place call that is allowed.
  BgraView shifted = frame.bgra();
  shifted.data += 4;
  shifted.width = 7;
  // Apart from the broken rule, each case's arguments fit each other. The limits are tried just
  // outside: radius -1 and kMaxBoxBlurRadius + 1, passes 0 and kMaxBoxBlurPasses + 1.
  struct Case {
    const char* name;
    ConstBgraView frame;
    BoxBlurOptions options;
    BgraView scratch;
    BgraView out;
  } cases[] = {
      {"null frame", {nullptr, 8, 4, 32}, {1, 1}, scratch.bgra(), out.bgra()},
      {"negative radius",
       frame.const_bgra(),
       {-1, 1},
       scratch.bgra(),
       out.bgra()},
      {"radius too large",
       frame.const_bgra(),
       {kMaxBoxBlurRadius + 1, 1},
       scratch.bgra(),
       out.bgra()},
      {"no pass", frame.const_bgra(), {1, 0}, scratch.bgra(), out.bgra()},
      {"too many passes",
       frame.const_bgra(),
       {1, kMaxBoxBlurPasses + 1},
       scratch.bgra(),
       out.bgra()},
      {"output of another size",
       frame.const_bgra(),
       {1, 1},
       scratch.bgra(),
       small.bgra()},
      {"scratch of another size",
       frame.const_bgra(),
       {1, 1},
       small.bgra(),
       out.bgra()},
      {"scratch is the output",
       frame.const_bgra(),
       {1, 1},
       out.bgra(),
       out.bgra()},
      {"scratch is the frame",
       frame.const_bgra(),
       {1, 1},
       frame.bgra(),
       out.bgra()},
      {"output shifted into the frame",
       {frame.bytes.data(), 7, 4, 32},
       {1, 1},
       small.bgra(),
       shifted},
  };
  for (const Case& c : cases) {
    // Both buffers are saved because some cases use the frame's memory as scratch or output. A
    // write made before the refusal would then land in the frame and not in `out`.
    const std::vector<std::uint8_t> before = out.bytes;
    const std::vector<std::uint8_t> frame_before = frame.bytes;
    EXPECT_EQ(BoxBlurBgra(c.frame, c.options, c.scratch, c.out).code(),
              absl::StatusCode::kInvalidArgument)
        << c.name;
    EXPECT_EQ(
        BoxBlurBgra(BandingContext(), c.frame, c.options, c.scratch, c.out)
            .code(),
        absl::StatusCode::kInvalidArgument)
        << c.name;
    EXPECT_EQ(out.bytes, before) << c.name;
    EXPECT_EQ(frame.bytes, frame_before) << c.name;
  }
  // The reference takes no scratch, so it cannot run through the table above; a mismatched output
  // size is tried on its own.
  EXPECT_EQ(
      BoxBlurBgraReference(frame.const_bgra(), {1, 1}, small.bgra()).code(),
      absl::StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace kit
