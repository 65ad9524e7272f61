// The committed models load, have the input and output shapes the
// segmentation subgraph needs, use only operators the delegate runs, and
// segment evaluation photos well through the delegate path with the
// pipeline's preprocessing (whole photo stretched to the tensor, mask scaled
// back to the photo).
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "opencv2/imgcodecs.hpp"
#include "tflite/builtin_ops.h"
#include "tflite/file_format.h"
#include "tflite/schema/schema_generated.h"
#include "training/tools/model_runner.h"

namespace velmora::training {
namespace {

// Height comes before width, in the order of the tensor's {1, height, width, 4} dimensions, so a
// row ending 144, 256 describes an input wider than it is tall.
struct ModelFile {
  const char* name;
  int height;
  int width;
};

// Every test here loops over this table, so a row added to it needs its file under resources and
// is held to the shape, operator and accuracy checks alike.
constexpr ModelFile kModels[] = {
    {"velmora.tflite", 256, 256},
    {"velmora_landscape.tflite", 144, 256},
    {"velmora_accurate.tflite", 256, 256},
    {"velmora_accurate_landscape.tflite", 144, 256},
};

std::string ModelPath(const ModelFile& m) {
  return std::string(VELMORA_SOURCE_DIR) + "/resources/" + m.name;
}

std::string CcpDir() { return std::string(VELMORA_SHARED_DIR) + "/data/ccp"; }

TEST(CommittedModelsTest, LoadWithThePipelineShapesOnBothPaths) {
  for (const ModelFile& m : kModels) {
    SCOPED_TRACE(m.name);
    // Each file is loaded afresh for either path, so a model that works on only one of them still
    // fails.
    for (bool delegate : {false, true}) {
      auto model = RunnableModel::Load(ModelPath(m), delegate, 1);
      ASSERT_TRUE(model.ok()) << model.status();
      tflite::Interpreter& interpreter = (*model)->interpreter();
      const TfLiteTensor* in = interpreter.input_tensor(0);
      const TfLiteTensor* out = interpreter.output_tensor(0);
      // The rank must be asserted first, because the next check reads four entries of dims->data,
      // which holds only dims->size of them.
      ASSERT_EQ(in->dims->size, 4);
      EXPECT_EQ(std::vector<int>(in->dims->data, in->dims->data + 4),
                (std::vector<int>{1, m.height, m.width, 4}));
      EXPECT_EQ(in->type, kTfLiteFloat32);
      ASSERT_EQ(out->dims->size, 4);
      // Only the batch and channel counts are fixed at 1; the output's height and width are left
      // unchecked.
      EXPECT_EQ(out->dims->data[0], 1);
      EXPECT_EQ(out->dims->data[3], 1);
      EXPECT_EQ(out->type, kTfLiteFloat32);
      if (delegate) {
        // The whole network runs inside the delegate.
        EXPECT_TRUE(interpreter.reference_operators().empty());
      }
    }
  }
}

TEST(CommittedModelsTest, UseOnlyOperatorsTheDelegateRunsExactly) {
  const std::set<int32_t> allowed = {tflite::BuiltinOperator_CONV_2D,
                                     tflite::BuiltinOperator_DEPTHWISE_CONV_2D,
                                     tflite::BuiltinOperator_ADD,
                                     tflite::BuiltinOperator_RESIZE_BILINEAR,
                                     tflite::BuiltinOperator_LOGISTIC};
  for (const ModelFile& m : kModels) {
    SCOPED_TRACE(m.name);
    auto model = tflite::FlatBufferModel::VerifyAndBuildFromFile(ModelPath(m));
    ASSERT_TRUE(model.ok()) << model.status();
    const tflite::schema::Model& file = *(*model)->GetModel();
    // The file lists the kinds of operator it uses here, apart from the nodes that refer to them,
    // so no walk over the graph is needed.
    for (const tflite::schema::OperatorCode* code : *file.operator_codes()) {
      EXPECT_TRUE(allowed.count(tflite::file::EffectiveCode(*code)))
          << tflite::BuiltinOperatorName(tflite::file::EffectiveCode(*code));
    }
  }
}

TEST(CommittedModelsTest, SegmentEvaluationPhotosThroughTheDelegate) {
  if (!std::filesystem::is_directory(CcpDir())) {
    GTEST_SKIP() << "no evaluation photos: " << CcpDir() << " is absent";
  }
  // Evaluation photos (0805-1004), never trained on.
  const std::vector<std::string> photos = {"0810", "0850", "0890",
                                           "0930", "0970", "1000"};
  for (const ModelFile& m : kModels) {
    SCOPED_TRACE(m.name);
    auto model = RunnableModel::Load(ModelPath(m), /*delegate=*/true, 1);
    ASSERT_TRUE(model.ok()) << model.status();
    double sum = 0;
    for (const std::string& id : photos) {
      SCOPED_TRACE(id);
      auto rgb = ReadRgb(CcpDir() + "/photos/" + id + ".jpg");
      ASSERT_TRUE(rgb.ok()) << rgb.status();
      cv::Mat truth =
          cv::imread(CcpDir() + "/masks/" + id + ".png", cv::IMREAD_GRAYSCALE);
      // imread reports a missing or unreadable file as an empty matrix and does not throw.
      ASSERT_FALSE(truth.empty());
      ASSERT_TRUE((*model)->SetInputFromRgb(*rgb, 0.0f, 1.0f).ok());
      ASSERT_TRUE((*model)->Invoke().ok());
      const cv::Mat values = (*model)->Output();
      double lo = 0, hi = 0;
      // The extremes bound all the values, so two checks cover the whole output.
      cv::minMaxLoc(values, &lo, &hi);
      EXPECT_GE(lo, 0.0);
      EXPECT_LE(hi, 1.0);
      auto mask = MaskToFrame(values, rgb->cols, rgb->rows);
      ASSERT_TRUE(mask.ok()) << mask.status();
      // The & and | below need matrices of equal size.
      ASSERT_EQ(mask->size(), truth.size());
      // Both thresholds make the same cut for whole numbers: 127 is background, 128 is person.
      const cv::Mat ours = *mask >= 128, theirs = truth > 127;
      const double inter = cv::countNonZero(ours & theirs);
      const double uni = cv::countNonZero(ours | theirs);
      // Two empty masks agree fully, so they score 1 instead of dividing 0 by 0. Otherwise 800
      // shared pixels in a union of 1000 give 0.8.
      const double iou = uni > 0 ? inter / uni : 1.0;
      EXPECT_GT(iou, 0.7);
      sum += iou;
    }
    // The mean is stricter than the limit per photo: six photos at 0.8 each pass 0.7, yet their
    // sum of 4.8 misses the 5.1 needed here.
    EXPECT_GT(sum / photos.size(), 0.85);
  }
}

}  // namespace
}  // namespace velmora::training
