// The two third-party image models on the reference kernels, against
// TensorFlow's own results: MobileNet classifies the burger photo as class
// 934, and DeepLab reproduces the golden segmentation mask of the horse and
// rider.
#include <algorithm>
#include <string>

#include "gtest/gtest.h"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"
#include "tests/tflite/test_util.h"

namespace tflite::testing {
namespace {

// Each test calls Build first, since FeedImage writes into the allocated input tensor, then
// invokes and reads the output. The skip in SetUp keeps the test body from running when the models
// are absent.
class ImageModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ThirdPartyDir();
    if (dir_.empty()) {
      GTEST_SKIP() << "no third-party models: " << VELMORA_SHARED_DIR
                   << "/models/thirdparty is absent";
    }
  }

  // Decodes an image as RGB (OpenCV decodes BGR) scaled to [-1, 1], into
  // the interpreter's first input.
  void FeedImage(const std::string& file, Interpreter& interpreter) {
    // imread reports a missing or undecodable file by returning an empty Mat, not by throwing, so
    // the result is checked before use.
    cv::Mat bgr = cv::imread(dir_ + "/fixtures/" + file, cv::IMREAD_COLOR);
    ASSERT_FALSE(bgr.empty()) << file;
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    const TfLiteTensor* in = interpreter.input_tensor(0);
    ASSERT_EQ(in->dims->size, 4);
    // Nothing is resized here: the fixture must already have the height and width of the model's
    // NHWC input.
    ASSERT_EQ(rgb.rows, in->dims->data[1]);
    ASSERT_EQ(rgb.cols, in->dims->data[2]);
    ASSERT_EQ(in->dims->data[3], 3);
    float* dst = interpreter.typed_input_tensor<float>(0);
    for (int y = 0; y < rgb.rows; ++y) {
      // Each row pointer is fetched anew because a Mat may pad its rows, while the tensor is
      // packed tightly.
      const uint8_t* row = rgb.ptr<uint8_t>(y);
      // Byte 0 becomes -1, and byte 255 becomes (255 - 127.5) / 127.5 = 1.
      for (int i = 0; i < rgb.cols * 3; ++i) {
        *dst++ = (static_cast<float>(row[i]) - 127.5f) / 127.5f;
      }
    }
  }

  // Returns an interpreter with allocated tensors, or null after recording why. The checks are
  // EXPECTs with explicit returns because gtest's ASSERT macros need a function returning void.
  std::unique_ptr<Interpreter> Build(const std::string& file) {
    absl::StatusOr<LoadedModel> loaded = LoadModel(ReadFile(dir_ + "/" + file));
    EXPECT_TRUE(loaded.ok()) << loaded.status();
    if (!loaded.ok()) return nullptr;
    // The fixture holds the model so that it outlives the interpreter built over it, which is a
    // local of the test body.
    loaded_ = *std::move(loaded);
    absl::StatusOr<std::unique_ptr<Interpreter>> interpreter =
        BuildReferenceInterpreter(*loaded_.model);
    EXPECT_TRUE(interpreter.ok()) << interpreter.status();
    if (!interpreter.ok()) return nullptr;
    EXPECT_EQ((*interpreter)->AllocateTensors(), kTfLiteOk);
    return *std::move(interpreter);
  }

  std::string dir_;
  LoadedModel loaded_;
};

TEST_F(ImageModelTest, MobileNetFindsTheCheeseburger) {
  std::unique_ptr<Interpreter> interpreter =
      Build("mobilenet_v1_0.25_224_1_default_1.tflite");
  ASSERT_NE(interpreter, nullptr);
  FeedImage("burger-224.png", *interpreter);
  ASSERT_EQ(interpreter->Invoke(), kTfLiteOk);
  const float* p = interpreter->typed_output_tensor<float>(0);
  const int top = static_cast<int>(std::max_element(p, p + 1001) - p);
  EXPECT_EQ(top, 934);
  EXPECT_NEAR(p[934], 0.988f, 0.01f);
  // The scores are probabilities, so they must add up to 1 within float rounding.
  float sum = 0;
  for (int i = 0; i < 1001; ++i) sum += p[i];
  EXPECT_NEAR(sum, 1.0f, 1e-4f);
}

TEST_F(ImageModelTest, DeepLabReproducesTheGoldenMask) {
  std::unique_ptr<Interpreter> interpreter = Build("deeplabv3.tflite");
  ASSERT_NE(interpreter, nullptr);
  FeedImage("segmentation_input_rotation0.jpg", *interpreter);
  ASSERT_EQ(interpreter->Invoke(), kTfLiteOk);

  cv::Mat golden =
      cv::imread(dir_ + "/fixtures/segmentation_golden_rotation0.png",
                 cv::IMREAD_GRAYSCALE);
  // This also catches a golden file that could not be read, which gives 0 rows.
  ASSERT_EQ(golden.rows, 257);
  ASSERT_EQ(golden.cols, 257);
  const float* logits = interpreter->typed_output_tensor<float>(0);
  int differing = 0;
  int person = 0;
  int horse = 0;
  for (int y = 0; y < 257; ++y) {
    for (int x = 0; x < 257; ++x) {
      // Each pixel has 21 consecutive class scores, in row-major order: pixel y=1, x=2 starts at
      // (257 + 2) * 21 = 5439.
      const float* l = logits + (y * 257 + x) * 21;
      const int label = static_cast<int>(std::max_element(l, l + 21) - l);
      person += label == 15;
      horse += label == 13;
      // The golden image stores ten times the label, so person (15) is grey level 150 and horse
      // (13) is 130.
      differing += golden.at<uint8_t>(y, x) != label * 10;
    }
  }
  RecordProperty("differing_pixels", differing);
  // 257 * 257 / 100 is 660 in integer arithmetic, so just under 1% of the pixels may differ.
  EXPECT_LT(differing, 257 * 257 / 100);
  // Both subjects are there at roughly their golden sizes (22121, 18884).
  EXPECT_NEAR(person, 22121, 660);
  EXPECT_NEAR(horse, 18884, 660);
}

}  // namespace
}  // namespace tflite::testing
