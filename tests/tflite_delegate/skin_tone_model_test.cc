// The hand-designed skin-tone network: it loads at both shipped tensor sizes,
// runs on the GPU delegate (its custom operators have no reference kernel),
// and its mask follows the picture.
#include "tflite/testing/skin_tone_model.h"

#include <algorithm>
#include <array>
#include <vector>

#include "gtest/gtest.h"
#include "tests/tflite_delegate/delegate_test_util.h"

namespace velmora::testing {
namespace {

using Rgb = std::array<float, 3>;

// A width x height RGB0 image of `background` with a centred disc of
// `disc` whose radius is a quarter of the smaller side.
std::vector<float> DiscImage(int width, int height, Rgb background, Rgb disc) {
  std::vector<float> image(static_cast<size_t>(width) * height * 4, 0.0f);
  const float radius = std::min(width, height) / 4.0f;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const float dx = x + 0.5f - width / 2.0f;
      const float dy = y + 0.5f - height / 2.0f;
      const Rgb& c = dx * dx + dy * dy <= radius * radius ? disc : background;
      std::copy(c.begin(), c.end(), image.begin() + (y * width + x) * 4);
    }
  }
  return image;
}

struct Size {
  int width;
  int height;
};

class SkinToneModelTest : public ::testing::TestWithParam<Size> {};

TEST_P(SkinToneModelTest, MaskIsHighOnSkinAndLowOnPlainBackgrounds) {
  const Size size = GetParam();
  auto loaded =
      LoadModel(tflite::testing::BuildSkinToneModel(size.width, size.height),
                KitOptions(1));
  ASSERT_TRUE(loaded.ok()) << loaded.status();
  LoadedModel& model = **loaded;
  // Every operator, the three custom ones included, runs on the delegate.
  EXPECT_TRUE(model.interpreter->reference_operators().empty());
  ASSERT_EQ(model.interpreter->output_tensor(0)->dims->size, 4);

  const Rgb light_skin{224 / 255.0f, 172 / 255.0f, 150 / 255.0f};
  const Rgb dark_skin{141 / 255.0f, 85 / 255.0f, 36 / 255.0f};
  const Rgb blue{40 / 255.0f, 80 / 255.0f, 200 / 255.0f};
  const Rgb green{40 / 255.0f, 180 / 255.0f, 60 / 255.0f};
  const Rgb grey{0.5f, 0.5f, 0.5f};
  for (const Rgb& skin : {light_skin, dark_skin}) {
    for (const Rgb& background : {blue, green, grey}) {
      model.SetInput(0, DiscImage(size.width, size.height, background, skin));
      ASSERT_EQ(model.interpreter->Invoke(), kTfLiteOk);
      const std::vector<float> mask = model.Output(0);
      ASSERT_EQ(mask.size(), static_cast<size_t>(size.width) * size.height);
      const float centre =
          mask[(size.height / 2) * size.width + size.width / 2];
      const float corner = mask[2 * size.width + 2];
      EXPECT_GT(centre, 0.9f);
      EXPECT_LT(corner, 0.05f);
      for (float v : mask) {
        ASSERT_GE(v, 0.0f);
        ASSERT_LE(v, 1.0f);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ShippedSizes, SkinToneModelTest,
                         ::testing::Values(Size{256, 256}, Size{256, 144}));

TEST(SkinToneModelReferenceTest, RefusesToRunWithoutTheDelegate) {
  auto loaded =
      LoadModel(tflite::testing::BuildSkinToneModel(256, 144), std::nullopt);
  ASSERT_TRUE(loaded.ok()) << loaded.status();
  EXPECT_NE((*loaded)->interpreter->Invoke(), kTfLiteOk);
}

}  // namespace
}  // namespace velmora::testing
