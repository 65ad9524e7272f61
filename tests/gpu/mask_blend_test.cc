// The mask blend kernel: hand-computed pixels, every implementation against
// the reference on every (channel, mask) value pair and on odd sizes with
// padded rows (also in place and in bands), and its argument checks.
#include "kit/gpu/kernels/mask_blend.h"

#include <array>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/gpu/test_images.h"

namespace kit {
namespace {

// With one pixel per thread allowed, even tiny images are split, into no more than three bands.
// The static is built on first use and lives until the program ends, so the returned reference
// stays valid for all tests.
GpuContext& BandingContext() {
  static std::shared_ptr<GpuContext> context = [] {
    GpuContext::Options options;
    options.max_threads = 3;
    options.pixels_per_thread = 1;
    return *GpuContext::Create(options);
  }();
  return *context;
}

// A BGRA mask whose red and alpha hold `values` (the library's mask layout)
// and whose green and blue hold noise the kernel must ignore.
TestImage MakeMask(int width, int height, int padding,
                   const std::vector<std::uint8_t>& values,
                   std::mt19937& random) {
  TestImage mask(width, height, 4, padding);
  // The noise has to go in first; filling afterwards would overwrite the mask values.
  mask.FillRandom(random);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Red and alpha get the same value, so one image serves views of either channel. `values`
      // must hold width * height entries, row by row.
      mask.pixel(x, y)[2] = mask.pixel(x, y)[3] = values[y * width + x];
    }
  }
  return mask;
}

class MaskBlendOnEachPathTest : public KernelPathTest {};
INSTANTIATE_KERNEL_PATHS(MaskBlendOnEachPathTest);

TEST_P(MaskBlendOnEachPathTest, HandComputedPixels) {
  using Pixel = std::array<std::uint8_t, 4>;  // B, G, R, A.
  // With m the mask value, or 255 minus it when inverted, each colour is round((frame * m +
  // background * (255 - m)) / 255). Alpha is not blended but copied from the frame.
  struct Case {
    const char* name;
    bool invert;
    std::uint8_t mask;
    Pixel expected;
  } cases[] = {
      {"255 keeps the frame", false, 255, {10, 20, 30, 40}},
      {"0 shows the background, alpha of the frame",
       false,
       0,
       {200, 100, 0, 40}},
      // (10*128 + 200*127)/255 = 104.8, (20*128 + 100*127)/255 = 59.8,
      // (30*128 + 0*127)/255 = 15.06.
      {"128 mixes", false, 128, {105, 60, 15, 40}},
      {"inverted 255 shows the background", true, 255, {200, 100, 0, 40}},
      // m = 255 - 64 = 191: (10*191 + 200*64)/255 = 57.69,
      // (20*191 + 100*64)/255 = 40.08, (30*191)/255 = 22.47.
      {"inverted 64", true, 64, {58, 40, 22, 40}},
  };
  constexpr int kWidth = 9;  // Eight pixels for the vector loop, one tail.
  std::mt19937 random(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestImage frame(kWidth, 1, 4, 0);
    TestImage background(kWidth, 1, 4, 0);
    for (int x = 0; x < kWidth; ++x) {
      const Pixel f{10, 20, 30, 40};
      // The background's alpha of 255 differs from the frame's 40, so the expected alpha of 40
      // shows which image it was taken from.
      const Pixel b{200, 100, 0, 255};
      std::copy(f.begin(), f.end(), frame.pixel(x, 0));
      std::copy(b.begin(), b.end(), background.pixel(x, 0));
    }
    // All nine pixels share one mask value, so the vector loop and the tail must give the same
    // answer. Green and blue still differ from pixel to pixel.
    const TestImage mask = MakeMask(
        kWidth, 1, 0, std::vector<std::uint8_t>(kWidth, c.mask), random);
    // The view only points into `mask`, which has to stay alive while the kernels run.
    const ConstMaskView view = MaskOfBgra(mask.const_bgra(), MaskChannel::kRed);
    auto check = [&](TestImage& out) {
      for (int x = 0; x < kWidth; ++x) {
        const std::uint8_t* p = out.pixel(x, 0);
        // The extra parentheses keep the preprocessor from splitting the braced list at its commas
        // into several macro arguments.
        EXPECT_EQ((Pixel{p[0], p[1], p[2], p[3]}), c.expected) << "x " << x;
      }
    };
    TestImage out(kWidth, 1, 4, 0);
    // The reference is held to the hand-computed numbers too. The tests below compare the fast
    // paths with the reference alone, so this is what ties them to known results.
    ASSERT_TRUE(BlendBgraByMaskReference(frame.const_bgra(),
                                         background.const_bgra(), view,
                                         {c.invert}, out.bgra())
                    .ok());
    check(out);
    for (KernelPath path : KernelPathsUnderTest()) {
      TestImage fast(kWidth, 1, 4, 0);
      ASSERT_TRUE(BlendBgraByMask(frame.const_bgra(), background.const_bgra(),
                                  view, {c.invert}, fast.bgra(), path)
                      .ok());
      check(fast);
    }
  }
}

TEST_P(MaskBlendOnEachPathTest, FastMatchesReferenceOnEveryValuePair) {
  std::mt19937 random(2);
  // The column carries the channel value and the row the mask value, so the 65536 pixels cover
  // each pair once per colour channel.
  TestImage frame(256, 256, 4, 0);
  TestImage background(256, 256, 4, 0);
  TestImage gray(256, 256, 1, 0);
  std::vector<std::uint8_t> values(256 * 256);
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      std::uint8_t* f = frame.pixel(x, y);
      std::uint8_t* b = background.pixel(x, y);
      f[0] = static_cast<std::uint8_t>(x);
      f[1] = static_cast<std::uint8_t>(255 - x);
      // Multiplying by an odd number modulo 256 only reorders the 256 values, so each row still
      // holds every red value once. For x = 40, y = 10 the sum 290 wraps to 34.
      f[2] = static_cast<std::uint8_t>(x * 7 + y);
      f[3] = static_cast<std::uint8_t>(x ^ y);
      b[0] = static_cast<std::uint8_t>(255 - x);
      b[1] = static_cast<std::uint8_t>(x);
      b[2] = static_cast<std::uint8_t>(x * 3);
      // The frame's alpha is x ^ y and the background's is y, which agree only in column 0, so
      // taking alpha from the wrong image cannot go unnoticed.
      b[3] = static_cast<std::uint8_t>(y);
      // The same value goes to the grey image and to the list behind the BGRA mask, so the three
      // layouts below describe one and the same mask.
      values[y * 256 + x] = *gray.pixel(x, y) = static_cast<std::uint8_t>(y);
    }
  }
  const TestImage mask = MakeMask(256, 256, 0, values, random);
  // The views differ in bytes per pixel and in the channel's offset, the two things a kernel must
  // honour to find the mask value.
  const ConstMaskView layouts[] = {
      MaskOfBgra(mask.const_bgra(), MaskChannel::kRed),
      MaskOfBgra(mask.const_bgra(), MaskChannel::kAlpha),
      MaskOfGray8(gray.bytes.data(), 256, 256, gray.bytes_per_row)};
  for (const ConstMaskView& view : layouts) {
    for (bool invert : {false, true}) {
      SCOPED_TRACE("channel " + std::to_string(view.channel) + " invert " +
                   std::to_string(invert));
      TestImage expected(256, 256, 4, 0);
      ASSERT_TRUE(BlendBgraByMaskReference(frame.const_bgra(),
                                           background.const_bgra(), view,
                                           {invert}, expected.bgra())
                      .ok());
      for (KernelPath path : KernelPathsUnderTest()) {
        TestImage out(256, 256, 4, 0);
        ASSERT_TRUE(BlendBgraByMask(frame.const_bgra(), background.const_bgra(),
                                    view, {invert}, out.bgra(), path)
                        .ok());
        // No tolerance is involved: a fast path must round as the reference does for each pair, so
        // an approximate division by 255 that is off by one anywhere fails here.
        EXPECT_TRUE(SamePixels(out, expected))
            << "path " << static_cast<int>(path);
      }
    }
  }
}

TEST_P(MaskBlendOnEachPathTest, FastMatchesReferenceOnOddSizesWithPaddedRows) {
  // Widths 1 and 7 never fill a step of eight pixels, 9 leaves one over, 31 leaves seven and 250
  // leaves two.
  struct Size {
    int width;
    int height;
    int padding;
  } sizes[] = {{1, 1, 0}, {7, 3, 4}, {9, 5, 64}, {31, 17, 4}, {250, 3, 24}};
  std::mt19937 random(3);
  for (const Size& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" +
                 std::to_string(size.height));
    TestImage frame(size.width, size.height, 4, size.padding);
    // The three inputs get different strides. At width 7 with padding 4, frame rows take 28 + 4 =
    // 32 bytes, background rows 28 + 12 = 40 and mask rows 28 + 7 = 35, so using one image's
    // stride for another picks up wrong pixels.
    TestImage background(size.width, size.height, 4, size.padding + 8);
    frame.FillRandom(random);
    background.FillRandom(random);
    std::vector<std::uint8_t> values(size.width * size.height);
    for (std::uint8_t& v : values) v = static_cast<std::uint8_t>(random());
    const TestImage mask =
        MakeMask(size.width, size.height, size.padding + 3, values, random);
    const ConstMaskView view = MaskOfBgra(mask.const_bgra(), MaskChannel::kRed);
    // One random bit chooses the inversion for each size; the fixed seed makes it the same choice
    // on each run.
    const MaskBlendOptions options{(random() & 1) != 0};
    TestImage expected(size.width, size.height, 4, size.padding);
    ASSERT_TRUE(BlendBgraByMaskReference(frame.const_bgra(),
                                         background.const_bgra(), view, options,
                                         expected.bgra())
                    .ok());
    // The reference's own output is checked first, since the paths below are measured against it.
    ASSERT_TRUE(expected.PaddingIntact());
    for (KernelPath path : KernelPathsUnderTest()) {
      TestImage out(size.width, size.height, 4, size.padding);
      ASSERT_TRUE(BlendBgraByMask(frame.const_bgra(), background.const_bgra(),
                                  view, options, out.bgra(), path)
                      .ok());
      EXPECT_TRUE(SamePixels(out, expected));
      EXPECT_TRUE(out.PaddingIntact());
      // A copy, because the original frame is still needed by the remaining paths. Output that
      // coincides exactly with an input is allowed, so a kernel must read a pixel before it
      // overwrites it.
      TestImage in_place = frame;
      ASSERT_TRUE(BlendBgraByMask(in_place.const_bgra(),
                                  background.const_bgra(), view, options,
                                  in_place.bgra(), path)
                      .ok());
      EXPECT_TRUE(SamePixels(in_place, expected));
      // The background may be the output as well. Its rows are longer than the frame's, so here
      // the output stride differs from the one used above.
      TestImage over_background = background;
      ASSERT_TRUE(BlendBgraByMask(frame.const_bgra(),
                                  over_background.const_bgra(), view, options,
                                  over_background.bgra(), path)
                      .ok());
      EXPECT_TRUE(SamePixels(over_background, expected));
    }
    TestImage banded(size.width, size.height, 4, size.padding);
    // This overload takes a context instead of a path, so it runs once per size, outside the path
    // loop. Bands must meet without gaps or overlaps, even where an image has fewer rows than
    // there are threads.
    ASSERT_TRUE(BlendBgraByMask(BandingContext(), frame.const_bgra(),
                                background.const_bgra(), view, options,
                                banded.bgra())
                    .ok());
    EXPECT_TRUE(SamePixels(banded, expected));
    EXPECT_TRUE(banded.PaddingIntact());
  }
}

TEST(MaskBlendTest, RejectsBadGeometryAndWritesNothing) {
  TestImage frame(8, 4, 4, 0);
  TestImage background(8, 4, 4, 0);
  TestImage out(8, 4, 4, 0);
  TestImage small(7, 4, 4, 0);
  TestImage gray(8, 4, 1, 0);
  const ConstMaskView mask =
      MaskOfGray8(gray.bytes.data(), 8, 4, gray.bytes_per_row);
  // Starts as a valid view of a BGRA image. Channel 0 lies inside a 3-byte pixel, so the pixel
  // size is the only thing left to reject.
  ConstMaskView three_byte_pixels =
      MaskOfBgra(frame.const_bgra(), MaskChannel::kRed);
  three_byte_pixels.bytes_per_pixel = 3;
  three_byte_pixels.channel = 0;
  // Each case spoils one argument and keeps the others valid, so a rejection can be traced to a
  // single check. The last case reads its mask from the output's own alpha bytes: unlike the frame
  // and the background, the mask may not share memory with the output.
  struct Case {
    const char* name;
    ConstBgraView frame;
    ConstBgraView background;
    ConstMaskView mask;
    BgraView out;
  } cases[] = {
      {"null frame",
       {nullptr, 8, 4, 32},
       background.const_bgra(),
       mask,
       out.bgra()},
      {"background of another size", frame.const_bgra(), small.const_bgra(),
       mask, out.bgra()},
      {"mask of another size", frame.const_bgra(), background.const_bgra(),
       MaskOfGray8(gray.bytes.data(), 8, 3, 8), out.bgra()},
      {"output of another size", frame.const_bgra(), background.const_bgra(),
       mask, small.bgra()},
      {"3-byte mask pixels", frame.const_bgra(), background.const_bgra(),
       three_byte_pixels, out.bgra()},
      {"output overlapping the mask", frame.const_bgra(),
       background.const_bgra(),
       MaskOfBgra(out.const_bgra(), MaskChannel::kAlpha), out.bgra()},
  };
  for (const Case& c : cases) {
    // Taken afresh for each case, so a stray write is reported under the case that made it.
    const std::vector<std::uint8_t> before = out.bytes;
    EXPECT_EQ(BlendBgraByMask(c.frame, c.background, c.mask, {}, c.out).code(),
              absl::StatusCode::kInvalidArgument)
        << c.name;
    EXPECT_EQ(BlendBgraByMaskReference(c.frame, c.background, c.mask, {}, c.out)
                  .code(),
              absl::StatusCode::kInvalidArgument)
        << c.name;
    // The banded overload has to reject the same arguments as the single-threaded one and the
    // reference.
    EXPECT_EQ(BlendBgraByMask(BandingContext(), c.frame, c.background, c.mask,
                              {}, c.out)
                  .code(),
              absl::StatusCode::kInvalidArgument)
        << c.name;
    // Compares the whole buffer after the three calls, so a rejection that comes after some pixels
    // were written also fails.
    EXPECT_EQ(out.bytes, before) << c.name;
  }
}

}  // namespace
}  // namespace kit
