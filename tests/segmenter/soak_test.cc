// A long run of the segmenter: 100,000 frames through a pass-through graph
// with a slow delegate, fed as fast as the limit allows; then a teardown
// while frames are still in flight. Leaks show under LeakSanitizer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

#include "gtest/gtest.h"
#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer_pool.h"
#include "segmenter/velmora.h"
#include "tests/segmenter/segmenter_test_support.h"

namespace {

using segmenter_testing::ParseConfig;
using segmenter_testing::TempBundle;
using segmenter_testing::TestVelmora;
using segmenter_testing::TheProbe;
using segmenter_testing::WaitForNoLiveStages;

constexpr std::uint32_t kFrames = 100000;

// Reads the frame number from each buffer and spends a little time on it.
class SlowDelegate : public VelmoraDelegate {
 public:
  void velmoraDidOutputPixelBuffer(Velmora* /*velmora*/,
                                   CVPixelBufferRef pixelBuffer) override {
    std::uint32_t number = 0;
    CVPixelBufferLockBaseAddress(pixelBuffer, kCVPixelBufferLock_ReadOnly);
    std::memcpy(&number, CVPixelBufferGetBaseAddress(pixelBuffer),
                sizeof(number));
    CVPixelBufferUnlockBaseAddress(pixelBuffer, kCVPixelBufferLock_ReadOnly);
    if (delivered_.load() > 0 && number <= last_) ++outOfOrder_;
    last_ = number;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
    ++delivered_;
  }

  std::uint32_t delivered() const { return delivered_.load(); }
  int outOfOrder() const { return outOfOrder_.load(); }

 private:
  std::atomic<std::uint32_t> delivered_{0};
  std::atomic<int> outOfOrder_{0};
  std::uint32_t last_ = 0;  // Deliveries come one at a time.
};

TEST(VelmoraSoakTest, HundredThousandFramesThenTeardownMidStream) {
  TheProbe().Reset();
  TempBundle bundle;
  bundle.WriteGraph("velmora_gpu", ParseConfig(R"pb(
                      input_stream: "input_video"
                      node {
                        calculator: "SegmenterTestEnterCalculator"
                        input_stream: "input_video"
                        output_stream: "entered"
                      }
                      node {
                        calculator: "SegmenterTestLeaveCalculator"
                        input_stream: "entered"
                        output_stream: "output_video"
                      }
                    )pb"));
  TestVelmora::setClassBundle(bundle.bundle());

  CVPixelBufferPoolRef rawPool = nullptr;
  ASSERT_EQ(CVPixelBufferPoolCreate(32, 24, kCVPixelFormatType_32BGRA, nullptr,
                                    nullptr, &rawPool),
            kCVReturnSuccess);
  const PixelBufferPoolRef pool = PixelBufferPoolRef::Adopting(rawPool);

  auto delegate = std::make_shared<SlowDelegate>();
  std::shared_ptr<TestVelmora> segmenter = Velmora::init<TestVelmora>();
  segmenter->setDelegate(delegate);
  segmenter->startGraph();
  KitGraph& graph = *segmenter->kitGraph();

  // Offers numbered frames as a camera would, without waiting for room:
  // frames offered while 2 are in flight are refused.
  std::uint32_t offered = 0;
  int mostInFlight = 0;
  while (static_cast<std::uint32_t>(TheProbe().entered.load()) < kFrames) {
    CVPixelBufferRef raw = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool.get(), &raw),
              kCVReturnSuccess);
    const PixelBufferRef frame = PixelBufferRef::Adopting(raw);
    CVPixelBufferLockBaseAddress(raw, 0);
    std::memcpy(CVPixelBufferGetBaseAddress(raw), &offered, sizeof(offered));
    CVPixelBufferUnlockBaseAddress(raw, 0);
    segmenter->processVideoFrame(raw);
    ++offered;
    const int inFlight = graph.framesInFlight();
    mostInFlight = std::max(mostInFlight, inFlight);
    if (inFlight >= Velmora::kMaxFramesInFlight) std::this_thread::yield();
  }
  // Teardown with frames still in flight: it must return, and the frames
  // left in the graph must never reach the delegate afterwards.
  segmenter.reset();
  const std::uint32_t deliveredAtRelease = delegate->delivered();
  EXPECT_TRUE(WaitForNoLiveStages());
  EXPECT_EQ(delegate->delivered(), deliveredAtRelease);

  // At most 2 in flight and 1 in the delegate when the feeding stopped.
  EXPECT_GE(deliveredAtRelease + 3, kFrames);
  EXPECT_LE(deliveredAtRelease, static_cast<std::uint32_t>(TheProbe().entered));
  EXPECT_LE(mostInFlight, Velmora::kMaxFramesInFlight);
  EXPECT_LE(TheProbe().mostBetween.load(), Velmora::kMaxFramesInFlight);
  EXPECT_EQ(delegate->outOfOrder(), 0);
  EXPECT_GE(offered, kFrames);
  TestVelmora::setClassBundle(nullptr);
}

}  // namespace
