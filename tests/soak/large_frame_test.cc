// The largest frames a pixel buffer can be, 16384 x 16384 (1 GiB of BGRA),
// through the segmenter's real pipeline: segmented into a mask of the
// frame's own size (the pipeline holds one mask of the frame's size per frame
// in flight beyond the frame itself; bench/soak measures it). And when the
// memory for the mask cannot be had, the run ends with an error naming the
// allocation, later frames are refused, and the process lives on: the next
// segmenter works.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "gtest/gtest.h"
#include "platform/cf_holder.h"
#include "platform/ns_error.h"
#include "segmenter/velmora.h"
#include "tools/soak/frame_source.h"
#include "tools/soak/sanitizers.h"

namespace {

constexpr int kSide = 16384;
constexpr auto kPatience = std::chrono::seconds(120);

constexpr bool kSanitized = velmora::soak::kSanitizedBuild;

class MaskKeeper : public VelmoraDelegate {
 public:
  void velmoraDidOutputPixelBuffer(Velmora* /*velmora*/,
                                   CVPixelBufferRef pixelBuffer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    masks_.push_back(PixelBufferRef::Retaining(pixelBuffer));
    changed_.notify_all();
  }
  bool WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience,
                             [&] { return masks_.size() >= count; });
  }
  std::vector<PixelBufferRef> masks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return masks_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PixelBufferRef> masks_;
};

// Every 509th row of the mask has the mask layout.
bool HasMaskLayout(CVPixelBufferRef mask) {
  CVPixelBufferLockBaseAddress(mask, kCVPixelBufferLock_ReadOnly);
  const auto* base =
      static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(mask));
  bool ok = base != nullptr;
  for (std::size_t y = 0; ok && y < CVPixelBufferGetHeight(mask); y += 509) {
    const std::uint8_t* row = base + y * CVPixelBufferGetBytesPerRow(mask);
    for (std::size_t x = 0; x < CVPixelBufferGetWidth(mask); ++x) {
      const std::uint8_t* p = row + 4 * x;
      if (p[0] != 0 || p[1] != 0 || p[2] != p[3]) ok = false;
    }
  }
  CVPixelBufferUnlockBaseAddress(mask, kCVPixelBufferLock_ReadOnly);
  return ok;
}

TEST(LargeFrameTest, TheLargestFrameIsSegmentedAtItsOwnSize) {
  const PixelBufferRef frame = velmora::soak::NewBgraFrame(kSide, kSide);
  ASSERT_TRUE(frame) << "no memory for a " << kSide << "x" << kSide
                     << " frame on this machine";
  auto keeper = std::make_shared<MaskKeeper>();
  std::shared_ptr<Velmora> segmenter = Velmora::init();
  segmenter->setDelegate(keeper);
  segmenter->startGraph();
  segmenter->processVideoFrame(frame.get());
  ASSERT_TRUE(keeper->WaitFor(1));
  const PixelBufferRef mask = keeper->masks().front();
  EXPECT_EQ(CVPixelBufferGetWidth(mask.get()), static_cast<size_t>(kSide));
  EXPECT_EQ(CVPixelBufferGetHeight(mask.get()), static_cast<size_t>(kSide));
  EXPECT_TRUE(HasMaskLayout(mask.get()));
  segmenter.reset();
}

std::size_t AddressSpaceInUse() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f == nullptr || std::fscanf(f, "%lu", &pages) != 1) pages = 0;
  if (f != nullptr) std::fclose(f);
  return static_cast<std::size_t>(pages) * sysconf(_SC_PAGESIZE);
}

// In a child process: with the address space limited so that the frame fits
// and its mask does not. Exit codes tell which step failed.
[[noreturn]] void SegmentWithTooLittleMemory() {
  auto keeper = std::make_shared<MaskKeeper>();
  std::shared_ptr<Velmora> segmenter = Velmora::init();
  segmenter->setDelegate(keeper);
  segmenter->startGraph();
  // Warm: every stage open, every thread made.
  segmenter->processVideoFrame(velmora::soak::NewBgraFrame(64, 48).get());
  if (!keeper->WaitFor(1)) std::_Exit(2);

  rlimit original;
  getrlimit(RLIMIT_AS, &original);
  rlimit limited = original;
  limited.rlim_cur = AddressSpaceInUse() + (std::size_t{5} << 28);  // +1.25 GiB
  if (setrlimit(RLIMIT_AS, &limited) != 0) std::_Exit(3);
  PixelBufferRef frame = velmora::soak::NewBgraFrame(kSide, kSide);
  if (!frame) std::_Exit(4);
  segmenter->processVideoFrame(frame.get());
  std::shared_ptr<NSError> error;
  auto ended = std::async(std::launch::async, [&] {
    return segmenter->kitGraph()->waitUntilDoneWithError(&error);
  });
  if (ended.wait_for(kPatience) != std::future_status::ready) std::_Exit(5);
  if (ended.get() || error == nullptr) std::_Exit(6);
  const std::string message = error->localizedDescription();
  std::fprintf(stderr, "the run ended with: %s\n", message.c_str());
  if (message.find("Cannot allocate a 16384x16384 buffer") ==
      std::string::npos) {
    std::_Exit(7);
  }
  if (segmenter->kitGraph()->sendPixelBuffer(
          velmora::soak::NewBgraFrame(64, 48).get(), Velmora::kInputStream,
          KitPacketTypePixelBuffer)) {
    std::_Exit(8);
  }
  if (keeper->masks().size() != 1) std::_Exit(9);
  segmenter.reset();
  frame = PixelBufferRef();
  setrlimit(RLIMIT_AS, &original);

  auto next_keeper = std::make_shared<MaskKeeper>();
  std::shared_ptr<Velmora> next = Velmora::init();
  next->setDelegate(next_keeper);
  next->startGraph();
  next->processVideoFrame(velmora::soak::NewBgraFrame(640, 480).get());
  if (!next_keeper->WaitFor(1)) std::_Exit(10);
  next.reset();
  std::_Exit(0);
}

TEST(LargeFrameTest, WithoutMemoryForTheMaskTheRunEndsWithAClearError) {
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizers reserve more address space than a limit "
                    "on it leaves";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SegmentWithTooLittleMemory(), ::testing::ExitedWithCode(0),
              "the run ended with: .*Cannot allocate a 16384x16384 buffer");
}

}  // namespace
