/*
 * Opens the inputs of `velmora segment` and hands out their frames one at a time through one
 * interface. OpenFrameSource sorts the inputs into one video or a flat list of pictures, and the
 * matching source decodes its first frame before it is returned, so a bad first frame fails at
 * opening and first_size is known before any Next. That frame waits in first_ until the first Next
 * hands it over; later calls decode on demand. Exceptions OpenCV throws while decoding are turned
 * into statuses here.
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
#include "opencv2/imgcodecs.hpp"
#include "opencv2/videoio.hpp"
#include "tools/velmora/usage_error.h"

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPictureExtensions[] = {
    ".png",  ".jpg",  ".jpeg", ".jpe", ".bmp", ".dib", ".tif",
    ".tiff", ".webp", ".ppm",  ".pgm", ".pbm", ".pnm", ".pxm",
    ".sr",   ".ras",  ".jp2",  ".exr", ".hdr", ".pic"};

absl::Status Missing(const std::string& path, const std::error_code& error) {
  return absl::NotFoundError(absl::StrCat(
      path, ": ", error ? error.message() : std::strerror(ENOENT)));
}

class VideoSource : public FrameSource {
 public:
  static absl::StatusOr<std::unique_ptr<FrameSource>> Open(
      const std::string& path) {
    auto source = std::unique_ptr<VideoSource>(new VideoSource(path));
    bool opened = false;
    try {
      opened = source->capture_.open(path, cv::CAP_FFMPEG) &&
               source->capture_.read(source->first_);
    } catch (const cv::Exception&) {
      opened = false;
    }
    if (!opened || source->first_.empty()) {
      return absl::InvalidArgumentError(
          absl::StrCat(path, ": cannot be decoded as a video"));
    }
    // A container may report no usable count; negative values become 0, which means unknown.
    source->expected_ = std::max<std::int64_t>(
        0, static_cast<std::int64_t>(
               source->capture_.get(cv::CAP_PROP_FRAME_COUNT)));
    source->fps_ = source->capture_.get(cv::CAP_PROP_FPS);
    // Written as a negated range so that NaN, for which both comparisons are false, also ends as 0
    // (no known rate), like negative rates and those of 1000 or more.
    if (!(source->fps_ > 0 && source->fps_ < 1000)) source->fps_ = 0;
    source->size_ = source->first_.size();
    return source;
  }

  absl::StatusOr<bool> Next(cv::Mat* bgr, std::string* name) override {
    name->clear();
    // Non-empty only until the first call. The explicit reset makes the next call read from
    // capture_, whatever the move left behind.
    if (!first_.empty()) {
      *bgr = std::move(first_);
      first_ = cv::Mat();
      return true;
    }
    try {
      // A failed read and an empty picture both count as the end of the video; only an exception
      // is reported as an error.
      if (!capture_.read(*bgr) || bgr->empty()) return false;
    } catch (const cv::Exception& e) {
      return absl::DataLossError(
          absl::StrCat(path_, ": cannot be decoded further (", e.what(), ")"));
    }
    return true;
  }

  std::int64_t expected_frames() const override { return expected_; }
  double frames_per_second() const override { return fps_; }
  cv::Size first_size() const override { return size_; }
  bool is_video() const override { return true; }

 private:
  explicit VideoSource(std::string path) : path_(std::move(path)) {}

  std::string path_;
  cv::VideoCapture capture_;
  cv::Mat first_;
  std::int64_t expected_ = 0;
  double fps_ = 0;
  cv::Size size_;
};

// imread gives an empty picture instead of an error when decoding fails, so that and a caught
// exception meet in the one empty() test. IMREAD_COLOR makes grey, 16-bit or alpha pictures 8-bit
// BGR.
absl::StatusOr<cv::Mat> ReadPicture(const std::string& path) {
  cv::Mat picture;
  try {
    if (cv::haveImageReader(path)) picture = cv::imread(path, cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    picture.release();
  }
  if (picture.empty()) {
    return absl::InvalidArgumentError(
        absl::StrCat(path, ": cannot be decoded as a picture"));
  }
  return picture;
}

class PictureSource : public FrameSource {
 public:
  // `paths` must not be empty. Every file is probed for a reader first, so an unusable one late in
  // the list stops the run before it starts; only the first is fully decoded, so damage further
  // inside a later file shows in Next.
  static absl::StatusOr<std::unique_ptr<FrameSource>> Open(
      std::vector<std::string> paths) {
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
    absl::StatusOr<cv::Mat> first = ReadPicture(paths.front());
    if (!first.ok()) return first.status();
    source->first_ = *std::move(first);
    source->size_ = source->first_.size();
    source->paths_ = std::move(paths);
    return source;
  }

  absl::StatusOr<bool> Next(cv::Mat* bgr, std::string* name) override {
    if (next_ >= paths_.size()) return false;
    const std::string& path = paths_[next_++];
    *name = fs::path(path).filename().string();
    if (!first_.empty()) {
      *bgr = std::move(first_);
      first_ = cv::Mat();
      return true;
    }
    absl::StatusOr<cv::Mat> picture = ReadPicture(path);
    if (!picture.ok()) return picture.status();
    *bgr = *std::move(picture);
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

  // Frames share their pixels with frames_, since assigning a cv::Mat copies only its header:
  // writing into *bgr would change the stored frame. Names count from 0.
  absl::StatusOr<bool> Next(cv::Mat* bgr, std::string* name) override {
    if (next_ >= frames_.size()) return false;
    *name = absl::StrCat("frame ", next_);
    *bgr = frames_[next_++];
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

// The extension is taken from the last dot: "A.B.PNG" gives ".png" and matches, while a file
// called just ".png" has no extension and does not.
bool IsPictureName(const std::string& path) {
  const std::string extension =
      absl::AsciiStrToLower(fs::path(path).extension().string());
  return std::find_if(std::begin(kPictureExtensions),
                      std::end(kPictureExtensions), [&](const char* known) {
                        return extension == known;
                      }) != std::end(kPictureExtensions);
}

absl::StatusOr<std::unique_ptr<FrameSource>> OpenFrameSource(
    const std::vector<std::string>& inputs) {
  std::vector<std::string> pictures;
  std::string video;
  for (const std::string& input : inputs) {
    std::error_code error;
    const fs::file_status status = fs::status(input, error);
    if (error || !fs::exists(status)) return Missing(input, error);
    if (fs::is_directory(status)) {
      std::vector<std::string> found;
      for (fs::directory_iterator it(input, error), end; !error && it != end;
           it.increment(error)) {
        // Kept apart from `error`, so an entry that cannot be examined is skipped without ending
        // the listing.
        std::error_code file_error;
        if (it->is_regular_file(file_error) &&
            IsPictureName(it->path().string())) {
          found.push_back(it->path().string());
        }
      }
      // A failed increment also ends the loop, so this test keeps a half-read folder from passing
      // as a complete one.
      if (error) {
        return absl::PermissionDeniedError(
            absl::StrCat(input, ": cannot be listed (", error.message(), ")"));
      }
      if (found.empty()) {
        return absl::NotFoundError(
            absl::StrCat(input, ": the folder holds no pictures"));
      }
      // Directory order is unspecified. The sort compares text, so "f10.png" comes before
      // "f2.png"; it covers this folder only, and the order of the inputs themselves stays as
      // given.
      std::sort(found.begin(), found.end());
      pictures.insert(pictures.end(), found.begin(), found.end());
    } else if (IsPictureName(input)) {
      pictures.push_back(input);
    } else if (inputs.size() == 1) {
      video = input;
    } else {
      return UsageErrorStatus(absl::StrCat(
          input,
          ": a video is segmented on its own; give one video, or pictures "
          "and folders of pictures"));
    }
  }
  if (!video.empty()) return VideoSource::Open(video);
  return PictureSource::Open(std::move(pictures));
}

std::unique_ptr<FrameSource> MemoryFrameSource(std::vector<cv::Mat> frames) {
  return std::make_unique<MemorySource>(std::move(frames));
}

}  // namespace velmora::cli
