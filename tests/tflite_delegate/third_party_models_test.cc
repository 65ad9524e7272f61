// The third-party models run on the delegate path and give TensorFlow's
// expected results; the partition (which operators XNNPACK took) is pinned
// too, so that a model silently falling back to the reference kernels fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/tflite_delegate/delegate_test_util.h"

namespace velmora::testing {
namespace {

// Each test loads a model file, checks how its operators were divided between the delegate and the
// reference kernels, feeds inputs, invokes, and compares the outputs with known values. Load
// returns null once it has recorded a failure, so a test must check the pointer before using it.
// The tests share no state: each builds its own interpreter, and the whole set runs once per
// thread count.
class ThirdPartyModelTest : public ::testing::TestWithParam<int> {
 protected:
  // A skip raised here also keeps the test body from running, so Load is never reached without the
  // folder.
  void SetUp() override {
    if (!SharedDirPresent()) {
      GTEST_SKIP() << "shared model folder " << VELMORA_SHARED_DIR
                   << " is absent";
    }
  }

  // The model on the delegate path with GetParam() threads.
  std::unique_ptr<LoadedModel> Load(const std::string& name) {
    auto bytes = ReadFile(ThirdPartyPath(name));
    // EXPECT rather than ASSERT, because ASSERT returns void and cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(bytes.ok()) << bytes.status();
    if (!bytes.ok()) return nullptr;
    auto loaded = LoadModel(*std::move(bytes), KitOptions(GetParam()));
    EXPECT_TRUE(loaded.ok()) << name << ": " << loaded.status();
    return loaded.ok() ? *std::move(loaded) : nullptr;
  }
};

// An RGB fixture scaled to (p - 127.5) / 127.5, NHWC.
std::vector<float> ImageInput(const std::string& fixture, int size) {
  cv::Mat bgr =
      cv::imread(ThirdPartyPath("fixtures/" + fixture), cv::IMREAD_COLOR);
  // Nothing is resized here, so the fixture must already measure size x size.
  EXPECT_EQ(bgr.rows, size);
  EXPECT_EQ(bgr.cols, size);
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  std::vector<float> out;
  out.reserve(size_t(size) * size * 3);
  for (int y = 0; y < rgb.rows; ++y) {
    for (int x = 0; x < rgb.cols; ++x) {
      const cv::Vec3b p = rgb.at<cv::Vec3b>(y, x);
      // Byte 0 becomes -1 and 255 becomes 1.
      for (int c = 0; c < 3; ++c) out.push_back((p[c] - 127.5f) / 127.5f);
    }
  }
  return out;
}

TEST_P(ThirdPartyModelTest, AddModelsAreExact) {
  auto add = Load("add.bin");
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->interpreter->delegate_kernel_count(), 1u);
  EXPECT_TRUE(add->interpreter->reference_operators().empty());
  const std::vector<float> in = RandomValues(8 * 8 * 3, 1);
  add->SetInput(0, in);
  ASSERT_TRUE(add->interpreter->TryInvoke().ok());
  const std::vector<float> out = add->Output(0);
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // Doubling a float is exact short of overflow, so only the second addition rounds and strict
    // equality can be demanded.
    ASSERT_EQ(out[i], (in[i] + in[i]) + in[i]) << "element " << i;
  }

  auto multi = Load("multi_add.bin");
  ASSERT_NE(multi, nullptr);
  EXPECT_TRUE(multi->interpreter->reference_operators().empty());
  for (int i = 0; i < 4; ++i) {
    // Inputs hold 1, 2, 3 and 4; the expected 6 equals 1+2+3 and 9 equals 2+3+4.
    multi->SetInput(i, std::vector<float>(8 * 8 * 3, float(i + 1)));
  }
  ASSERT_TRUE(multi->interpreter->TryInvoke().ok());
  for (float x : multi->Output(0)) ASSERT_EQ(x, 6.0f);
  for (float y : multi->Output(1)) ASSERT_EQ(y, 9.0f);
}

TEST_P(ThirdPartyModelTest, Float16WeightsSumTo8112) {
  auto m = Load("test_model_redux_precision.bin");
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->interpreter->reference_operators().empty());
  m->SetInput(0, std::vector<float>(5 * 5 * 3, 1.0f));
  ASSERT_TRUE(m->interpreter->TryInvoke().ok());
  const std::vector<float> out = m->Output(0);
  ASSERT_EQ(out.size(), 5u * 5 * 16);
  // The total fits a 3x3 window of ones over three channels with zero padding: 4 corners of 12, 12
  // edges of 18 and 9 interior cells of 27 make 507, times 16 channels is 8112.
  EXPECT_EQ(std::accumulate(out.begin(), out.end(), 0.0), 8112.0);
  EXPECT_EQ(out[0], 12.0f);                 // corner
  EXPECT_EQ(out[(1 * 5 + 2) * 16], 27.0f);  // interior
}

TEST_P(ThirdPartyModelTest, SineModelWithinTolerance) {
  auto m = Load("hello_world_float.tflite");
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->interpreter->reference_operators().empty());
  // One interpreter serves all four inputs, so repeated invocation is tested too; sin(5) is about
  // -0.96, which covers negative output.
  for (float x : {0.0f, 1.0f, 3.0f, 5.0f}) {
    m->SetInput(0, {x});
    ASSERT_TRUE(m->interpreter->TryInvoke().ok());
    EXPECT_NEAR(m->Output(0)[0], std::sin(x), 0.05f) << "x = " << x;
  }
}

TEST_P(ThirdPartyModelTest, MobileNetFindsTheCheeseburger) {
  auto m = Load("mobilenet_v1_0.25_224_1_default_1.tflite");
  ASSERT_NE(m, nullptr);
  // Every operator, SQUEEZE and SOFTMAX included, runs in one runtime.
  EXPECT_EQ(m->interpreter->delegate_kernel_count(), 1u);
  EXPECT_TRUE(m->interpreter->reference_operators().empty());
  m->SetInput(0, ImageInput("burger-224.png", 224));
  ASSERT_TRUE(m->interpreter->TryInvoke().ok());
  const std::vector<float> p = m->Output(0);
  ASSERT_EQ(p.size(), 1001u);
  const auto best = std::max_element(p.begin(), p.end());
  // The 1001 scores are the 1000 ImageNet classes behind a background entry, which moves
  // cheeseburger from 933 to 934.
  EXPECT_EQ(best - p.begin(), 934);
  EXPECT_NEAR(*best, 0.988f, 0.01f);
}

TEST_P(ThirdPartyModelTest, DeepLabReproducesTheGoldenMask) {
  auto m = Load("deeplabv3.tflite");
  ASSERT_NE(m, nullptr);
  // CONCATENATION has no XNNPACK node here: it runs on the reference kernel
  // between two runtimes.
  EXPECT_EQ(m->interpreter->delegate_kernel_count(), 2u);
  // Must stop the test on failure, since element 0 is read next as an index into the graph's
  // operators.
  ASSERT_EQ(m->interpreter->reference_operators().size(), 1u);
  EXPECT_EQ(m->interpreter->graph()
                .operators[m->interpreter->reference_operators()[0]]
                .builtin_code,
            tflite::BuiltinOperator_CONCATENATION);

  m->SetInput(0, ImageInput("segmentation_input_rotation0.jpg", 257));
  ASSERT_TRUE(m->interpreter->TryInvoke().ok());
  const std::vector<float> logits = m->Output(0);
  ASSERT_EQ(logits.size(), 257u * 257 * 21);
  cv::Mat golden =
      cv::imread(ThirdPartyPath("fixtures/segmentation_golden_rotation0.png"),
                 cv::IMREAD_GRAYSCALE);
  // An unreadable file gives an empty Mat and stops here, before the loop reads its pixels through
  // a flat index.
  ASSERT_EQ(golden.rows, 257);
  ASSERT_EQ(golden.cols, 257);
  int differing = 0, person = 0, horse = 0;
  for (int i = 0; i < 257 * 257; ++i) {
    const float* l = &logits[size_t(i) * 21];
    const int cls = int(std::max_element(l, l + 21) - l);
    // The golden picture stores class times 10 as grey, so class 15 appears as 150 and class 13 as
    // 130.
    differing += golden.data[i] != cls * 10;
    person += cls == 15;
    horse += cls == 13;
  }
  // Integer division gives 660, so at most 659 of the 66049 pixels may differ.
  EXPECT_LT(differing, 257 * 257 / 100);
  EXPECT_GT(person, 20000);
  EXPECT_GT(horse, 17000);
}

INSTANTIATE_TEST_SUITE_P(Threads, ThirdPartyModelTest, ::testing::Values(1, 4),
                         [](const auto& info) {
                           // Becomes the test name's suffix, threads1 or threads4; gtest requires
                           // it to be unique.
                           return "threads" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace velmora::testing
