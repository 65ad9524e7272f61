/*
 * Writes a run's pictures to a video file, a folder of PNG files or a vector in memory, behind one
 * interface. OpenFrameSink decides between video and folder from the output path and prepares a
 * hidden partial file or folder beside it. Write() fills that partial, Commit() renames it into
 * place, and Abandon() deletes it. A video or folder sink destroyed without a successful Commit()
 * abandons its partial, so early returns leave none behind. WritePngAtomically does the same for
 * one picture in a single call.
 */
#include "tools/velmora/frame_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"
#include "opencv2/videoio.hpp"
#include "tools/velmora/usage_error.h"

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;

struct VideoFormat {
  const char* extension;
  // Four characters and the terminating null.
  char fourcc[5];
};
constexpr VideoFormat kVideoFormats[] = {{".mp4", "mp4v"},
                                         {".m4v", "mp4v"},
                                         {".mov", "mp4v"},
                                         {".mkv", "mp4v"},
                                         {".avi", "MJPG"}};

absl::Status CannotWrite(const std::string& path, const std::string& reason) {
  return absl::PermissionDeniedError(
      absl::StrCat("cannot write ", path, ": ", reason));
}

// The folder that will hold `path`, which must exist.
absl::Status CheckParentFolder(const std::string& path) {
  // A bare name such as "clip.mp4" has an empty parent, which stands for the current folder.
  fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) parent = ".";
  std::error_code error;
  const fs::file_status status = fs::status(parent, error);
  if (!fs::exists(status)) {
    return CannotWrite(
        path, absl::StrCat("the folder ", parent.string(), " does not exist"));
  }
  if (!fs::is_directory(status)) {
    return CannotWrite(path, absl::StrCat(parent.string(), " is not a folder"));
  }
  return absl::OkStatus();
}

class VideoSink : public FrameSink {
 public:
  VideoSink(std::string path, std::string partial, const char* fourcc,
            double fps)
      : path_(std::move(path)),
        partial_(std::move(partial)),
        fourcc_(cv::VideoWriter::fourcc(fourcc[0], fourcc[1], fourcc[2],
                                        fourcc[3])),
        fps_(fps) {}
  ~VideoSink() override {
    if (!committed_) Abandon();
  }

  absl::Status Write(const cv::Mat& bgr, const std::string& /*name*/) override {
    if (!writer_.isOpened()) {
      // The writer needs the frame size, which is first known here; the first picture fixes it for
      // the whole video.
      size_ = bgr.size();
      bool opened = false;
      try {
        opened = writer_.open(partial_, cv::CAP_FFMPEG, fourcc_, fps_, size_);
      } catch (const cv::Exception&) {
        opened = false;
      }
      if (!opened) {
        return CannotWrite(path_, "no video encoder accepts this format");
      }
    }
    try {
      if (bgr.size() == size_) {
        writer_.write(bgr);
      } else {
        // A video has one frame size, so a picture of another size is stretched to the first
        // one's, without keeping its aspect ratio.
        cv::resize(bgr, resized_, size_, 0, 0, cv::INTER_AREA);
        writer_.write(resized_);
      }
    } catch (const cv::Exception& e) {
      return CannotWrite(path_, e.what());
    }
    return absl::OkStatus();
  }

  absl::Status Commit() override {
    // Releasing the writer finishes the file, so this must come before its size is checked and it
    // is renamed.
    writer_.release();
    std::error_code error;
    const auto written = fs::file_size(partial_, error);
    // The partial exists, empty, from OpenFrameSink on, so a commit without any written picture
    // ends here.
    if (error || written == 0) {
      Abandon();
      return CannotWrite(path_, "the encoder wrote nothing");
    }
    fs::rename(partial_, path_, error);
    if (error) {
      // The destructor will abandon again, as committed_ is still false; removing a missing file
      // is harmless.
      Abandon();
      return CannotWrite(path_, error.message());
    }
    committed_ = true;
    return absl::OkStatus();
  }

  void Abandon() override {
    writer_.release();
    std::error_code error;
    fs::remove(partial_, error);
  }

  const std::string& path() const override { return path_; }

 private:
  std::string path_;
  std::string partial_;
  int fourcc_;
  double fps_;
  cv::VideoWriter writer_;
  cv::Size size_;
  cv::Mat resized_;
  bool committed_ = false;
};

class FolderSink : public FrameSink {
 public:
  FolderSink(std::string path, std::string partial)
      : path_(std::move(path)), partial_(std::move(partial)) {}
  ~FolderSink() override {
    if (!committed_) Abandon();
  }

  absl::Status Write(const cv::Mat& bgr, const std::string& name) override {
    ++count_;
    // Unnamed pictures become "frame_000001" and so on; "a/cat.jpg" becomes "cat". If "b/cat.png"
    // follows as the fifth picture, its stem is taken and it becomes "cat_000005".
    std::string file = name.empty() ? absl::StrCat("frame_", Padded(count_))
                                    : fs::path(name).stem().string();
    if (!used_.insert(file).second) {
      file = absl::StrCat(file, "_", Padded(count_));
      used_.insert(file);
    }
    file += ".png";
    bool written = false;
    try {
      written = cv::imwrite((fs::path(partial_) / file).string(), bgr);
    } catch (const cv::Exception&) {
      written = false;
    }
    if (!written) {
      // The message names the final place, since the partial folder means nothing to the user.
      return CannotWrite((fs::path(path_) / file).string(),
                         "the PNG encoder failed");
    }
    files_.push_back(std::move(file));
    return absl::OkStatus();
  }

  absl::Status Commit() override {
    std::error_code error;
    // With no folder there yet, one rename makes all the pictures appear together. Otherwise they
    // are moved one by one, and those moved before a failure stay in the folder.
    if (!fs::exists(path_, error)) {
      fs::rename(partial_, path_, error);
      if (error) {
        Abandon();
        return CannotWrite(path_, error.message());
      }
    } else {
      // An existing folder keeps what else it holds; same names are
      // replaced.
      for (const std::string& file : files_) {
        fs::rename(fs::path(partial_) / file, fs::path(path_) / file, error);
        if (error) {
          Abandon();
          return CannotWrite((fs::path(path_) / file).string(),
                             error.message());
        }
      }
      fs::remove_all(partial_, error);
    }
    committed_ = true;
    return absl::OkStatus();
  }

  void Abandon() override {
    std::error_code error;
    fs::remove_all(partial_, error);
  }

  const std::string& path() const override { return path_; }

 private:
  static std::string Padded(int number) {
    std::string digits = std::to_string(number);
    // 7 becomes "000007", while seven digits or more stay as they are. The size test keeps the
    // unsigned subtraction from wrapping.
    return std::string(digits.size() < 6 ? 6 - digits.size() : 0, '0') + digits;
  }

  std::string path_;
  std::string partial_;
  int count_ = 0;
  std::set<std::string> used_;
  std::vector<std::string> files_;
  bool committed_ = false;
};

}  // namespace

// "/out/clip.mp4" in process 4711 gives "/out/.clip.partial-4711.mp4". Staying in the same parent
// lets the final rename work within one folder, and keeping the extension matters because the
// encoders choose the file format by it. Trailing slashes go first, or the partial would land
// inside the output folder.
std::string PartialName(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const fs::path p(trimmed);
  const std::string name = absl::StrCat(".", p.stem().string(), ".partial-",
                                        ::getpid(), p.extension().string());
  return (p.parent_path() / name).string();
}

absl::StatusOr<std::unique_ptr<FrameSink>> OpenFrameSink(
    const std::string& output, double frames_per_second) {
  std::string path = output;
  const bool slash = !path.empty() && path.back() == '/';
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  const std::string extension =
      absl::AsciiStrToLower(fs::path(path).extension().string());
  // "shots", "shots.mp4/" and an existing folder called "shots.mp4" all mean a folder; "CLIP.MP4"
  // is a video, as the extension was lower-cased.
  const bool folder = slash || fs::is_directory(status) || extension.empty();

  if (!folder) {
    const VideoFormat* format = nullptr;
    for (const VideoFormat& candidate : kVideoFormats) {
      if (extension == candidate.extension) format = &candidate;
    }
    if (format == nullptr) {
      return UsageErrorStatus(absl::StrCat(
          output, ": unknown output extension '", extension,
          "' (a video is .mp4, .m4v, .mov, .mkv or .avi; for pictures give a "
          "folder)"));
    }
    if (absl::Status s = CheckParentFolder(path); !s.ok()) return s;
    if (fs::is_directory(status)) {
      return CannotWrite(path, "it is a folder");
    }
    // Created here, so that an unwritable place shows before any work.
    const std::string partial = PartialName(path);
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return CannotWrite(path, std::strerror(errno));
    ::close(fd);
    // A rate of zero or less counts as unknown and becomes 10 frames per second.
    return std::make_unique<VideoSink>(
        path, partial, format->fourcc,
        frames_per_second > 0 ? frames_per_second : 10);
  }

  // Reached when a trailing slash or a missing extension asks for a folder but a file has that
  // name.
  if (fs::exists(status) && !fs::is_directory(status)) {
    return CannotWrite(path, "it exists and is not a folder");
  }
  if (fs::is_directory(status) && ::access(path.c_str(), W_OK) != 0) {
    return CannotWrite(path, std::strerror(errno));
  }
  if (absl::Status s = CheckParentFolder(path); !s.ok()) return s;
  const std::string partial = PartialName(path);
  // Clears what an earlier process with the same id may have left; create_directory returns false
  // for a folder that already exists.
  fs::remove_all(partial, error);
  if (!fs::create_directory(partial, error) || error) {
    return CannotWrite(path, error ? error.message() : "cannot create it");
  }
  return std::make_unique<FolderSink>(path, partial);
}

namespace {

class MemorySink : public FrameSink {
 public:
  // `frames` is borrowed and must outlive the sink. Pictures are there as soon as they are
  // written, and destroying the sink without Commit() leaves them in place.
  explicit MemorySink(std::vector<cv::Mat>* frames) : frames_(frames) {}
  absl::Status Write(const cv::Mat& bgr, const std::string& /*name*/) override {
    // Copying a cv::Mat shares its pixels, so the clone keeps stored pictures intact when the
    // caller reuses its buffer.
    frames_->push_back(bgr.clone());
    return absl::OkStatus();
  }
  absl::Status Commit() override { return absl::OkStatus(); }
  // Empties the whole vector, including anything it held before this sink.
  void Abandon() override { frames_->clear(); }
  const std::string& path() const override { return path_; }

 private:
  std::vector<cv::Mat>* frames_;
  std::string path_;
};

}  // namespace

std::unique_ptr<FrameSink> MemoryFrameSink(std::vector<cv::Mat>* frames) {
  return std::make_unique<MemorySink>(frames);
}

// The rename replaces an existing file in one step, so a failed encoding leaves the old picture
// untouched.
absl::Status WritePngAtomically(const std::string& path, const cv::Mat& bgr) {
  if (absl::Status s = CheckParentFolder(path); !s.ok()) return s;
  const std::string partial = PartialName(path);
  bool written = false;
  try {
    written = cv::imwrite(partial, bgr);
  } catch (const cv::Exception&) {
    // imwrite throws when it knows no encoder for the extension; that is reported like a plain
    // false.
    written = false;
  }
  std::error_code error;
  if (!written) {
    fs::remove(partial, error);
    return CannotWrite(path, "the PNG encoder failed");
  }
  fs::rename(partial, path, error);
  if (error) {
    fs::remove(partial, error);
    return CannotWrite(path, error.message());
  }
  return absl::OkStatus();
}

}  // namespace velmora::cli
