// The three custom operators that only the delegate runs, checked against
// plain loops written here from their documented semantics: on XNNPACK's
// nodes, on the kernel's own loops (windows XNNPACK cannot express), and
// across a reference operator that splits the model into two kernels.
#include "tflite/custom_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/tflite_delegate/delegate_test_util.h"
#include "tflite/testing/model_builder.h"

namespace velmora::testing {
namespace {

using tflite::Padding;
using tflite::Pool2DParams;
using tflite::testing::ModelBuilder;

struct Image {
  int n, h, w, c;
  size_t size() const { return size_t(n) * h * w * c; }
  std::vector<int> shape() const { return {n, h, w, c}; }
};

// Output size and leading pad of one axis under SAME/VALID.
void PoolAxis(Padding padding, int in, int f, int s, int* out, int* pad) {
  if (padding == Padding::kSame) {
    *out = (in + s - 1) / s;
    *pad = std::max((*out - 1) * s + f - in, 0) / 2;
  } else {
    *out = (in - f) / s + 1;
    *pad = 0;
  }
}

struct Pooled {
  Image shape;
  std::vector<float> values, indices;
};

// Max of each window over in-image pixels, scanned column by column so that
// the first maximum in column-major order wins; index (y * W + x) * C + c.
Pooled ReferenceArgmaxPool(const std::vector<float>& x, Image in,
                           const Pool2DParams& p) {
  Pooled r;
  int pad_y, pad_x;
  r.shape = in;
  PoolAxis(p.padding, in.h, p.filter_h, p.stride_h, &r.shape.h, &pad_y);
  PoolAxis(p.padding, in.w, p.filter_w, p.stride_w, &r.shape.w, &pad_x);
  for (int n = 0; n < in.n; ++n) {
    for (int oy = 0; oy < r.shape.h; ++oy) {
      for (int ox = 0; ox < r.shape.w; ++ox) {
        for (int c = 0; c < in.c; ++c) {
          float best = 0;
          int best_at = -1;
          for (int dx = 0; dx < p.filter_w; ++dx) {
            for (int dy = 0; dy < p.filter_h; ++dy) {
              const int y = oy * p.stride_h + dy - pad_y;
              const int xx = ox * p.stride_w + dx - pad_x;
              if (y < 0 || y >= in.h || xx < 0 || xx >= in.w) continue;
              const int at = (y * in.w + xx) * in.c + c;
              const float v = x[size_t(n) * in.h * in.w * in.c + at];
              if (best_at < 0 || v > best) {
                best = v;
                best_at = at;
              }
            }
          }
          r.values.push_back(best);
          r.indices.push_back(float(best_at));
        }
      }
    }
  }
  return r;
}

std::vector<float> ReferenceUnpool(const Pooled& pooled,
                                   const std::vector<float>& values,
                                   Image out) {
  std::vector<float> y(out.size(), 0.0f);
  const size_t per_image = pooled.indices.size() / out.n;
  for (size_t i = 0; i < pooled.indices.size(); ++i) {
    const size_t image = i / per_image;
    y[image * out.h * out.w * out.c + size_t(pooled.indices[i])] = values[i];
  }
  return y;
}

struct PoolCase {
  std::string name;
  Image in;
  Pool2DParams params;
};

Pool2DParams Pool(int f, int s, Padding padding) {
  Pool2DParams p;
  p.filter_h = p.filter_w = f;
  p.stride_h = p.stride_w = s;
  p.padding = padding;
  return p;
}

std::vector<PoolCase> PoolCases() {
  return {
      // XNNPACK's own nodes: windows that tile the (padded) image.
      {"2x2_even", {1, 8, 6, 3}, Pool(2, 2, Padding::kSame)},
      {"2x2_odd_same", {2, 7, 5, 4}, Pool(2, 2, Padding::kSame)},
      {"3x3_same_pads_both_sides", {1, 7, 8, 2}, Pool(3, 3, Padding::kSame)},
      {"2x2_valid_even", {1, 6, 4, 5}, Pool(2, 2, Padding::kValid)},
      // The kernel's loops: overlapping windows, and VALID windows that leave
      // the last row and column out.
      {"3x3_stride2_same", {1, 9, 7, 3}, Pool(3, 2, Padding::kSame)},
      {"2x2_valid_odd", {1, 7, 5, 2}, Pool(2, 2, Padding::kValid)},
  };
}

void PrintTo(const PoolCase& c, std::ostream* os) { *os << c.name; }

// The cases whose windows do not overlap, where unpooling is exact.
std::vector<PoolCase> TilingPoolCases() {
  std::vector<PoolCase> out;
  for (const PoolCase& c : PoolCases()) {
    if (c.params.stride_h == c.params.filter_h) out.push_back(c);
  }
  return out;
}

class ArgmaxPoolTest : public ::testing::TestWithParam<PoolCase> {};
class ArgmaxPoolAcrossKernelsTest : public ArgmaxPoolTest {};

// x -> MaxPoolingWithArgmax2D -> values, indices (both graph outputs).
TEST_P(ArgmaxPoolTest, ValuesAndIndicesMatchThePlainLoop) {
  const PoolCase& tc = GetParam();
  const std::vector<float> x = RandomValues(tc.in.size(), 7);
  const Pooled want = ReferenceArgmaxPool(x, tc.in, tc.params);
  ModelBuilder b;
  const int in = b.AddInput(tc.in.shape());
  const int values = b.AddTensor(want.shape.shape());
  const int indices = b.AddTensor(want.shape.shape());
  b.AddCustomOperator(tflite::kMaxPoolingWithArgmax2D, {in}, {values, indices},
                      tflite::EncodePoolCustomOptions(tc.params));
  b.SetOutputs({values, indices});
  for (int threads : {1, 3}) {
    auto m = LoadModel(b.Build(), KitOptions(threads));
    ASSERT_TRUE(m.ok()) << m.status();
    EXPECT_TRUE((*m)->interpreter->reference_operators().empty());
    (*m)->SetInput(0, x);
    ASSERT_TRUE((*m)->interpreter->TryInvoke().ok());
    EXPECT_EQ((*m)->Output(0), want.values);
    EXPECT_EQ((*m)->Output(1), want.indices);
  }
}

// x -> pool -> unpool -> y, all in one kernel: the indices never leave
// XNNPACK where the windows allow it.
TEST_P(ArgmaxPoolTest, UnpoolingRestoresTheMaxima) {
  const PoolCase& tc = GetParam();
  const std::vector<float> x = RandomValues(tc.in.size(), 11);
  const Pooled pooled = ReferenceArgmaxPool(x, tc.in, tc.params);
  ModelBuilder b;
  const int in = b.AddInput(tc.in.shape());
  const int values = b.AddTensor(pooled.shape.shape());
  const int indices = b.AddTensor(pooled.shape.shape());
  const int out = b.AddTensor(tc.in.shape());
  b.AddCustomOperator(tflite::kMaxPoolingWithArgmax2D, {in}, {values, indices},
                      tflite::EncodePoolCustomOptions(tc.params));
  b.AddCustomOperator(tflite::kMaxUnpooling2D, {values, indices}, {out},
                      tflite::EncodePoolCustomOptions(tc.params));
  b.SetOutputs({out});
  auto m = LoadModel(b.Build(), KitOptions(2));
  ASSERT_TRUE(m.ok()) << m.status();
  (*m)->SetInput(0, x);
  ASSERT_TRUE((*m)->interpreter->TryInvoke().ok());
  if (tc.params.stride_h != tc.params.filter_h) {
    // Overlapping windows may send two maxima to one place; only the
    // positions that no window chose must be zero.
    const std::vector<float> y = (*m)->Output(0);
    std::vector<bool> chosen(tc.in.size(), false);
    const size_t per_image = pooled.indices.size() / tc.in.n;
    for (size_t i = 0; i < pooled.indices.size(); ++i) {
      chosen[i / per_image * tc.in.h * tc.in.w * tc.in.c +
             size_t(pooled.indices[i])] = true;
    }
    for (size_t i = 0; i < y.size(); ++i) {
      EXPECT_EQ(y[i], chosen[i] ? x[i] : 0.0f) << "element " << i;
    }
  } else {
    EXPECT_EQ((*m)->Output(0), ReferenceUnpool(pooled, pooled.values, tc.in));
  }
}

// pool -> TANH on the reference kernels -> unpool: two kernels, the indices
// cross the interpreter as flat indices.
TEST_P(ArgmaxPoolAcrossKernelsTest, IndicesCrossAReferenceOperator) {
  const PoolCase& tc = GetParam();
  const std::vector<float> x = RandomValues(tc.in.size(), 13);
  const Pooled pooled = ReferenceArgmaxPool(x, tc.in, tc.params);
  ModelBuilder b;
  const int in = b.AddInput(tc.in.shape());
  const int values = b.AddTensor(pooled.shape.shape());
  const int indices = b.AddTensor(pooled.shape.shape());
  const int squashed = b.AddTensor(pooled.shape.shape());
  const int out = b.AddTensor(tc.in.shape());
  b.AddCustomOperator(tflite::kMaxPoolingWithArgmax2D, {in}, {values, indices},
                      tflite::EncodePoolCustomOptions(tc.params));
  b.AddOperator(tflite::BuiltinOperator_TANH, {values}, {squashed});
  b.AddCustomOperator(tflite::kMaxUnpooling2D, {squashed, indices}, {out},
                      tflite::EncodePoolCustomOptions(tc.params));
  b.SetOutputs({out});
  auto m = LoadModel(b.Build(), KitOptions(2));
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_EQ((*m)->interpreter->delegate_kernel_count(), 2u);
  EXPECT_EQ((*m)->interpreter->reference_operators().size(), 1u);
  (*m)->SetInput(0, x);
  ASSERT_TRUE((*m)->interpreter->TryInvoke().ok());
  std::vector<float> squashed_values = pooled.values;
  for (float& v : squashed_values) v = std::tanh(v);
  const std::vector<float> want =
      ReferenceUnpool(pooled, squashed_values, tc.in);
  const std::vector<float> got = (*m)->Output(0);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], 1e-6f) << "element " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, ArgmaxPoolTest,
                         ::testing::ValuesIn(PoolCases()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Windows, ArgmaxPoolAcrossKernelsTest,
                         ::testing::ValuesIn(TilingPoolCases()),
                         [](const auto& info) { return info.param.name; });

// Equal maxima: the first in column-major window order is reported, on both
// the XNNPACK path (2x2 tiles) and the loop path (3x3 stride 2).
TEST(ArgmaxPoolTieTest, FirstMaximumInColumnMajorOrderWins) {
  // A 4x4 image; in each 2x2 tile, (y=0, x=1) and (y=1, x=0) hold the tile's
  // maximum.
  std::vector<float> x(16, 0.0f);
  for (int ty = 0; ty < 2; ++ty) {
    for (int tx = 0; tx < 2; ++tx) {
      x[(2 * ty) * 4 + 2 * tx + 1] = 5.0f;
      x[(2 * ty + 1) * 4 + 2 * tx] = 5.0f;
    }
  }
  for (const Pool2DParams& p :
       {Pool(2, 2, Padding::kValid), Pool(3, 2, Padding::kValid)}) {
    const Pooled want = ReferenceArgmaxPool(x, {1, 4, 4, 1}, p);
    ModelBuilder b;
    const int in = b.AddInput({1, 4, 4, 1});
    const int values = b.AddTensor(want.shape.shape());
    const int indices = b.AddTensor(want.shape.shape());
    b.AddCustomOperator(tflite::kMaxPoolingWithArgmax2D, {in},
                        {values, indices}, tflite::EncodePoolCustomOptions(p));
    b.SetOutputs({indices});
    auto m = LoadModel(b.Build(), KitOptions(1));
    ASSERT_TRUE(m.ok()) << m.status();
    (*m)->SetInput(0, x);
    ASSERT_TRUE((*m)->interpreter->TryInvoke().ok());
    EXPECT_EQ((*m)->Output(0), want.indices) << "filter " << p.filter_h;
  }
  // The 2x2 tile at the origin reports (y=1, x=0), flat index 4.
  EXPECT_EQ(ReferenceArgmaxPool(x, {1, 4, 4, 1}, Pool(2, 2, Padding::kValid))
                .indices[0],
            4.0f);
}

// Every small window geometry, 1-pixel images and windows larger than the
// image included: pooled values and indices match the plain loop, and where
// windows do not overlap, unpooling restores the maxima.
TEST(ArgmaxPoolSweepTest, SmallGeometries) {
  int accepted = 0;
  for (int h : {1, 2, 3, 5}) {
    for (int f : {1, 2, 3}) {
      for (int s : {1, 2, 3}) {
        for (Padding padding : {Padding::kSame, Padding::kValid}) {
          const Image in{1, h, h + 1, 2};
          const Pool2DParams p = Pool(f, s, padding);
          if (padding == Padding::kValid && f > h) continue;
          const std::vector<float> x = RandomValues(in.size(), 17);
          const Pooled want = ReferenceArgmaxPool(x, in, p);
          ModelBuilder b;
          const int input = b.AddInput(in.shape());
          const int values = b.AddTensor(want.shape.shape());
          const int indices = b.AddTensor(want.shape.shape());
          const int out = b.AddTensor(in.shape());
          b.AddCustomOperator(tflite::kMaxPoolingWithArgmax2D, {input},
                              {values, indices},
                              tflite::EncodePoolCustomOptions(p));
          b.AddCustomOperator(tflite::kMaxUnpooling2D, {values, indices}, {out},
                              tflite::EncodePoolCustomOptions(p));
          b.SetOutputs({values, indices, out});
          SCOPED_TRACE(::testing::Message()
                       << "size " << h << " filter " << f << " stride " << s
                       << " same " << (padding == Padding::kSame));
          auto m = LoadModel(b.Build(), KitOptions(2));
          if (!m.ok()) continue;  // a geometry the interpreter refuses
          ++accepted;
          EXPECT_TRUE((*m)->interpreter->reference_operators().empty());
          (*m)->SetInput(0, x);
          ASSERT_TRUE((*m)->interpreter->TryInvoke().ok());
          EXPECT_EQ((*m)->Output(0), want.values);
          EXPECT_EQ((*m)->Output(1), want.indices);
          if (s == f) {
            EXPECT_EQ((*m)->Output(2), ReferenceUnpool(want, want.values, in));
          }
        }
      }
    }
  }
  EXPECT_GT(accepted, 50);
}

// Convolution2DTransposeBias: every input pixel scatters x * w at stride s,
// cropped by the padding a forward convolution of the output would use.
std::vector<float> ReferenceTransposeConv(const std::vector<float>& x, Image in,
                                          const std::vector<float>& w, int kh,
                                          int kw,
                                          const std::vector<float>& bias,
                                          int stride, Padding padding,
                                          Image out) {
  int pad_y = 0, pad_x = 0;
  if (padding == Padding::kSame) {
    pad_y = std::max((in.h - 1) * stride + kh - out.h, 0) / 2;
    pad_x = std::max((in.w - 1) * stride + kw - out.w, 0) / 2;
  }
  std::vector<float> y(out.size());
  for (size_t i = 0; i < y.size(); ++i) y[i] = bias[i % out.c];
  for (int n = 0; n < in.n; ++n) {
    for (int iy = 0; iy < in.h; ++iy) {
      for (int ix = 0; ix < in.w; ++ix) {
        for (int ky = 0; ky < kh; ++ky) {
          for (int kx = 0; kx < kw; ++kx) {
            const int oy = iy * stride + ky - pad_y;
            const int ox = ix * stride + kx - pad_x;
            if (oy < 0 || oy >= out.h || ox < 0 || ox >= out.w) continue;
            for (int co = 0; co < out.c; ++co) {
              double acc = 0;
              for (int ci = 0; ci < in.c; ++ci) {
                acc +=
                    double(
                        x[((size_t(n) * in.h + iy) * in.w + ix) * in.c + ci]) *
                    w[((size_t(co) * kh + ky) * kw + kx) * in.c + ci];
              }
              y[((size_t(n) * out.h + oy) * out.w + ox) * out.c + co] +=
                  float(acc);
            }
          }
        }
      }
    }
  }
  return y;
}

struct TransposeCase {
  std::string name;
  Image in;
  int kernel, stride;
  Padding padding;
  Image out;
};

void PrintTo(const TransposeCase& c, std::ostream* os) { *os << c.name; }

class TransposeConvBiasTest : public ::testing::TestWithParam<TransposeCase> {};

TEST_P(TransposeConvBiasTest, MatchesThePlainScatter) {
  const TransposeCase& tc = GetParam();
  const std::vector<float> x = RandomValues(tc.in.size(), 3);
  const std::vector<float> w =
      RandomValues(size_t(tc.out.c) * tc.kernel * tc.kernel * tc.in.c, 4);
  const std::vector<float> bias = RandomValues(tc.out.c, 5);
  ModelBuilder b;
  const int in = b.AddInput(tc.in.shape());
  const int weights =
      b.AddConstant({tc.out.c, tc.kernel, tc.kernel, tc.in.c}, w);
  const int bias_t = b.AddConstant({tc.out.c}, bias);
  const int out = b.AddTensor(tc.out.shape());
  tflite::TransposeConvParams p;
  p.padding = tc.padding;
  p.stride_h = p.stride_w = tc.stride;
  b.AddCustomOperator(tflite::kConvolution2DTransposeBias,
                      {in, weights, bias_t}, {out},
                      tflite::EncodeTransposeConvCustomOptions(p));
  b.SetOutputs({out});
  auto m = LoadModel(b.Build(), KitOptions(2));
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_TRUE((*m)->interpreter->reference_operators().empty());
  (*m)->SetInput(0, x);
  ASSERT_TRUE((*m)->interpreter->TryInvoke().ok());
  const std::vector<float> want = ReferenceTransposeConv(
      x, tc.in, w, tc.kernel, tc.kernel, bias, tc.stride, tc.padding, tc.out);
  const std::vector<float> got = (*m)->Output(0);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], 1e-4f) << "element " << i;
  }
}

std::vector<TransposeCase> TransposeCases() {
  const Padding kSame = Padding::kSame, kValid = Padding::kValid;
  return {
      {"k2s2_same", {1, 4, 5, 3}, 2, 2, kSame, {1, 8, 10, 4}},
      {"k3s2_same_odd_output", {1, 4, 4, 2}, 3, 2, kSame, {1, 7, 7, 3}},
      // Odd total padding: the extra row and column are cropped at the
      // bottom and right.
      {"k2s2_same_odd_total", {1, 4, 3, 2}, 2, 2, kSame, {1, 7, 5, 3}},
      {"k4s2_same", {2, 3, 3, 2}, 4, 2, kSame, {2, 6, 6, 2}},
      // VALID with a bottom row and right column no tap reaches: bias only.
      {"k3s2_valid_extra", {1, 3, 3, 2}, 3, 2, kValid, {1, 8, 8, 2}},
      {"k3s1_same", {1, 5, 5, 4}, 3, 1, kSame, {1, 5, 5, 4}},
      // Outputs shorter than the stride: the kernel's own loop, since this
      // XNNPACK's deconvolution fails on them.
      {"k3s3_same_output_below_stride",
       {1, 1, 1, 2},
       3,
       3,
       kSame,
       {1, 1, 1, 3}},
      {"k2s3_same_one_axis_below_stride",
       {2, 1, 2, 2},
       2,
       3,
       kSame,
       {2, 2, 4, 3}},
  };
}

INSTANTIATE_TEST_SUITE_P(Shapes, TransposeConvBiasTest,
                         ::testing::ValuesIn(TransposeCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmora::testing
