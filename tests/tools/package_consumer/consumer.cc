// Uses an installed Velmora as an application would: creates the segmenter
// (which finds its graph resource in the bundle beside the installed
// library), feeds it one frame and waits for the mask. Exit status 0 when
// the mask came back at the frame's size.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/cv_pixel_buffer.h"
#include "segmenter/velmora.h"

class FirstMask : public VelmoraDelegate {
 public:
  void velmoraDidOutputPixelBuffer(Velmora* /*velmora*/,
                                   CVPixelBufferRef mask) override {
    std::lock_guard<std::mutex> lock(mutex_);
    width_ = CVPixelBufferGetWidth(mask);
    height_ = CVPixelBufferGetHeight(mask);
    arrived_.notify_all();
  }

  bool Wait(std::size_t* width, std::size_t* height) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool arrived = arrived_.wait_for(lock, std::chrono::seconds(10),
                                           [this] { return width_ != 0; });
    *width = width_;
    *height = height_;
    return arrived;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::size_t width_ = 0;
  std::size_t height_ = 0;
};

int main() {
  std::shared_ptr<Velmora> segmenter = Velmora::init();
  if (segmenter->kitGraph() == nullptr) {
    std::fprintf(stderr, "consumer: the library's bundle was not found\n");
    return 1;
  }
  auto delegate = std::make_shared<FirstMask>();
  segmenter->setDelegate(delegate);
  segmenter->startGraph();

  CVPixelBufferRef frame = nullptr;
  if (CVPixelBufferCreate(64, 48, kCVPixelFormatType_32BGRA, nullptr, &frame) !=
      kCVReturnSuccess) {
    return 1;
  }
  segmenter->processVideoFrame(frame);
  CVPixelBufferRelease(frame);

  std::size_t width = 0;
  std::size_t height = 0;
  if (!delegate->Wait(&width, &height)) {
    std::fprintf(stderr, "consumer: no mask came back\n");
    return 1;
  }
  std::printf("consumer: a %zux%zu mask\n", width, height);
  return width == 64 && height == 48 ? 0 : 1;
}
