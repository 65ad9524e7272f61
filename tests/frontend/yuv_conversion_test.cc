/*
 * Checks the conversions between 4:2:0 YUV and BGRA in both directions. Yuv and Bgra own the
 * buffers, prefilled with one marker byte, and hand their pointers and strides to the kernels.
 * Random pictures go through the best and the reference kernels, whose whole buffers must match.
 * Flat colours and odd-sized pictures then go through each kernel choice in turn and are checked
 * against fixed values. The last test runs PictureConverter against swscale, forwards from one
 * BGRA picture and backwards from swscale's own YUV, so that an error in one direction does not
 * count in the other.
 */
#include "frontend/video/yuv_conversion.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "frontend/video/av_support.h"
#include "gtest/gtest.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace velmora::video {
namespace {

constexpr YuvKind kKinds[] = {{YuvMatrix::kBt601, false},
                              {YuvMatrix::kBt601, true},
                              {YuvMatrix::kBt709, false},
                              {YuvMatrix::kBt709, true}};

// Prefill for the buffers, padding included. A stray write shows up as a changed byte, unless it
// happens to write this same value.
constexpr std::uint8_t kUntouched = 0xA5;

// A 4:2:0 picture with padded rows; the padding must stay untouched.
struct Yuv {
  // Chroma rows get one byte more padding than luma rows, so they are padded even when `padding`
  // is 0, and the two strides differ in parity from case to case. Width 33 with padding 7 gives
  // y_stride 40 and c_stride 17 + 7 + 1 = 25.
  Yuv(int width, int height, int padding)
      : width(width),
        height(height),
        y_stride(width + padding),
        c_stride((width + 1) / 2 + padding + 1),
        y(static_cast<std::size_t>(y_stride) * height, kUntouched),
        u(static_cast<std::size_t>(c_stride) * ((height + 1) / 2), kUntouched),
        v(u) {}
  // The returned pointers lead into the vectors, so they hold only while this object lives and its
  // vectors are not resized. U and V share one stride.
  Yuv420Planes planes() {
    return {y.data(), y_stride, u.data(), c_stride, v.data(), c_stride};
  }
  ConstYuv420Planes const_planes() const {
    return {y.data(), y_stride, u.data(), c_stride, v.data(), c_stride};
  }
  // The declaration order matters: members are initialised in this order, the vectors' sizes are
  // computed from the strides, and v is copied from u.
  int width, height, y_stride, c_stride;
  std::vector<std::uint8_t> y, u, v;
};

// Stride and padding count bytes, not pixels: width 2 with padding 3 gives a stride of 11, so the
// second row does not start on a 4-byte boundary.
struct Bgra {
  Bgra(int width, int height, int padding)
      : width(width),
        height(height),
        stride(4 * width + padding),
        pixels(static_cast<std::size_t>(stride) * height, kUntouched) {}
  std::uint8_t* at(int x, int y) { return &pixels[y * stride + 4 * x]; }
  int width, height, stride;
  std::vector<std::uint8_t> pixels;
};

// Fills padding as well as pixels, so source padding that leaks into a result can make two kernels
// differ. The cast keeps the low 8 bits of each draw, and a fixed seed repeats the same bytes on
// each run.
void Randomize(std::vector<std::uint8_t>& bytes, unsigned seed) {
  std::mt19937 random(seed);
  for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
}

// The kernels' own forms must give the reference's bytes exactly, and
// write nothing past a row's last pixel, whatever the size and strides:
// sizes around the 32-pixel step, odd widths and heights, odd paddings.
TEST(YuvConversionTest, FastFormsMatchTheReferenceOnOddSizesAndStrides) {
  // GTEST_SKIP returns from the test body, so no shape is tried on such a processor.
  if (!YuvKernelsUseAvx2()) GTEST_SKIP() << "the processor has no AVX2";
  struct Shape {
    int width, height, padding;
  };
  // Widths 31, 32 and 33 stand on either side of one whole step. 1x1 has no whole 2x2 block at
  // all, and 1279 ends in a long partial step.
  const Shape shapes[] = {{1, 1, 0},   {2, 2, 3},   {31, 3, 1},  {32, 2, 0},
                          {33, 5, 7},  {64, 1, 5},  {65, 7, 13}, {97, 9, 2},
                          {768, 4, 0}, {1279, 3, 9}};
  unsigned seed = 1;
  for (const Shape& shape : shapes) {
    for (const YuvKind& kind : kKinds) {
      SCOPED_TRACE(::testing::Message()
                   << shape.width << "x" << shape.height << " padding "
                   << shape.padding << " matrix "
                   << static_cast<int>(kind.matrix) << " full "
                   << kind.full_range);
      Yuv source(shape.width, shape.height, shape.padding);
      // Advancing the seed for each plane gives every plane of every case its own data, so swapped
      // U and V planes would show.
      Randomize(source.y, seed++);
      Randomize(source.u, seed++);
      Randomize(source.v, seed++);
      Bgra fast(shape.width, shape.height, shape.padding);
      // Copied before either conversion, so both outputs start from the same bytes and the vector
      // comparison below covers the padding too.
      Bgra plain = fast;
      Yuv420ToBgra(source.const_planes(), fast.pixels.data(), fast.stride,
                   shape.width, shape.height, kind, YuvKernels::kBest);
      Yuv420ToBgra(source.const_planes(), plain.pixels.data(), plain.stride,
                   shape.width, shape.height, kind, YuvKernels::kReference);
      EXPECT_EQ(fast.pixels, plain.pixels);
      // Without padding this index would be the next row's first pixel, or past the end for a
      // single row. Checking the reference's buffer is enough, because the fast one has just been
      // compared with it in full.
      if (shape.padding > 0) {
        EXPECT_EQ(plain.pixels[4 * shape.width], kUntouched);
      }

      Bgra picture(shape.width, shape.height, shape.padding);
      Randomize(picture.pixels, seed++);
      Yuv fast_yuv(shape.width, shape.height, shape.padding);
      Yuv plain_yuv = fast_yuv;
      BgraToYuv420(picture.pixels.data(), picture.stride, fast_yuv.planes(),
                   shape.width, shape.height, kind, YuvKernels::kBest);
      BgraToYuv420(picture.pixels.data(), picture.stride, plain_yuv.planes(),
                   shape.width, shape.height, kind, YuvKernels::kReference);
      EXPECT_EQ(fast_yuv.y, plain_yuv.y);
      EXPECT_EQ(fast_yuv.u, plain_yuv.u);
      EXPECT_EQ(fast_yuv.v, plain_yuv.v);
      if (shape.padding > 0) {
        EXPECT_EQ(plain_yuv.y[shape.width], kUntouched);
        // The first byte after the chroma samples of row 0, with the width rounded up: width 33
        // has 17 samples, so index 17.
        EXPECT_EQ(plain_yuv.u[(shape.width + 1) / 2], kUntouched);
      }
    }
  }
}

// Known colours in each standard (the values of the standards' own
// tables), both ways.
TEST(YuvConversionTest, KnownColoursHaveTheirStandardValues) {
  struct Case {
    YuvKind kind;
    std::uint8_t b, g, r;
    int y, u, v;
  };
  // Limited range puts luma in 16 to 235, full range in 0 to 255. For BT.601 red, luma is 16 + 219
  // * 0.299 = 81.5 in limited range and 255 * 0.299 = 76.2 in full range; BT.709 weighs red by
  // 0.2126, which gives 62.6.
  const Case cases[] = {
      {{YuvMatrix::kBt601, false}, 255, 255, 255, 235, 128, 128},
      {{YuvMatrix::kBt601, false}, 0, 0, 0, 16, 128, 128},
      {{YuvMatrix::kBt601, false}, 0, 0, 255, 81, 90, 240},
      {{YuvMatrix::kBt601, false}, 255, 0, 0, 41, 240, 110},
      {{YuvMatrix::kBt601, true}, 0, 0, 255, 76, 85, 255},
      {{YuvMatrix::kBt601, true}, 128, 128, 128, 128, 128, 128},
      {{YuvMatrix::kBt709, false}, 0, 0, 255, 63, 102, 240},
      {{YuvMatrix::kBt709, false}, 0, 255, 0, 173, 42, 26},
      {{YuvMatrix::kBt709, true}, 255, 255, 255, 255, 128, 128},
  };
  for (const YuvKernels kernels : {YuvKernels::kReference, YuvKernels::kBest}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << "BGR " << int{c.b} << "," << int{c.g} << "," << int{c.r}
                   << " matrix " << static_cast<int>(c.kind.matrix) << " full "
                   << c.kind.full_range);
      // Wide enough for the fast forms' whole blocks.
      Bgra picture(64, 2, 0);
      for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 64; ++x) {
          std::uint8_t* p = picture.at(x, y);
          p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 255;
        }
      }
      Yuv yuv(64, 2, 0);
      BgraToYuv420(picture.pixels.data(), picture.stride, yuv.planes(), 64, 2,
                   c.kind, kernels);
      EXPECT_NEAR(yuv.y[0], c.y, 1);
      // Index 64 + 63 is the last pixel of the second row, and chroma index 31 is the last of the
      // 32 samples in the only chroma row. Together with the first pixel they cover both ends of
      // the picture.
      EXPECT_NEAR(yuv.y[yuv.y_stride + 63], c.y, 1);
      EXPECT_NEAR(yuv.u[31], c.u, 1);
      EXPECT_NEAR(yuv.v[31], c.v, 1);

      Bgra back(64, 2, 0);
      // Reads back the YUV just made, not the table's values, so the rounding of both directions
      // adds up; hence the wider tolerance of 2.
      Yuv420ToBgra(yuv.const_planes(), back.pixels.data(), back.stride, 64, 2,
                   c.kind, kernels);
      const std::uint8_t* p = back.at(63, 1);
      EXPECT_NEAR(p[0], c.b, 2);
      EXPECT_NEAR(p[1], c.g, 2);
      EXPECT_NEAR(p[2], c.r, 2);
      // The YUV planes carry no alpha, so the conversion has to write 255 itself. The buffer's
      // prefill is another value, so an alpha byte left unwritten would fail here.
      EXPECT_EQ(p[3], 255);
    }
  }
}

// A chroma sample is the mean of its 2x2 pixels; at an odd right or bottom
// edge, of the pixels that exist. Reading back, each pixel takes its own
// block's chroma.
TEST(YuvConversionTest, ChromaCoversItsOwnBlockAtOddEdges) {
  const YuvKind kind{YuvMatrix::kBt601, true};
  for (const YuvKernels kernels : {YuvKernels::kReference, YuvKernels::kBest}) {
    // 35x3: grey, except the last column and the last row, blue.
    Bgra picture(35, 3, 4);
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 35; ++x) {
        std::uint8_t* p = picture.at(x, y);
        // Column 34 is alone in chroma column 17 and row 2 is alone in chroma row 1, so these
        // blocks are one pixel wide or high. Averaging in a pixel beyond the edge would pull them
        // away from blue.
        const bool edge = x == 34 || y == 2;
        p[0] = edge ? 255 : 128, p[1] = edge ? 0 : 128, p[2] = edge ? 0 : 128;
        p[3] = 255;
      }
    }
    // The mixed block: pixels (0,0) and (1,1) blue, the others red.
    for (int i = 0; i < 2; ++i) {
      picture.at(i, i)[0] = 255, picture.at(i, i)[1] = 0,
                    picture.at(i, i)[2] = 0;
      picture.at(1 - i, i)[0] = 0, picture.at(1 - i, i)[1] = 0,
                        picture.at(1 - i, i)[2] = 255;
    }
    Yuv yuv(35, 3, 3);
    BgraToYuv420(picture.pixels.data(), picture.stride, yuv.planes(), 35, 3,
                 kind, kernels);
    // Blue alone: U 255 (full range); the red and blue mix: their means.
    EXPECT_NEAR(yuv.u[17], 255, 1);                // last column, first rows
    // Chroma row 1, sample 3: it covers pixels 6 and 7 of picture row 2, which are read back
    // below.
    EXPECT_NEAR(yuv.u[yuv.c_stride + 3], 255, 1);  // last row
    EXPECT_NEAR(yuv.u[1], 128, 1);                 // grey
    // 85 is the U of red and 107 the V of blue. Two pixels of each colour give a U of 170 and a V
    // of 181.
    EXPECT_NEAR(yuv.u[0], (255 + 85) / 2, 1);
    EXPECT_NEAR(yuv.v[0], (107 + 255) / 2, 1);

    Bgra back(35, 3, 4);
    Yuv420ToBgra(yuv.const_planes(), back.pixels.data(), back.stride, 35, 3,
                 kind, kernels);
    EXPECT_NEAR(back.at(34, 0)[0], 255, 3);  // still blue
    // Pixel 33 uses chroma sample 16 and pixel 34 uses sample 17. A conversion that interpolated
    // chroma between samples would tint this grey pixel blue.
    EXPECT_NEAR(back.at(33, 0)[0], 128, 3);  // its neighbour still grey
    EXPECT_NEAR(back.at(6, 2)[0], 255, 3);
    EXPECT_NEAR(back.at(6, 1)[0], 128, 3);
  }
}

// The command's converter takes its own kernels for 4:2:0 at one size;
// they must agree with swscale on what the range flag and the colour space
// mean, both ways (pictures flat over each 2x2 block, so that chroma
// filtering does not enter).
TEST(YuvConversionTest, ConverterAgreesWithSwscale) {
  // Both sizes are even, so each chroma sample has a whole 2x2 block behind it.
  constexpr int kWidth = 96, kHeight = 36;
  Bgra picture(kWidth, kHeight, 0);
  std::mt19937 random(7);
  for (int y = 0; y < kHeight; y += 2) {
    for (int x = 0; x < kWidth; x += 2) {
      const std::uint8_t b = random(), g = random(), r = random();
      for (int k = 0; k < 4; ++k) {
        // k counts through the block: 0 to 3 give the offsets (0,0), (1,0), (0,1) and (1,1).
        std::uint8_t* p = picture.at(x + k % 2, y + k / 2);
        p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
      }
    }
  }
  struct Case {
    AVPixelFormat format;
    bool full_range;
    AVColorSpace colorspace;
  };
  const Case cases[] = {{AV_PIX_FMT_YUV420P, false, AVCOL_SPC_UNSPECIFIED},
                        {AV_PIX_FMT_YUV420P, false, AVCOL_SPC_SMPTE170M},
                        {AV_PIX_FMT_YUV420P, true, AVCOL_SPC_BT709},
                        {AV_PIX_FMT_YUVJ420P, true, AVCOL_SPC_BT470BG}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "range " << c.full_range << " space "
                                      << static_cast<int>(c.colorspace));
    Yuv ours(kWidth, kHeight, 0), theirs(kWidth, kHeight, 0);
    // The entries not listed are null, and zero in the stride arrays: packed BGRA uses one plane
    // of the four that swscale's interface takes.
    const std::uint8_t* source[4] = {picture.pixels.data()};
    const int source_stride[4] = {picture.stride};
    std::uint8_t* ours_planes[4] = {ours.y.data(), ours.u.data(),
                                    ours.v.data()};
    // Serves both YUV pictures, since they are built with the same size and padding.
    const int yuv_strides[4] = {ours.y_stride, ours.c_stride, ours.c_stride};
    PictureConverter converter;
    ASSERT_TRUE(converter.Convert(
        source, source_stride, kWidth, kHeight, AV_PIX_FMT_BGRA, ours_planes,
        yuv_strides, kWidth, kHeight, c.format, c.full_range, c.colorspace));
    // swscale alone: a scaled-size-0 trick is not available, so call it.
    SwsContext* sws = sws_getContext(
        kWidth, kHeight, AV_PIX_FMT_BGRA, kWidth, kHeight, c.format,
        SWS_POINT | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    ASSERT_NE(sws, nullptr);
    const int space =
        c.colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : c.colorspace;
    // The 1 marks the BGRA side as full range, and c.full_range applies to the YUV side.
    // Brightness 0 with contrast and saturation 1 << 16, which is 1.0 in 16.16 fixed point, leaves
    // the colours unadjusted.
    sws_setColorspaceDetails(sws, sws_getCoefficients(space), 1,
                             sws_getCoefficients(space), c.full_range, 0,
                             1 << 16, 1 << 16);
    std::uint8_t* theirs_planes[4] = {theirs.y.data(), theirs.u.data(),
                                      theirs.v.data()};
    sws_scale(sws, source, source_stride, 0, kHeight, theirs_planes,
              yuv_strides);
    sws_freeContext(sws);
    int worst = 0;
    for (std::size_t i = 0; i < ours.y.size(); ++i) {
      worst = std::max(worst, std::abs(ours.y[i] - theirs.y[i]));
    }
    // Each chroma row ends in one padding byte, which holds the same prefill in both pictures and
    // adds no difference while it stays untouched. The subtraction is done in int, so it cannot
    // wrap.
    for (std::size_t i = 0; i < ours.u.size(); ++i) {
      worst = std::max(worst, std::abs(ours.u[i] - theirs.u[i]));
      worst = std::max(worst, std::abs(ours.v[i] - theirs.v[i]));
    }
    EXPECT_LE(worst, 2);

    // And back, from swscale's YUV.
    Bgra back_ours(kWidth, kHeight, 0), back_theirs(kWidth, kHeight, 0);
    const std::uint8_t* yuv_source[4] = {theirs.y.data(), theirs.u.data(),
                                         theirs.v.data()};
    std::uint8_t* ours_out[4] = {back_ours.pixels.data()};
    // The same converter object now runs the opposite direction, so it must cope with its formats
    // changing between calls.
    ASSERT_TRUE(converter.Convert(yuv_source, yuv_strides, kWidth, kHeight,
                                  c.format, ours_out, source_stride, kWidth,
                                  kHeight, AV_PIX_FMT_BGRA, c.full_range,
                                  c.colorspace));
    sws = sws_getContext(kWidth, kHeight, c.format, kWidth, kHeight,
                         AV_PIX_FMT_BGRA, SWS_POINT | SWS_ACCURATE_RND, nullptr,
                         nullptr, nullptr);
    ASSERT_NE(sws, nullptr);
    // The two ranges trade places here, because YUV is now the source.
    sws_setColorspaceDetails(sws, sws_getCoefficients(space), c.full_range,
                             sws_getCoefficients(space), 1, 0, 1 << 16,
                             1 << 16);
    std::uint8_t* theirs_out[4] = {back_theirs.pixels.data()};
    sws_scale(sws, yuv_source, yuv_strides, 0, kHeight, theirs_out,
              source_stride);
    sws_freeContext(sws);
    worst = 0;
    for (std::size_t i = 0; i < back_ours.pixels.size(); ++i) {
      worst = std::max(worst,
                       std::abs(back_ours.pixels[i] - back_theirs.pixels[i]));
    }
    EXPECT_LE(worst, 3);
  }
}

}  // namespace
}  // namespace velmora::video
