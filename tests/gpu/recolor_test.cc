// The recolour kernel: hand-computed pixels for each option and mask layout,
// every implementation against the reference on exhaustive and random
// images with padded rows, and its argument checks.
#include "kit/gpu/kernels/recolor.h"

#include <array>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/gpu/test_images.h"

namespace kit {
namespace {

// The places a mask value can sit: the only byte of a grey pixel, or one of the four bytes of a
// colour pixel.
enum class Layout { kGray8, kBgraRed, kBgraAlpha, kRgbaRed };

// The tests loop over this list, so a new layout is exercised only once it is added here as well
// as to the switches below.
const Layout kLayouts[] = {Layout::kGray8, Layout::kBgraRed, Layout::kBgraAlpha,
                           Layout::kRgbaRed};

// The byte of a pixel that holds the mask value.
int ChannelOf(Layout layout) {
  switch (layout) {
    case Layout::kGray8:
    case Layout::kRgbaRed:
      return 0;
    case Layout::kBgraRed:
      return 2;
    case Layout::kBgraAlpha:
      return 3;
  }
  return 0;
}

// Used only in trace messages, to tell which layout a failure belongs to.
std::string Name(Layout layout) {
  switch (layout) {
    case Layout::kGray8:
      return "gray8";
    case Layout::kBgraRed:
      return "bgra red";
    case Layout::kBgraAlpha:
      return "bgra alpha";
    case Layout::kRgbaRed:
      return "rgba red";
  }
  return "";
}

// A mask image of the given layout; the value sits in the layout's channel
// and the other channels hold noise the kernel must ignore.
TestImage MakeMask(Layout layout, int width, int height, int padding,
                   const std::vector<std::uint8_t>& values,
                   std::mt19937& random) {
  TestImage mask(width, height, layout == Layout::kGray8 ? 1 : 4, padding);
  // Must come before the values are written, or the noise would replace them.
  mask.FillRandom(random);
  const int channel = ChannelOf(layout);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Only the layout's own byte gets the value. In the 4-byte layouts a kernel that reads any
      // other byte sees noise and gives wrong pixels.
      mask.pixel(x, y)[channel] = values[y * width + x];
    }
  }
  return mask;
}

// The view borrows the image's bytes, so `mask` must outlive it. It has to be the layout the image
// was made with, otherwise the view points at noise.
ConstMaskView MaskViewOf(const TestImage& mask, Layout layout) {
  switch (layout) {
    case Layout::kGray8:
      return MaskOfGray8(mask.bytes.data(), mask.width, mask.height,
                         mask.bytes_per_row);
    case Layout::kBgraRed:
      return MaskOfBgra(mask.const_bgra(), MaskChannel::kRed);
    case Layout::kBgraAlpha:
      return MaskOfBgra(mask.const_bgra(), MaskChannel::kAlpha);
    // Leaves the switch for the hand-built view below: four bytes per pixel with the value in byte
    // 0, a combination that neither BGRA channel gives.
    case Layout::kRgbaRed:
      break;
  }
  return {mask.bytes.data(), mask.width, mask.height, mask.bytes_per_row, 4, 0};
}

// A context that splits even tiny images into bands, so the banded overload
// is exercised on small inputs too.
GpuContext& BandingContext() {
  // Created on the first call and shared by the tests that follow. It stays alive until the
  // program ends, which keeps the returned reference valid.
  static std::shared_ptr<GpuContext> context = [] {
    GpuContext::Options options;
    options.max_threads = 3;
    options.pixels_per_thread = 1;
    return *GpuContext::Create(options);
  }();
  return *context;
}

class RecolorOnEachPathTest : public KernelPathTest {};
INSTANTIATE_KERNEL_PATHS(RecolorOnEachPathTest);

TEST_P(RecolorOnEachPathTest, HandComputedPixels) {
  // The colour is given as red, green, blue, while pixels are stored as blue, green, red; full
  // paint therefore appears as {50, 100, 200} in the expected values.
  const RecolorOptions plain{200, 100, 50, false, false};
  const RecolorOptions inverted{200, 100, 50, true, false};
  const RecolorOptions luminance{200, 100, 50, false, true};
  const RecolorOptions both{200, 100, 50, true, true};
  using Pixel = std::array<std::uint8_t, 4>;  // B, G, R, A.
  // The weight w is the mask value, or 255 minus it when inverted, and each colour becomes
  // round((frame * (255 - w) + colour * w) / 255). With luminance on, w is first scaled by l /
  // 255, where l = (77 * red + 150 * green + 29 * blue + 128) / 256 rounded down. The factors add
  // up to 256, so white gives exactly 255 and black 0. Alpha is copied from the frame.
  struct Case {
    const char* name;
    RecolorOptions options;
    Pixel frame;
    std::uint8_t mask;
    Pixel expected;
  } cases[] = {
      {"mask 0 keeps the frame", plain, {10, 20, 30, 40}, 0, {10, 20, 30, 40}},
      {"mask 255 paints the colour, alpha kept",
       plain,
       {10, 20, 30, 40},
       255,
       {50, 100, 200, 40}},
      // round((10*127 + 50*128)/255) = round(30.08), (20*127 + 100*128)/255 =
      // 60.16, (30*127 + 200*128)/255 = 115.33.
      {"mask 128 mixes", plain, {10, 20, 30, 40}, 128, {30, 60, 115, 40}},
      // (255*55 + 50*200)/255 = 94.22, (0*55 + 100*200)/255 = 78.43,
      // (128*55 + 200*200)/255 = 184.47.
      {"mask 200 rounds each channel",
       plain,
       {255, 0, 128, 7},
       200,
       {94, 78, 184, 7}},
      {"inverted 255 keeps the frame",
       inverted,
       {10, 20, 30, 40},
       255,
       {10, 20, 30, 40}},
      {"inverted 0 paints the colour",
       inverted,
       {10, 20, 30, 40},
       0,
       {50, 100, 200, 40}},
      {"luminance: black stays black",
       luminance,
       {0, 0, 0, 255},
       255,
       {0, 0, 0, 255}},
      {"luminance: white takes the full colour",
       luminance,
       {255, 255, 255, 9},
       255,
       {50, 100, 200, 9}},
      // l = 128, w = round(255 * 128 / 255) = 128; round((128*127 + k*128) /
      // 255) for k = 50, 100, 200 gives 88.85, 113.95, 164.14.
      {"luminance: mid grey takes half",
       luminance,
       {128, 128, 128, 1},
       255,
       {89, 114, 164, 1}},
      {"luminance with an inverted mask",
       both,
       {128, 128, 128, 1},
       0,
       {89, 114, 164, 1}},
      // l = (77*200 + 150*10 + 29*90 + 128) / 256 = 76, w = round(100*76/255)
      // = 30; round((90*225 + 50*30)/255) = 85.29, (10*225 + 100*30)/255 =
      // 20.59, (200*225 + 200*30)/255 = 200.
      {"luminance of a coloured pixel",
       luminance,
       {90, 10, 200, 3},
       100,
       {85, 21, 200, 3}},
  };
  // Nine equal pixels: eight go through the vector loop, one through the
  // tail.
  constexpr int kWidth = 9;
  std::mt19937 random(1);
  for (const Case& c : cases) {
    // The expected pixel does not depend on where the mask value is stored, so each case must hold
    // for each layout.
    for (Layout layout : kLayouts) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(layout));
      TestImage frame(kWidth, 1, 4, 0);
      for (int x = 0; x < kWidth; ++x) {
        std::copy(c.frame.begin(), c.frame.end(), frame.pixel(x, 0));
      }
      const TestImage mask =
          MakeMask(layout, kWidth, 1, 0,
                   std::vector<std::uint8_t>(kWidth, c.mask), random);
      // Checks the nine pixels one by one, so a tail that rounds differently from the vector loop
      // is reported with its position.
      auto check = [&](TestImage& out) {
        for (int x = 0; x < kWidth; ++x) {
          const std::uint8_t* p = out.pixel(x, 0);
          // The parentheses around the pixel stop the macro from taking the commas in the braces
          // as argument separators.
          EXPECT_EQ((Pixel{p[0], p[1], p[2], p[3]}), c.expected) << "x " << x;
        }
      };
      TestImage out(kWidth, 1, 4, 0);
      // Holding the reference to the hand-computed values gives the later comparisons their
      // footing, as those look only at reference and fast path.
      ASSERT_TRUE(RecolorBgraReference(frame.const_bgra(),
                                       MaskViewOf(mask, layout), c.options,
                                       out.bgra())
                      .ok());
      check(out);
      for (KernelPath path : KernelPathsUnderTest()) {
        TestImage fast(kWidth, 1, 4, 0);
        ASSERT_TRUE(RecolorBgra(frame.const_bgra(), MaskViewOf(mask, layout),
                                c.options, fast.bgra(), path)
                        .ok());
        check(fast);
      }
    }
  }
}

// Every combination of frame channel value and mask value, in every option
// and layout, through every path.
TEST_P(RecolorOnEachPathTest, FastMatchesReferenceOnEveryValuePair) {
  std::mt19937 random(2);
  TestImage frame(256, 256, 4, 0);
  std::vector<std::uint8_t> values(256 * 256);
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      std::uint8_t* p = frame.pixel(x, y);
      // Blue rises with x while green falls, and red runs through all 256 values in each row
      // because 7 is odd. Together with the mask value y, each channel meets each pair, and the
      // mix of colours also varies the luminance.
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(255 - x);
      p[2] = static_cast<std::uint8_t>(x * 7 + y);
      // Alpha changes from pixel to pixel, so a path that writes a constant or takes a neighbour's
      // alpha is caught.
      p[3] = static_cast<std::uint8_t>(x ^ y);
      values[y * 256 + x] = static_cast<std::uint8_t>(y);
    }
  }
  for (Layout layout : kLayouts) {
    // Made anew for each layout from the same values. The generator runs on, so the noise differs
    // between layouts while the meaningful bytes do not.
    const TestImage mask = MakeMask(layout, 256, 256, 0, values, random);
    for (bool invert : {false, true}) {
      for (bool luminance : {false, true}) {
        // Three clearly different components, one near each end of the scale and one in the
        // middle, so swapped colour channels change the result.
        const RecolorOptions options{17, 250, 128, invert, luminance};
        SCOPED_TRACE(Name(layout) + " invert " + std::to_string(invert) +
                     " luminance " + std::to_string(luminance));
        // The reference runs again for each layout and option pair, and the paths are compared
        // with that result.
        TestImage expected(256, 256, 4, 0);
        ASSERT_TRUE(RecolorBgraReference(frame.const_bgra(),
                                         MaskViewOf(mask, layout), options,
                                         expected.bgra())
                        .ok());
        for (KernelPath path : KernelPathsUnderTest()) {
          TestImage out(256, 256, 4, 0);
          ASSERT_TRUE(RecolorBgra(frame.const_bgra(), MaskViewOf(mask, layout),
                                  options, out.bgra(), path)
                          .ok());
          // Equality without a tolerance: the fast paths must reproduce the reference's rounding
          // in both steps, the luminance scaling and the mix.
          EXPECT_TRUE(SamePixels(out, expected))
              << "path " << static_cast<int>(path);
        }
      }
    }
  }
}

TEST_P(RecolorOnEachPathTest, FastMatchesReferenceOnOddSizesWithPaddedRows) {
  // Width 8 fills one vector step exactly with no tail, 7 is tail only, and 9 and 33 leave a
  // single pixel over. The 1x40 image has many rows of one pixel each, which leans on the row
  // stepping.
  struct Size {
    int width;
    int height;
    int padding;
  } sizes[] = {{1, 1, 0},   {7, 3, 4},   {8, 1, 12},   {9, 5, 64},
               {31, 17, 4}, {33, 2, 60}, {250, 3, 24}, {1, 40, 8}};
  std::mt19937 random(3);
  for (const Size& size : sizes) {
    for (Layout layout : kLayouts) {
      SCOPED_TRACE(std::to_string(size.width) + "x" +
                   std::to_string(size.height) + " " + Name(layout));
      TestImage frame(size.width, size.height, 4, size.padding);
      frame.FillRandom(random);
      std::vector<std::uint8_t> values(size.width * size.height);
      for (std::uint8_t& v : values) v = static_cast<std::uint8_t>(random());
      // Three bytes more padding than the frame gives the mask a stride of its own. At width 7
      // with padding 4, a grey mask has rows of 7 + 7 = 14 bytes, and a 4-byte mask has 28 + 7 =
      // 35, which is not a multiple of the pixel size.
      const TestImage mask = MakeMask(layout, size.width, size.height,
                                      size.padding + 3, values, random);
      // Elements of a braced list are evaluated from left to right, so the five random draws land
      // in the same fields with any compiler, and the fixed seed then repeats the same options.
      const RecolorOptions options{static_cast<std::uint8_t>(random()),
                                   static_cast<std::uint8_t>(random()),
                                   static_cast<std::uint8_t>(random()),
                                   (random() & 1) != 0, (random() & 1) != 0};
      TestImage expected(size.width, size.height, 4, size.padding);
      ASSERT_TRUE(RecolorBgraReference(frame.const_bgra(),
                                       MaskViewOf(mask, layout), options,
                                       expected.bgra())
                      .ok());
      // Checked before the reference's output is used as the yardstick for the paths.
      ASSERT_TRUE(expected.PaddingIntact());
      for (KernelPath path : KernelPathsUnderTest()) {
        TestImage out(size.width, size.height, 4, size.padding);
        ASSERT_TRUE(RecolorBgra(frame.const_bgra(), MaskViewOf(mask, layout),
                                options, out.bgra(), path)
                        .ok());
        EXPECT_TRUE(SamePixels(out, expected));
        // Rows must end at the last pixel: a vector store that rounds the width up would spill
        // into the padding even though the pixels themselves are right.
        EXPECT_TRUE(out.PaddingIntact());
        // In place: the frame itself becomes the output.
        TestImage in_place = frame;
        ASSERT_TRUE(RecolorBgra(in_place.const_bgra(), MaskViewOf(mask, layout),
                                options, in_place.bgra(), path)
                        .ok());
        EXPECT_TRUE(SamePixels(in_place, expected));
        EXPECT_TRUE(in_place.PaddingIntact());
      }
      TestImage banded(size.width, size.height, 4, size.padding);
      // The overload with a context splits the image itself and takes no path, so one run per size
      // and layout is enough. A 1x1 image checks that a picture too small to split still works.
      ASSERT_TRUE(RecolorBgra(BandingContext(), frame.const_bgra(),
                              MaskViewOf(mask, layout), options, banded.bgra())
                      .ok());
      EXPECT_TRUE(SamePixels(banded, expected));
      EXPECT_TRUE(banded.PaddingIntact());
    }
  }
}

TEST(RecolorTest, RejectsBadGeometryAndWritesNothing) {
  TestImage frame(8, 4, 4, 0);
  TestImage out(8, 4, 4, 0);
  TestImage small(7, 4, 4, 0);
  TestImage gray(8, 4, 1, 0);
  const ConstMaskView mask =
      MaskOfGray8(gray.bytes.data(), 8, 4, gray.bytes_per_row);
  // A 4-byte pixel has channels 0 to 3, so 4 would read the next pixel's first byte, and at the
  // end of the last row it would read past the image.
  ConstMaskView fifth_byte = MaskOfBgra(frame.const_bgra(), MaskChannel::kRed);
  fifth_byte.channel = 4;
  // Copied from the view above, so the channel must go back to 0; otherwise the bad channel would
  // be a second reason to reject it.
  ConstMaskView three_byte_pixels = fifth_byte;
  three_byte_pixels.bytes_per_pixel = 3;
  three_byte_pixels.channel = 0;
  ConstMaskView short_rows = mask;
  // Eight one-byte pixels need at least 8 bytes per row, so 7 is the nearest value that is too
  // short.
  short_rows.bytes_per_row = 7;
  // The output starts one pixel into the frame and is one pixel narrower, so it still ends inside
  // each 32-byte row. Writing pixel x would destroy input pixel x + 1 before it is read, which is
  // why a partial overlap is refused although exact in-place use is allowed.
  BgraView overlapping = frame.bgra();
  overlapping.data += 4;
  overlapping.width = 7;
  // The remaining arguments of each case stay valid. For the shifted output, the frame and the
  // mask are narrowed to 7 as well, so their sizes agree and the overlap alone is left to reject.
  struct Case {
    const char* name;
    ConstBgraView frame;
    ConstMaskView mask;
    BgraView out;
  } cases[] = {
      {"null frame", {nullptr, 8, 4, 32}, mask, out.bgra()},
      {"empty frame", {frame.bytes.data(), 0, 4, 32}, mask, out.bgra()},
      {"output of another size", frame.const_bgra(), mask, small.bgra()},
      {"mask of another size", frame.const_bgra(),
       MaskOfGray8(gray.bytes.data(), 8, 3, 8), out.bgra()},
      {"mask rows too short", frame.const_bgra(), short_rows, out.bgra()},
      {"mask channel outside the pixel", frame.const_bgra(), fifth_byte,
       out.bgra()},
      {"3-byte mask pixels", frame.const_bgra(), three_byte_pixels, out.bgra()},
      {"output overlapping the mask", frame.const_bgra(),
       MaskOfBgra(out.const_bgra(), MaskChannel::kAlpha), out.bgra()},
      {"output shifted into the frame",
       {frame.bytes.data(), 7, 4, 32},
       MaskOfGray8(gray.bytes.data(), 7, 4, 8),
       overlapping},
  };
  for (const Case& c : cases) {
    // A new snapshot per case ties any stray write to the case that caused it.
    const std::vector<std::uint8_t> before = out.bytes;
    EXPECT_EQ(RecolorBgra(c.frame, c.mask, RecolorOptions(), c.out).code(),
              absl::StatusCode::kInvalidArgument)
        << c.name;
    EXPECT_EQ(
        RecolorBgraReference(c.frame, c.mask, RecolorOptions(), c.out).code(),
        absl::StatusCode::kInvalidArgument)
        << c.name;
    // The check has to hold for the banded overload too, where a late rejection could come after
    // some bands had already been written.
    EXPECT_EQ(
        RecolorBgra(BandingContext(), c.frame, c.mask, RecolorOptions(), c.out)
            .code(),
        absl::StatusCode::kInvalidArgument)
        << c.name;
    // Covers the three calls above at once: after a rejection the output buffer must be unchanged
    // byte for byte.
    EXPECT_EQ(out.bytes, before) << c.name;
  }
}

}  // namespace
}  // namespace kit
