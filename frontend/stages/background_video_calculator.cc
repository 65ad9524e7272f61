// BackgroundVideoCalculator: the replace view's background when it is a
// video. Input stream IMAGE_GPU: the frames (for their timestamps and
// sizes); input side packet FILE_PATH: the video. Output stream IMAGE_GPU:
// for each frame, the video's next frame as a 32-bit BGRA buffer of the
// frame's size, its largest centred part of the frame's aspect ratio
// scaled to cover it (bilinear), at the frame's timestamp. At the video's
// end it starts again from its first frame (the background loops). A video
// that cannot be opened, or a path that is not a regular file (refused
// before anything opens it, so a FIFO never blocks the run), fails Open; one
// that yields no frame at all fails Process. One output per input frame; one
// thread at a time (the kit's guarantee for a node).
#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "kit/framework/calculator_base.h"
#include "kit/framework/calculator_registry.h"
#include "kit/gpu/gpu_service.h"
#include "opencv2/imgproc.hpp"
#include "opencv2/videoio.hpp"
#include "platform/file_reader.h"
#include "platform/status_macros.h"

namespace velmora::stages {
namespace {

constexpr char kImageGpuTag[] = "IMAGE_GPU";
constexpr char kFilePathTag[] = "FILE_PATH";
constexpr char kStage[] = "BackgroundVideoCalculator";

class BackgroundVideoCalculator : public kit::CalculatorBase {
 public:
  static absl::Status GetContract(kit::CalculatorContract* cc) {
    if (!cc->Inputs().HasTag(kImageGpuTag) || cc->Inputs().NumEntries() != 1 ||
        !cc->InputSidePackets().HasTag(kFilePathTag) ||
        cc->InputSidePackets().NumEntries() != 1 ||
        !cc->Outputs().HasTag(kImageGpuTag) ||
        cc->Outputs().NumEntries() != 1) {
      return absl::InvalidArgumentError(absl::StrCat(
          kStage,
          " needs the input stream IMAGE_GPU, the input side packet "
          "FILE_PATH and the output stream IMAGE_GPU."));
    }
    cc->Inputs().Tag(kImageGpuTag).Set<kit::GpuBuffer>();
    cc->InputSidePackets().Tag(kFilePathTag).Set<std::string>();
    cc->Outputs().Tag(kImageGpuTag).Set<kit::GpuBuffer>();
    cc->UseService(kit::kGpuService);
    return absl::OkStatus();
  }

  absl::Status Open(kit::CalculatorContext* cc) override {
    gpu_ = cc->Service(kit::kGpuService);
    if (gpu_ == nullptr) {
      return absl::FailedPreconditionError(
          absl::StrCat(kStage, ": no GPU context."));
    }
    path_ = cc->InputSidePackets().Tag(kFilePathTag).Get<std::string>();
    VELMORA_RETURN_IF_ERROR(CheckFile());
    if (!video_.open(path_, cv::CAP_FFMPEG) || !video_.isOpened()) {
      return absl::NotFoundError(
          absl::StrCat("background ", path_, ": cannot be read as a video"));
    }
    return absl::OkStatus();
  }

  absl::Status Process(kit::CalculatorContext* cc) override {
    const auto& input = cc->Inputs().Tag(kImageGpuTag);
    if (input.IsEmpty()) return absl::OkStatus();
    const kit::GpuBuffer& frame = input.Get<kit::GpuBuffer>();
    cv::Mat bgr;
    if (!video_.read(bgr) || bgr.empty()) {
      // The end: again from the start.
      video_.release();
      VELMORA_RETURN_IF_ERROR(CheckFile());
      if (!video_.open(path_, cv::CAP_FFMPEG) || !video_.read(bgr) ||
          bgr.empty()) {
        return absl::DataLossError(
            absl::StrCat("background ", path_, ": no frame can be read"));
      }
    }
    const int width = frame.width();
    const int height = frame.height();
    // The largest centred part with the frame's aspect ratio.
    cv::Rect part(0, 0, bgr.cols, bgr.rows);
    if (static_cast<long long>(bgr.cols) * height >
        static_cast<long long>(bgr.rows) * width) {
      part.width = std::max(
          1,
          static_cast<int>(static_cast<long long>(bgr.rows) * width / height));
      part.x = (bgr.cols - part.width) / 2;
    } else {
      part.height = std::max(
          1,
          static_cast<int>(static_cast<long long>(bgr.cols) * height / width));
      part.y = (bgr.rows - part.height) / 2;
    }
    VELMORA_ASSIGN_OR_RETURN(
        kit::GpuBuffer output,
        gpu_->CreateBuffer(width, height, kit::ImageFormat::kBGRA32));
    {
      const kit::GpuBufferWriteView write = output.GetWriteView();
      cv::Mat out(height, width, CV_8UC4, write.data(), write.bytes_per_row());
      cv::Mat scaled;
      cv::resize(bgr(part), scaled, cv::Size(width, height), 0, 0,
                 cv::INTER_LINEAR);
      cv::cvtColor(scaled, out, cv::COLOR_BGR2BGRA);
    }
    cc->Outputs()
        .Tag(kImageGpuTag)
        .AddPacket(kit::MakePacket<kit::GpuBuffer>(std::move(output))
                       .At(cc->InputTimestamp()));
    return absl::OkStatus();
  }

 private:
  // A FIFO, a device or a directory would block or confuse FFmpeg's open:
  // only a regular file is handed to it.
  absl::Status CheckFile() const {
    ReadFileOptions options;
    options.what = "background";
    options.max_bytes = std::numeric_limits<std::size_t>::max();
    return CheckRegularFile(path_, options);
  }

  std::shared_ptr<kit::GpuContext> gpu_;
  std::string path_;
  cv::VideoCapture video_;
};

REGISTER_CALCULATOR(BackgroundVideoCalculator);

}  // namespace
}  // namespace velmora::stages
