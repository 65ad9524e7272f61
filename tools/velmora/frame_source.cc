/*
 * Turns the command's inputs into one FrameSource that hands out BGRA buffers frame by frame.
 * OpenFrameSource sorts the names by kind: a lone name that is neither a folder nor a picture
 * becomes a VideoSource, while picture names and the pictures of folders are gathered into one
 * list of paths for a PictureSource. MemorySource does the same job for pictures already decoded.
 * Next only moves forward and there is no rewind, so reading the same frames again takes a new
 * source.
 */
#include "tools/velmora/frame_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "frontend/model_checks.h"
#include "opencv2/imgcodecs.hpp"
#include "tools/velmora/bgra_pictures.h"
#include "tools/velmora/usage_error.h"

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;

// Compared with a lower-cased extension, so a new entry must be lower case and keep its dot. An
// entry only sorts names: PictureSource::Open still refuses a file that OpenCV finds no reader
// for.
constexpr const char* kPictureExtensions[] = {
    ".png",  ".jpg",  ".jpeg", ".jpe", ".bmp", ".dib", ".tif",
    ".tiff", ".webp", ".ppm",  ".pgm", ".pbm", ".pnm", ".pxm",
    ".sr",   ".ras",  ".jp2",  ".exr", ".hdr", ".pic"};

// `error` may be clear when the file simply does not exist; the text for ENOENT then stands in for
// it.
absl::Status Missing(const std::string& path, const std::error_code& error) {
  return absl::NotFoundError(absl::StrCat(
      path, ": ", error ? error.message() : std::strerror(ENOENT)));
}

class VideoSource : public FrameSource {
 public:
  explicit VideoSource(std::unique_ptr<video::VideoInput> input)
      : input_(std::move(input)) {
    const AVRational rate = input_->video().frame_rate;
    // A rate without a positive numerator counts as unknown and gives 0; 30000/1001 gives about
    // 29.97.
    fps_ = rate.num > 0 ? av_q2d(rate) : 0;
  }

  absl::StatusOr<bool> Next(frontend::FramePools& pools,
                            SourceFrame* frame) override {
    // The caller may pass a frame used before, and an empty name is what marks a video's frame.
    frame->name.clear();
    return input_->Next(pools, &frame->bgra, &frame->pts);
  }

  std::int64_t expected_frames() const override {
    return input_->video().expected_frames;
  }
  double frames_per_second() const override { return fps_; }
  cv::Size first_size() const override {
    return cv::Size(input_->video().width, input_->video().height);
  }
  bool is_video() const override { return true; }
  video::VideoInput* video_input() override { return input_.get(); }
  void Cancel() override { input_->Cancel(); }

 private:
  std::unique_ptr<video::VideoInput> input_;
  double fps_ = 0;
};

class PictureSource : public FrameSource {
 public:
  static absl::StatusOr<std::unique_ptr<FrameSource>> Open(
      std::vector<std::string> paths) {
    // Every file is tested for a reader before the first frame is given out, so an unusable one
    // late in the list stops the run at its start and not halfway. An OpenCV exception counts as
    // unreadable.
    for (const std::string& path : paths) {
      bool readable = false;
      try {
        readable = cv::haveImageReader(path);
      } catch (const cv::Exception&) {
        readable = false;
      }
      if (!readable) {
        return absl::InvalidArgumentError(
            absl::StrCat(path, ": cannot be decoded as a picture"));
      }
    }
    auto source = std::unique_ptr<PictureSource>(new PictureSource);
    // Decoded now so that first_size() is known before the first Next. `paths` must therefore hold
    // at least one name.
    absl::StatusOr<cv::Mat> first = frontend::ReadPicture(paths.front());
    if (!first.ok()) return first.status();
    source->first_ = *std::move(first);
    // Kept apart from first_, which the first Next empties.
    source->size_ = source->first_.size();
    source->paths_ = std::move(paths);
    return source;
  }

  absl::StatusOr<bool> Next(frontend::FramePools& pools,
                            SourceFrame* frame) override {
    if (next_ >= paths_.size()) return false;
    // The index moves on before the read, so a picture that fails is not tried again by a later
    // call.
    const std::string& path = paths_[next_++];
    frame->name = fs::path(path).filename().string();
    frame->path = path;
    cv::Mat bgr;
    // Filled only until the first call, when `path` is paths_[0]; using it saves decoding that
    // file twice.
    if (!first_.empty()) {
      bgr = std::move(first_);
      // An empty first_ sends later calls to the files; were it still set, the second name would
      // get the first picture's pixels.
      first_ = cv::Mat();
    } else {
      absl::StatusOr<cv::Mat> picture = frontend::ReadPicture(path);
      if (!picture.ok()) return picture.status();
      bgr = *std::move(picture);
    }
    absl::StatusOr<PixelBufferRef> buffer = BgraFromBgr(pools, bgr);
    if (!buffer.ok()) return buffer.status();
    frame->bgra = *std::move(buffer);
    return true;
  }

  std::int64_t expected_frames() const override {
    return static_cast<std::int64_t>(paths_.size());
  }
  double frames_per_second() const override { return 0; }
  cv::Size first_size() const override { return size_; }
  bool is_video() const override { return false; }

 private:
  PictureSource() = default;

  std::vector<std::string> paths_;
  std::size_t next_ = 0;
  cv::Mat first_;
  cv::Size size_;
};

class MemorySource : public FrameSource {
 public:
  explicit MemorySource(std::vector<cv::Mat> frames)
      : frames_(std::move(frames)) {}

  absl::StatusOr<bool> Next(frontend::FramePools& pools,
                            SourceFrame* frame) override {
    if (next_ >= frames_.size()) return false;
    // Numbered from 0, before the index moves on in the call below.
    frame->name = absl::StrCat("frame ", next_);
    absl::StatusOr<PixelBufferRef> buffer =
        BgraFromBgr(pools, frames_[next_++]);
    if (!buffer.ok()) return buffer.status();
    frame->bgra = *std::move(buffer);
    return true;
  }
  std::int64_t expected_frames() const override {
    return static_cast<std::int64_t>(frames_.size());
  }
  double frames_per_second() const override { return 0; }
  cv::Size first_size() const override {
    return frames_.empty() ? cv::Size() : frames_.front().size();
  }
  bool is_video() const override { return false; }

 private:
  std::vector<cv::Mat> frames_;
  std::size_t next_ = 0;
};

}  // namespace

// Judges by the name alone: "A.PNG" is a picture, while a file called just ".png" is not, because
// std::filesystem sees no extension in it.
bool IsPictureName(const std::string& path) {
  const std::string extension =
      absl::AsciiStrToLower(fs::path(path).extension().string());
  return std::find_if(std::begin(kPictureExtensions),
                      std::end(kPictureExtensions), [&](const char* known) {
                        return extension == known;
                      }) != std::end(kPictureExtensions);
}

absl::StatusOr<std::unique_ptr<FrameSource>> OpenFrameSource(
    const std::vector<std::string>& inputs, const SourceOptions& options) {
  std::vector<std::string> pictures;
  std::string video;
  for (const std::string& input : inputs) {
    // Only a lone "-" is standard input; beside other names it is looked up as a file.
    if (input == "-" && inputs.size() == 1) {
      video = input;
      continue;
    }
    std::error_code error;
    const fs::file_status status = fs::status(input, error);
    if (error || !fs::exists(status)) return Missing(input, error);
    if (fs::is_directory(status)) {
      std::vector<std::string> found;
      // The error_code forms keep the iterator from throwing; a failure to open the folder or to
      // step on ends the loop and is reported after it.
      for (fs::directory_iterator it(input, error), end; !error && it != end;
           it.increment(error)) {
        // A separate error code, so that one entry that cannot be examined is passed over without
        // ending the listing.
        std::error_code file_error;
        if (it->is_regular_file(file_error) &&
            IsPictureName(it->path().string())) {
          found.push_back(it->path().string());
        }
      }
      if (error) {
        return absl::PermissionDeniedError(
            absl::StrCat(input, ": cannot be listed (", error.message(), ")"));
      }
      if (found.empty()) {
        return absl::NotFoundError(
            absl::StrCat(input, ": the folder holds no pictures"));
      }
      // The iterator's order is unspecified. Names sort by character, so img10.png comes before
      // img2.png. Only this folder's names are sorted, which keeps the inputs themselves in the
      // order given.
      std::sort(found.begin(), found.end());
      pictures.insert(pictures.end(), found.begin(), found.end());
    } else if (IsPictureName(input)) {
      pictures.push_back(input);
    } else if (inputs.size() == 1) {
      // Any other extension, or none, is taken for a video when it is the only input, so `video`
      // and `pictures` are never both filled.
      video = input;
    } else {
      return UsageErrorStatus(absl::StrCat(
          input,
          ": a video is segmented on its own; give one video, or pictures "
          "and folders of pictures"));
    }
  }
  if (!video.empty()) {
    video::VideoInput::Options video_options;
    video_options.format = options.format;
    video_options.keep_audio = options.keep_audio;
    video_options.low_delay = options.low_delay;
    video_options.threads = options.decode_threads;
    video_options.interrupted = options.interrupted;
    absl::StatusOr<std::unique_ptr<video::VideoInput>> input =
        video::VideoInput::Open(video, video_options);
    if (!input.ok()) return input.status();
    return std::make_unique<VideoSource>(*std::move(input));
  }
  return PictureSource::Open(std::move(pictures));
}

std::unique_ptr<FrameSource> MemoryFrameSource(std::vector<cv::Mat> frames) {
  return std::make_unique<MemorySource>(std::move(frames));
}

}  // namespace velmora::cli
