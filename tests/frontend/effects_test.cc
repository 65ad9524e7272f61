// The mask effect kernels: each fast form against its plain reference form,
// on every kernel path (a path this CPU lacks is reported as skipped), on
// odd sizes and padded rows, with their stated tolerances (smoothing and
// shaping: the same bytes; refinement: within 2 levels); values on inputs
// whose answer is known; and the argument checks.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "frontend/effects/edge_refinement.h"
#include "frontend/effects/effect_rows.h"
#include "frontend/effects/mask_shaping.h"
#include "frontend/effects/temporal_smoothing.h"
#include "gtest/gtest.h"
#include "tests/gpu/test_images.h"

namespace velmora::effects {
namespace {

using kit::KernelPath;
using kit::KernelPathsUnderTest;
using kit::KernelPathTest;
using kit::TestImage;

// The returned plane points into the image's own bytes and owns nothing, so the image must outlive
// it. Rows are stepped by bytes_per_row, which takes in the padding, and not by width.
Plane PlaneOf(TestImage& image) {
  return {image.bytes.data(), image.width, image.height, image.bytes_per_row};
}

// The padding is extra bytes at the end of each row, handed to TestImage as its last argument.
struct Size {
  int width;
  int height;
  int padding;
};
// Odd widths leave pixels over after whole blocks (17 is 16 + 1, 101 is 6 * 16 + 5), 1x1 and 3x2
// are smaller than the filter windows used below, and 64x48 without padding is the even case.
const Size kSizes[] = {{1, 1, 0},   {3, 2, 5},   {17, 11, 3},
                       {37, 9, 64}, {64, 48, 0}, {101, 57, 7}};

// A frame with a bright disc on a dark textured ground, and a mask that is
// the disc blurred and shifted (as a model's outline would be).
void DrawScene(int width, int height, int shift, std::mt19937& random,
               TestImage* frame, TestImage* mask) {
  // Only the horizontal centre moves with shift. On a narrow frame a large shift puts the disc
  // partly or wholly outside the picture.
  const int cx = width / 2 + shift;
  const int cy = height / 2;
  // The lower bound of 1 keeps a disc on the smallest frames, where a third of the shorter side
  // rounds down to 0.
  const int radius = std::max(1, std::min(width, height) / 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      const bool inside = d2 <= radius * radius;
      std::uint8_t* p = frame->pixel(x, y);
      // One draw per pixel, 0 to 8, is added to all three colours. The generator runs on from
      // frame to frame, so two frames drawn with the same shift still differ by up to 8 levels per
      // channel.
      const int noise = static_cast<int>(random() % 9);
      p[0] = static_cast<std::uint8_t>(inside ? 200 + noise : 30 + noise);
      p[1] = static_cast<std::uint8_t>(inside ? 190 + noise : 40 + noise);
      p[2] = static_cast<std::uint8_t>(inside ? 210 + noise : 35 + noise);
      p[3] = 255;
      // The mask's disc is centred 2 pixels to the right of the picture's disc. This is the error
      // that refinement has to undo.
      const int mx = x - cx - 2;
      const double r =
          std::sqrt(static_cast<double>(mx * mx + (y - cy) * (y - cy)));
      // A linear edge 6 pixels wide: 1 up to radius - 3, 0.5 at the radius, 0 from radius + 3 on.
      // At the radius the byte is 0.5 * 255 + 0.5 = 128, so cutting the mask at 128 gives back a
      // disc of the same radius, only shifted.
      const double v = std::clamp((radius + 3 - r) / 6.0, 0.0, 1.0);
      *mask->pixel(x, y) = static_cast<std::uint8_t>(v * 255 + 0.5);
    }
  }
}

bool PlanesEqual(const TestImage& a, const TestImage& b) {
  return kit::SamePixels(a, b);
}

// Reads one byte per pixel, so it suits masks and not colour frames. The loops use the size of a,
// which b must share, while each image keeps its own row stride; padding is never compared.
int MaxDifference(const TestImage& a, const TestImage& b) {
  int most = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      // The bytes are promoted to int before the subtraction, so a negative difference is kept and
      // abs sees its true size.
      most = std::max(most, std::abs(a.bytes[y * a.bytes_per_row + x] -
                                     b.bytes[y * b.bytes_per_row + x]));
    }
  }
  return most;
}

class EffectsOnEachPathTest : public KernelPathTest {};
INSTANTIATE_KERNEL_PATHS(EffectsOnEachPathTest);

// A sequence of frames (still, moving, a cut, a new size) through both
// forms gives the same bytes, and the state restarts where it should.
TEST_P(EffectsOnEachPathTest, SmoothingMatchesReference) {
  for (KernelPath path : KernelPathsUnderTest()) {
    for (const Size& size : kSizes) {
      for (double strength : {0.0, 0.35, 1.0}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" +
                     std::to_string(size.height) + " strength " +
                     std::to_string(strength));
        // Seeding anew for each combination makes its pictures independent of the loop order, so a
        // failure named by the trace can be repeated alone.
        std::mt19937 random(11);
        // Both smoothers live through the whole shift sequence, because each result depends on the
        // frames before it. Making them inside the inner loop would test nothing but first frames.
        TemporalSmoother fast(path);
        TemporalSmootherReference reference;
        // Repeated shifts give a still disc under fresh noise, 0 to 1 and 1 to 3 give small moves,
        // and 40 stands for a cut. The closing 0 goes back from random pixels to the scene.
        const int shifts[] = {0, 0, 1, 1, 3, 40, 40, 0};
        for (int shift : shifts) {
          TestImage frame(size.width, size.height, 4, size.padding);
          TestImage mask(size.width, size.height, 1, size.padding);
          DrawScene(size.width, size.height, shift, random, &frame, &mask);
          // Only the picture is replaced; the mask stays the drawn one. The second 40 draws new
          // random bytes, so it does not repeat the frame before it.
          if (shift == 40) frame.FillRandom(random);  // a cut
          TestImage out(size.width, size.height, 1, size.padding);
          TestImage expected(size.width, size.height, 1, size.padding);
          ASSERT_TRUE(fast.Process(frame.const_bgra(), PlaneOf(mask), strength,
                                   PlaneOf(out))
                          .ok());
          ASSERT_TRUE(reference
                          .Process(frame.const_bgra(), PlaneOf(mask), strength,
                                   PlaneOf(expected))
                          .ok());
          EXPECT_TRUE(PlanesEqual(out, expected));
          // Equal bytes alone could hide a different decision to restart, for example at strength
          // 0, where the earlier mask has no weight. The flag is therefore compared for each frame
          // as well.
          EXPECT_EQ(fast.started_afresh(), reference.started_afresh());
          // Catches a kernel that writes whole blocks past the width of a row, which a comparison
          // of the pixels would not show.
          EXPECT_TRUE(out.PaddingIntact());
        }
      }
    }
  }
}

TEST_P(EffectsOnEachPathTest, RefinementMatchesReferenceWithinTwoLevels) {
  for (KernelPath path : KernelPathsUnderTest()) {
    for (const Size& size : kSizes) {
      // The first number is the radius and the last the subsample. A radius of 8 or 16 is larger
      // than the smallest pictures, so there the window runs over all the borders at once.
      for (const RefineOptions& options :
           {RefineOptions{8, 1.0, 1e-3, 0}, RefineOptions{3, 0.5, 1e-2, 1},
            RefineOptions{16, 1.0, 1e-4, 4}, RefineOptions{1, 1.0, 0.1, 3}}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" +
                     std::to_string(size.height) + " radius " +
                     std::to_string(options.radius) + " subsample " +
                     std::to_string(options.subsample));
        std::mt19937 random(5);
        TestImage frame(size.width, size.height, 4, size.padding);
        TestImage mask(size.width, size.height, 1, size.padding);
        DrawScene(size.width, size.height, 0, random, &frame, &mask);
        TestImage out(size.width, size.height, 1, size.padding);
        TestImage expected(size.width, size.height, 1, size.padding);
        ASSERT_TRUE(RefineMask(frame.const_bgra(), PlaneOf(mask), options,
                               PlaneOf(out), path)
                        .ok());
        ASSERT_TRUE(RefineMaskReference(frame.const_bgra(), PlaneOf(mask),
                                        options, PlaneOf(expected))
                        .ok());
        // The fast form is held to the reference with a tolerance of 2 levels and not to equal
        // bytes, unlike smoothing and shaping.
        EXPECT_LE(MaxDifference(out, expected), 2);
        EXPECT_TRUE(out.PaddingIntact());
        // In place.
        TestImage in_place = mask;
        // Source and destination are the same plane here, so a row written before it was last read
        // would change the result. The copy keeps mask itself intact.
        ASSERT_TRUE(RefineMask(frame.const_bgra(), PlaneOf(in_place), options,
                               PlaneOf(in_place), path)
                        .ok());
        // Compared with the fast result and not the reference: the same path must give the very
        // same bytes in place, while against the reference a difference of 2 levels would pass.
        EXPECT_TRUE(PlanesEqual(in_place, out));
      }
    }
  }
}

TEST_P(EffectsOnEachPathTest, ShapingMatchesReference) {
  // Each entry is threshold, softness, feather. They cover a hard cut (softness 0), both ends of
  // the threshold range, and feathers outwards and inwards; 40 reaches beyond the whole picture on
  // the smaller sizes.
  const ShapingOptions settings[] = {
      {0.5, 1.0, 0},  {0.5, 0.0, 0},  {0.3, 0.2, 0},
      {0.7, 0.05, 3}, {0.5, 1.0, -2}, {0.5, 0.5, 7},
      {0.0, 0.0, 1},  {1.0, 0.3, -9}, {0.5, 1.0, 40}};
  // The generator is shared by all the cases, so each one gets a different mask, while the fixed
  // seed keeps the whole run repeatable.
  std::mt19937 random(3);
  for (KernelPath path : KernelPathsUnderTest()) {
    for (const Size& size : kSizes) {
      for (const ShapingOptions& options : settings) {
        SCOPED_TRACE(std::to_string(size.width) + "x" +
                     std::to_string(size.height) + " threshold " +
                     std::to_string(options.threshold) + " softness " +
                     std::to_string(options.softness) + " feather " +
                     std::to_string(options.feather));
        TestImage mask(size.width, size.height, 1, size.padding);
        // Random bytes put unrelated values side by side, which a smooth outline from DrawScene
        // would not do.
        mask.FillRandom(random);
        TestImage out(size.width, size.height, 1, size.padding);
        TestImage expected(size.width, size.height, 1, size.padding);
        ASSERT_TRUE(ShapeMask(PlaneOf(mask), options, PlaneOf(out), path).ok());
        ASSERT_TRUE(
            ShapeMaskReference(PlaneOf(mask), options, PlaneOf(expected)).ok());
        EXPECT_TRUE(PlanesEqual(out, expected));
        EXPECT_TRUE(out.PaddingIntact());
        TestImage in_place = mask;
        ASSERT_TRUE(
            ShapeMask(PlaneOf(in_place), options, PlaneOf(in_place), path)
                .ok());
        EXPECT_TRUE(PlanesEqual(in_place, expected));
      }
    }
  }
}

// The box averages' rounding division, which works in float, is exact for
// every tap count shaping uses and every sum of that many bytes.
TEST_P(EffectsOnEachPathTest, BoxDivisionRoundsExactly) {
  for (KernelPath path : KernelPathsUnderTest()) {
    const rows::RowKernels& kernels = rows::RowsFor(path);
    // A feather of f pixels averages 2 * f + 1 taps, so only odd counts occur: 1 for no feather, 3
    // for a feather of 1.
    for (int n = 1; n <= 2 * kMaxFeather + 1; n += 2) {
      // The sum of n bytes lies between 0 and 255 * n, hence the one extra entry. For n = 3 that
      // is 766 sums, 0 to 765.
      std::vector<std::uint32_t> sums(255 * n + 1);
      for (std::size_t i = 0; i < sums.size(); ++i) {
        sums[i] = static_cast<std::uint32_t>(i);
      }
      std::vector<std::uint8_t> out(sums.size());
      kernels.divide(sums.data(), n, out.data(), static_cast<int>(out.size()));
      int wrong = 0;
      for (std::size_t i = 0; i < sums.size(); ++i) {
        // The expected value is sum / n rounded to the nearest, in integers. For n = 3 a sum of 4
        // gives 11 / 6 = 1 and a sum of 5 gives 13 / 6 = 2. An odd n never produces an exact half.
        // Counting the misses gives one report per n instead of one per sum.
        wrong += out[i] != (2 * sums[i] + n) / (2 * n);
      }
      EXPECT_EQ(wrong, 0) << "n " << n;
    }
  }
}

// Values whose answer is known.
TEST(EffectsTest, SmoothingHoldsStillPixelsAndFollowsMovedOnes) {
  TestImage frame(4, 1, 4, 0);
  for (int x = 0; x < 4; ++x) {
    std::uint8_t* p = frame.pixel(x, 0);
    p[0] = p[1] = p[2] = 100;
    p[3] = 255;
  }
  TestImage mask(4, 1, 1, 0);
  TestImage out(4, 1, 1, 0);
  TemporalSmoother smoother;
  std::fill(mask.bytes.begin(), mask.bytes.end(), 200);
  ASSERT_TRUE(
      smoother.Process(frame.const_bgra(), PlaneOf(mask), 1.0, PlaneOf(out))
          .ok());
  EXPECT_TRUE(smoother.started_afresh());
  // With no earlier frame to blend with, the mask passes through unchanged even at full strength.
  EXPECT_EQ(out.bytes[0], 200);
  // Pixel 0 still, pixel 1 moved by 2 levels (noise), pixel 2 by 16 (half
  // way through the gate), pixel 3 by 40 (a hand going by): the new mask 0
  // is taken in by 5%, 5%, 53% and wholly.
  frame.pixel(1, 0)[0] = frame.pixel(1, 0)[1] = frame.pixel(1, 0)[2] = 102;
  frame.pixel(2, 0)[0] = frame.pixel(2, 0)[1] = frame.pixel(2, 0)[2] = 116;
  frame.pixel(3, 0)[0] = frame.pixel(3, 0)[1] = frame.pixel(3, 0)[2] = 140;
  frame.pixel(0, 0)[3] = 0;  // alpha plays no part
  std::fill(mask.bytes.begin(), mask.bytes.end(), 0);
  ASSERT_TRUE(
      smoother.Process(frame.const_bgra(), PlaneOf(mask), 1.0, PlaneOf(out))
          .ok());
  // The size is the same as before, so the stored frame and mask are used, although one pixel
  // moved far.
  EXPECT_FALSE(smoother.started_afresh());
  // W = 243: (243 * 200 + 128) / 256 = 190; w = 243 * 8 / 16 = 121: 95.
  EXPECT_EQ(SmoothingWeight(1.0), 243);
  // Strength 0 gives the old mask no weight, which is the same as no smoothing.
  EXPECT_EQ(SmoothingWeight(0.0), 0);
  EXPECT_EQ(out.bytes[0], 190);
  // A move of 2 levels keeps the full weight of 243, so camera noise gives the same result as a
  // still pixel.
  EXPECT_EQ(out.bytes[1], 190);
  EXPECT_EQ(out.bytes[2], 95);
  // A move of 40 levels takes the weight to 0, and nothing of the old 200 remains.
  EXPECT_EQ(out.bytes[3], 0);
  // A new size starts afresh.
  TestImage wide(5, 1, 4, 0);
  TestImage wide_mask(5, 1, 1, 0);
  TestImage wide_out(5, 1, 1, 0);
  std::fill(wide_mask.bytes.begin(), wide_mask.bytes.end(), 77);
  ASSERT_TRUE(smoother
                  .Process(wide.const_bgra(), PlaneOf(wide_mask), 1.0,
                           PlaneOf(wide_out))
                  .ok());
  EXPECT_TRUE(smoother.started_afresh());
  // A blend with the masks of the 4-pixel frames would have pulled this away from 77.
  EXPECT_EQ(wide_out.bytes[4], 77);
}

TEST(EffectsTest, ShapingRampAndFeatherValues) {
  TestImage mask(9, 1, 1, 0);
  // 127 and 128 sit on either side of the middle, 0.5 * 255 = 127.5, so the hard cut below must
  // separate them.
  const std::uint8_t values[] = {0, 64, 100, 127, 128, 155, 191, 230, 255};
  std::copy(std::begin(values), std::end(values), mask.bytes.begin());
  TestImage out(9, 1, 1, 0);
  // Threshold 0.5 with softness 1 keeps the mask.
  ASSERT_TRUE(ShapeMask(PlaneOf(mask), {0.5, 1.0, 0}, PlaneOf(out)).ok());
  EXPECT_TRUE(PlanesEqual(out, mask));
  EXPECT_TRUE(ShapingIsIdentity({0.5, 1.0, 0}));
  // Softness 0 cuts at 128.
  ASSERT_TRUE(ShapeMask(PlaneOf(mask), {0.5, 0.0, 0}, PlaneOf(out)).ok());
  EXPECT_EQ(std::vector<std::uint8_t>(out.bytes.begin(), out.bytes.end()),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 255, 255, 255, 255, 255}));
  // A ramp of width 0.5 around 0.5: 64 -> 0, 191 -> 254, in between a line.
  ASSERT_TRUE(ShapeMask(PlaneOf(mask), {0.5, 0.5, 0}, PlaneOf(out)).ok());
  // The ramp runs from 0.25 to 0.75, in bytes 63.75 to 191.25, with a slope of 2. 64 lands at 0.5
  // and is expected as 0, 128 lands at 128.5 and is expected as 128, and 191 lands at 254.5, where
  // the check leaves some room.
  EXPECT_EQ(out.bytes[1], 0);
  EXPECT_EQ(out.bytes[4], 128);
  EXPECT_GE(out.bytes[6], 253);
  // Feather outwards by 1 on a single lit pixel of a 5x5 plane: the 3x3
  // square lit, then softened by a 3-tap box each way.
  TestImage dot(5, 5, 1, 0);
  std::fill(dot.bytes.begin(), dot.bytes.end(), 0);
  *dot.pixel(2, 2) = 255;
  TestImage grown(5, 5, 1, 0);
  ASSERT_TRUE(ShapeMask(PlaneOf(dot), {0.5, 1.0, 1}, PlaneOf(grown)).ok());
  // All nine pixels under the two box passes are lit, so the middle stays full.
  EXPECT_EQ(*grown.pixel(2, 2), 255);
  EXPECT_EQ(*grown.pixel(0, 0), 28);  // 85 across, then (2*85+3)/6 down
  // Column 0 has one lit neighbour across, 255 / 3 = 85, and the three rows around row 2 all hold
  // 85, so the pass down leaves it. The divisor stays 3 at the border.
  EXPECT_EQ(*grown.pixel(0, 2), 85);
  // Feather inwards by 1 removes it.
  ASSERT_TRUE(ShapeMask(PlaneOf(dot), {0.5, 1.0, -1}, PlaneOf(grown)).ok());
  // Shrinking takes in the dark neighbours of the single lit pixel, and softening an empty plane
  // leaves it empty.
  EXPECT_EQ(*grown.pixel(2, 2), 0);
}

// Refinement moves a blurred, shifted outline onto the frame's own edge.
TEST(EffectsTest, RefinementFollowsThePicturesEdge) {
  const int width = 160, height = 120;
  std::mt19937 random(1);
  TestImage frame(width, height, 4, 0);
  TestImage mask(width, height, 1, 0);
  DrawScene(width, height, 0, random, &frame, &mask);
  TestImage out(width, height, 1, 0);
  ASSERT_TRUE(RefineMask(frame.const_bgra(), PlaneOf(mask), RefineOptions{},
                         PlaneOf(out))
                  .ok());
  // Pixels whose side by the picture the mask gets wrong at 128, before and
  // after.
  const int cx = width / 2, cy = height / 2, radius = height / 3;
  // The centre and radius above repeat DrawScene's arithmetic for shift 0 (80, 60 and 40), so
  // inside is the true outline and not an estimate.
  int wrong_before = 0, wrong_after = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool inside =
          (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
      wrong_before += (*mask.pixel(x, y) >= 128) != inside;
      wrong_after += (*out.pixel(x, y) >= 128) != inside;
    }
  }
  // A disc of radius 40 shifted by 2 pixels misplaces about 4 * 40 * 2 = 320 pixels. The bound
  // makes sure there is a real error to reduce before the ratio is judged.
  EXPECT_GT(wrong_before, 100);
  EXPECT_LT(wrong_after, wrong_before / 3);
}

// Rows run in bands on threads of their own (as a GPU context runs them)
// give the same bytes as one call on the calling thread.
TEST(EffectsTest, BandedRunsGiveTheSameBytes) {
  const RowBands bands = [](int /*width*/, int height,
                            const std::function<void(int, int)>& fn) {
    std::vector<std::thread> threads;
    // A height of 151 gives steps of 30 and six bands, the last with the single row 150. Without
    // the lower bound of 1, a height under 5 would give step 0 and the loop would never end.
    const int step = std::max(1, height / 5);
    for (int begin = 0; begin < height; begin += step) {
      threads.emplace_back(fn, begin, std::min(height, begin + step));
    }
    // The rows must be finished when the call returns, and destroying a thread that was not joined
    // would end the program.
    for (std::thread& t : threads) t.join();
  };
  std::mt19937 random(2);
  const int width = 203, height = 151;
  // Each smoother keeps its own state and sees the same four frames, so a wrong state left by a
  // banded frame also shows in the frames after it.
  TemporalSmoother plain, banded(kit::KernelPath::kAuto, bands);
  for (int shift = 0; shift < 4; ++shift) {
    TestImage frame(width, height, 4, 4);
    TestImage mask(width, height, 1, 3);
    DrawScene(width, height, shift, random, &frame, &mask);
    TestImage a(width, height, 1, 0), b(width, height, 1, 0);
    ASSERT_TRUE(
        plain.Process(frame.const_bgra(), PlaneOf(mask), 0.8, PlaneOf(a)).ok());
    ASSERT_TRUE(
        banded.Process(frame.const_bgra(), PlaneOf(mask), 0.8, PlaneOf(b))
            .ok());
    EXPECT_TRUE(PlanesEqual(a, b));
    TestImage c(width, height, 1, 0), d(width, height, 1, 0);
    RefineOptions options;
    options.subsample = 2;
    ASSERT_TRUE(
        RefineMask(frame.const_bgra(), PlaneOf(mask), options, PlaneOf(c))
            .ok());
    ASSERT_TRUE(RefineMask(frame.const_bgra(), PlaneOf(mask), options,
                           PlaneOf(d), kit::KernelPath::kAuto, &bands)
                    .ok());
    EXPECT_TRUE(PlanesEqual(c, d));
    for (int feather : {0, -3, 5}) {
      TestImage e(width, height, 1, 0), f(width, height, 1, 0);
      const ShapingOptions shaping{0.5, 0.4, feather};
      ASSERT_TRUE(ShapeMask(PlaneOf(mask), shaping, PlaneOf(e)).ok());
      ASSERT_TRUE(ShapeMask(PlaneOf(mask), shaping, PlaneOf(f),
                            kit::KernelPath::kAuto, &bands)
                      .ok());
      EXPECT_TRUE(PlanesEqual(e, f)) << "feather " << feather;
    }
  }
}

// Each call spoils one argument and leaves the others valid, so the refusal can be put down to
// that argument.
TEST(EffectsTest, BadArgumentsAreRefused) {
  TestImage frame(4, 4, 4, 0);
  TestImage mask(4, 4, 1, 0);
  TestImage small(3, 4, 1, 0);
  TemporalSmoother smoother;
  EXPECT_FALSE(
      smoother.Process(frame.const_bgra(), PlaneOf(mask), 1.5, PlaneOf(mask))
          .ok());
  EXPECT_FALSE(
      smoother.Process(frame.const_bgra(), PlaneOf(mask), 0.5, PlaneOf(small))
          .ok());
  RefineOptions refine;
  refine.radius = 0;
  EXPECT_FALSE(
      RefineMask(frame.const_bgra(), PlaneOf(mask), refine, PlaneOf(mask))
          .ok());
  // Back to the defaults, or the radius of 0 would still cause the refusal and the negative
  // strength would go untested.
  refine = RefineOptions();
  refine.strength = -0.1;
  EXPECT_FALSE(
      RefineMask(frame.const_bgra(), PlaneOf(mask), refine, PlaneOf(mask))
          .ok());
  EXPECT_FALSE(ShapeMask(PlaneOf(mask), {0.5, 1.0, 101}, PlaneOf(mask)).ok());
  EXPECT_FALSE(ShapeMask(PlaneOf(mask), {1.5, 1.0, 0}, PlaneOf(mask)).ok());
  EXPECT_FALSE(ShapeMask(PlaneOf(mask), {0.5, 1.0, 0}, PlaneOf(small)).ok());
  EXPECT_FALSE(
      ShapeMask({nullptr, 4, 4, 4}, {0.5, 1.0, 0}, PlaneOf(mask)).ok());
}

}  // namespace
}  // namespace velmora::effects
