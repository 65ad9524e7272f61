// End to end through the public segmenter over the library's own bundle
// (its graph resource and the model files it ships): one output frame per
// input frame, each the person mask of its frame's size. The mask's values
// are checked on a skin-coloured disc when the bundle ships the
// hand-designed skin-tone network, and on an evaluation photo of the person
// dataset in ../shared (skipped when that is absent) when it ships a trained
// person model.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"
#include "platform/cf_holder.h"
#include "platform/ns_bundle.h"
#include "segmenter/velmora.h"
#include "tests/modules/pipeline_test_support.h"

namespace velmora::testing {
namespace {

// Collects copies of the delivered masks.
class MaskCollector : public VelmoraDelegate {
 public:
  void velmoraDidOutputPixelBuffer(Velmora* /*velmora*/,
                                   CVPixelBufferRef pixelBuffer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    masks_.push_back(PixelBufferRef::Retaining(pixelBuffer));
    arrived_.notify_all();
  }

  // Waits until `count` masks have arrived (or a generous time has passed).
  std::vector<PixelBufferRef> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(60),
                      [&] { return masks_.size() >= count; });
    return masks_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<PixelBufferRef> masks_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string ShippedModelPath() {
  return NSBundle::bundleForClass<Velmora>()->resourcePath() +
         "/velmora.tflite";
}

bool ShipsTheSkinToneNetwork() {
  return ReadFile(ShippedModelPath()) == SquareSkinModel();
}

// Submits each frame once the previous output has arrived, so none is
// refused, and returns the outputs.
std::vector<PixelBufferRef> Segment(const std::vector<PixelBufferRef>& frames) {
  std::shared_ptr<Velmora> segmenter = Velmora::init();
  EXPECT_NE(segmenter->kitGraph(), nullptr);
  auto collector = std::make_shared<MaskCollector>();
  segmenter->setDelegate(collector);
  segmenter->startGraph();
  for (size_t i = 0; i < frames.size(); ++i) {
    segmenter->processVideoFrame(frames[i].get());
    collector->WaitFor(i + 1);
  }
  std::vector<PixelBufferRef> masks = collector->WaitFor(frames.size());
  segmenter.reset();
  return masks;
}

// Whatever model ships: one mask of the frame's size per frame. With the
// skin-tone network the mask is also known: high on the disc, low around it.
TEST(VelmoraBundleTest, EveryFrameComesBackAsItsMask) {
  const bool known_mask = ShipsTheSkinToneNetwork();
  const std::vector<PixelBufferRef> frames = {MakeDiscFrame(640, 480),
                                              MakeDiscFrame(480, 640, kGreen),
                                              MakeDiscFrame(1280, 720)};
  const std::vector<PixelBufferRef> masks = Segment(frames);
  ASSERT_EQ(masks.size(), frames.size());
  for (size_t i = 0; i < masks.size(); ++i) {
    const MaskSummary mask = Summarize(masks[i].get());
    EXPECT_EQ(mask.width, CVPixelBufferGetWidth(frames[i].get()));
    EXPECT_EQ(mask.height, CVPixelBufferGetHeight(frames[i].get()));
    EXPECT_TRUE(mask.red_equals_alpha);
    EXPECT_TRUE(mask.green_blue_zero);
    if (known_mask) {
      EXPECT_GT(mask.centre, 230);
      EXPECT_LT(mask.corner, 13);
    }
  }
}

// An evaluation photo of the person dataset and its hand-made mask.
constexpr char kPhoto[] = "/data/ccp/photos/0900.jpg";
constexpr char kTruth[] = "/data/ccp/masks/0900.png";

TEST(VelmoraBundleTest, TrainedModelSegmentsAPersonPhoto) {
  if (ShipsTheSkinToneNetwork()) {
    GTEST_SKIP() << "the bundle ships the hand-designed skin-tone network";
  }
  const cv::Mat photo = cv::imread(std::string(VELMORA_SHARED_DIR) + kPhoto);
  const cv::Mat truth = cv::imread(std::string(VELMORA_SHARED_DIR) + kTruth,
                                   cv::IMREAD_GRAYSCALE);
  if (photo.empty() || truth.empty()) {
    GTEST_SKIP() << "the person photos of ../shared/data/ccp are not here";
  }
  CVPixelBufferRef raw = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(photo.cols, photo.rows,
                                kCVPixelFormatType_32BGRA, nullptr, &raw),
            kCVReturnSuccess);
  PixelBufferRef frame = PixelBufferRef::Adopting(raw);
  CVPixelBufferLockBaseAddress(raw, 0);
  cv::Mat bgra(photo.rows, photo.cols, CV_8UC4,
               CVPixelBufferGetBaseAddress(raw),
               CVPixelBufferGetBytesPerRow(raw));
  cv::cvtColor(photo, bgra, cv::COLOR_BGR2BGRA);
  CVPixelBufferUnlockBaseAddress(raw, 0);

  const std::vector<PixelBufferRef> masks = Segment({frame});
  ASSERT_EQ(masks.size(), 1u);
  CVPixelBufferRef mask = masks[0].get();
  ASSERT_EQ(CVPixelBufferGetWidth(mask), static_cast<size_t>(photo.cols));
  ASSERT_EQ(CVPixelBufferGetHeight(mask), static_cast<size_t>(photo.rows));
  CVPixelBufferLockBaseAddress(mask, kCVPixelBufferLock_ReadOnly);
  const auto* base =
      static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(mask));
  const size_t stride = CVPixelBufferGetBytesPerRow(mask);
  std::int64_t both = 0, either = 0;
  for (int y = 0; y < photo.rows; ++y) {
    for (int x = 0; x < photo.cols; ++x) {
      const bool ours = base[y * stride + 4 * x + 2] >= 128;
      const bool person = truth.at<std::uint8_t>(y, x) >= 128;
      both += ours && person;
      either += ours || person;
    }
  }
  CVPixelBufferUnlockBaseAddress(mask, kCVPixelBufferLock_ReadOnly);
  ASSERT_GT(either, 0);
  EXPECT_GT(static_cast<double>(both) / either, 0.75);
}

}  // namespace
}  // namespace velmora::testing
