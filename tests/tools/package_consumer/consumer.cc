// Segments every frame of a video with an installed Velmora: frames are read
// with OpenCV, copied into BGRA pixel buffers and handed to the library's
// flow-controlled pipeline, which waits for a free slot instead of dropping
// a frame; the masks come back, in frame order, to a sink.
//   consumer VIDEO   (exit status 0 when every frame's mask came back)
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "opencv2/imgproc.hpp"
#include "opencv2/videoio.hpp"
#include "platform/cv_pixel_buffer.h"
#include "segmenter/velmora_pipeline.h"

// Called on a worker thread, one output at a time, in frame order. The mask
// is valid during the call; CVPixelBufferRetain it to keep it.
class Masks : public VelmoraPipeline::Sink {
 public:
  void OnOutput(std::int64_t /*ticket*/, CVPixelBufferRef mask) override {
    width = CVPixelBufferGetWidth(mask);
    height = CVPixelBufferGetHeight(mask);
    ++count;
  }
  void OnFailure(const absl::Status& /*status*/) override {}

  std::atomic<std::size_t> width{0}, height{0};  // of the last mask
  std::atomic<std::int64_t> count{0};
};

int main(int argc, char** argv) {
  cv::VideoCapture video(argc > 1 ? argv[1] : "");
  Masks masks;
  // The library's own graph resource and models; a start that fails, and a
  // pipeline that stops delivering (30 s without output), come back as a
  // status.
  absl::StatusOr<std::unique_ptr<VelmoraPipeline>> pipeline =
      VelmoraPipeline::Start(VelmoraPipeline::Options(), &masks);
  if (!pipeline.ok()) {
    std::fprintf(stderr, "%s\n", pipeline.status().ToString().c_str());
    return 1;
  }
  std::int64_t frames = 0;
  cv::Size size;
  for (cv::Mat bgr; video.read(bgr); ++frames) {
    size = bgr.size();
    CVPixelBufferRef frame = nullptr;
    CVPixelBufferCreate(bgr.cols, bgr.rows, kCVPixelFormatType_32BGRA, nullptr,
                        &frame);
    CVPixelBufferLockBaseAddress(frame, 0);
    cv::Mat bgra(bgr.rows, bgr.cols, CV_8UC4,
                 CVPixelBufferGetBaseAddress(frame),
                 CVPixelBufferGetBytesPerRow(frame));
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    CVPixelBufferUnlockBaseAddress(frame, 0);
    // Waits while 2 frames are in flight; TrySubmit would say Unavailable.
    absl::StatusOr<std::int64_t> ticket = (*pipeline)->Submit(frame);
    CVPixelBufferRelease(frame);  // the pipeline holds its own reference
    if (!ticket.ok()) {
      std::fprintf(stderr, "%s\n", ticket.status().ToString().c_str());
      return 1;
    }
  }
  // Returns once every accepted frame's mask has reached the sink.
  if (absl::Status drained = (*pipeline)->Drain(); !drained.ok()) {
    std::fprintf(stderr, "%s\n", drained.ToString().c_str());
    return 1;
  }
  std::printf("%lld frames in, %lld masks of %zux%zu out\n",
              static_cast<long long>(frames),
              static_cast<long long>(masks.count.load()), masks.width.load(),
              masks.height.load());
  return frames > 0 && masks.count == frames &&
                 masks.width == static_cast<std::size_t>(size.width) &&
                 masks.height == static_cast<std::size_t>(size.height)
             ? 0
             : 1;
}
