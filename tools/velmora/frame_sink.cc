/*
 * Takes finished pictures one by one and puts them where the output name says: a video, one
 * picture file, a folder of PNGs, or a list in memory. OpenFrameSink judges the name, refuses what
 * cannot work before any frame is made, and returns the matching sink; the caller then calls Write
 * for each frame and Commit at the end, or Abandon. Output files are built under a hidden partial
 * name beside the target and renamed into place, while pipes and devices are written directly. The
 * video and folder sinks clear away their partial output when destroyed without a successful
 * Commit.
 */
#include "tools/velmora/frame_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"
#include "tools/velmora/bgra_pictures.h"
#include "tools/velmora/usage_error.h"

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;

// Without an explicit format, a video file must have one of these extensions.
constexpr const char* kVideoExtensions[] = {".mp4", ".m4v", ".mov", ".mkv",
                                            ".avi"};
constexpr const char* kSinglePictureExtensions[] = {".png", ".jpg", ".jpeg"};

bool OneOf(const std::string& extension, const char* const* begin,
           const char* const* end) {
  return std::find_if(begin, end, [&](const char* known) {
           return extension == known;
         }) != end;
}

// "Clip.MP4" gives ".mp4"; a name without an extension gives an empty string, which IsFolderOutput
// reads as a sign of a folder.
std::string LowerExtension(const std::string& path) {
  return absl::AsciiStrToLower(fs::path(path).extension().string());
}

absl::Status CannotWrite(const std::string& path, const std::string& reason) {
  return absl::PermissionDeniedError(
      absl::StrCat("cannot write ", path, ": ", reason));
}

// The folder that will hold `path`, which must exist.
absl::Status CheckParentFolder(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  // A bare "clip.mp4" has an empty parent path, which would look like a missing folder.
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

absl::Status WouldReplaceInput(const std::string& path) {
  return absl::PermissionDeniedError(absl::StrCat(
      "cannot write ", path, ": it is an input, which is never written over"));
}

// Renames the finished `partial` to `path`, unless `path` is an input.
absl::Status Publish(const std::string& partial, const std::string& path,
                     const std::vector<FileIdentity>& inputs) {
  // OpenFrameSink tests this too, but the name may have come to point at an input while the frames
  // were being written.
  if (IsOneOf(path, inputs)) return WouldReplaceInput(path);
  std::error_code error;
  fs::rename(partial, path, error);
  if (error) return CannotWrite(path, error.message());
  return absl::OkStatus();
}

// A video through FFmpeg's muxers: into a temporary file renamed at the end,
// or straight into a pipe or a device (`partial` empty).
class VideoSink : public FrameSink {
 public:
  VideoSink(std::string path, std::string partial,
            std::unique_ptr<VideoOutput> output, const SinkOptions& options)
      : path_(std::move(path)),
        partial_(std::move(partial)),
        output_(std::move(output)),
        audio_to_video_end_(options.audio_to_video_end),
        inputs_(options.inputs) {}
  ~VideoSink() override {
    if (!committed_) Abandon();
  }

  absl::Status Write(CVPixelBufferRef bgra, const std::string& /*name*/,
                     std::int64_t pts) override {
    // Abandon() drops the output, so a late Write gets an error instead of a null pointer.
    if (output_ == nullptr) return CannotWrite(path_, "it was abandoned");
    return output_->Write(bgra, pts);
  }

  absl::Status Commit() override {
    if (output_ == nullptr) return CannotWrite(path_, "it was abandoned");
    // The video is finished before it is renamed, so a failure here leaves whatever stood at the
    // target untouched. With an empty partial name there is nothing to rename.
    absl::Status finished = output_->Finish(audio_to_video_end_);
    if (finished.ok() && !partial_.empty()) {
      finished = Publish(partial_, path_, inputs_);
    }
    if (!finished.ok()) {
      Abandon();
      return finished;
    }
    committed_ = true;
    return absl::OkStatus();
  }

  void Abandon() override {
    // The writer goes first, so that the file is no longer in use when it is removed. What has
    // already gone into a pipe or a device stays there.
    output_.reset();
    if (partial_.empty()) return;
    std::error_code error;
    fs::remove(partial_, error);
  }

  const std::string& path() const override { return path_; }
  std::string description() const override { return description_; }
  std::string encoder() const override { return encoder_; }
  int audio_streams() const override { return audio_; }

  // Copies the texts and the audio count out of the output, so they can still be asked for after
  // Abandon(). It needs a live output, hence the call right after construction.
  void Describe() {
    encoder_ = output_->encoder_description();
    audio_ = output_->audio_streams();
    description_ = encoder_;
    if (audio_ > 0) {
      absl::StrAppend(&description_, " with ", audio_, " audio stream",
                      audio_ == 1 ? "" : "s", " copied");
    }
  }

 private:
  std::string path_;
  std::string partial_;
  std::unique_ptr<VideoOutput> output_;
  bool audio_to_video_end_;
  std::vector<FileIdentity> inputs_;
  std::string description_;
  std::string encoder_;
  int audio_ = 0;
  // Set only once the video is in place; until then the destructor abandons it.
  bool committed_ = false;
};

// One picture file, for one picture in.
class PictureFileSink : public FrameSink {
 public:
  PictureFileSink(std::string path, std::vector<FileIdentity> inputs,
                  bool alpha)
      : path_(std::move(path)), inputs_(std::move(inputs)), alpha_(alpha) {}

  absl::Status Write(CVPixelBufferRef bgra, const std::string& /*name*/,
                     std::int64_t /*pts*/) override {
    // The held picture doubles as the mark that a frame has come: a second Write is refused and
    // the first picture stays. Nothing reaches the disk before Commit, so this sink needs no
    // cleanup in a destructor.
    if (!picture_.empty()) {
      return CannotWrite(path_,
                         "one picture holds one frame; give a folder for more");
    }
    picture_ = alpha_ ? CopyOfBgra(bgra) : BgrFromBgra(bgra);
    return absl::OkStatus();
  }
  absl::Status Commit() override {
    if (picture_.empty()) return CannotWrite(path_, "no frame to write");
    if (IsOneOf(path_, inputs_)) return WouldReplaceInput(path_);
    return WritePngAtomically(path_, picture_);
  }
  void Abandon() override { picture_.release(); }
  const std::string& path() const override { return path_; }

 private:
  std::string path_;
  std::vector<FileIdentity> inputs_;
  bool alpha_;
  cv::Mat picture_;
};

// Writes each frame as a PNG into the partial folder straight away. Commit renames that folder as
// a whole when the target does not exist, and otherwise moves the files one by one into the
// existing folder.
class FolderSink : public FrameSink {
 public:
  FolderSink(std::string path, std::string partial,
             std::vector<FileIdentity> inputs, bool alpha)
      : path_(std::move(path)),
        partial_(std::move(partial)),
        inputs_(std::move(inputs)),
        alpha_(alpha) {}
  ~FolderSink() override {
    if (!committed_) Abandon();
  }

  absl::Status Write(CVPixelBufferRef bgra, const std::string& name,
                     std::int64_t /*pts*/) override {
    const cv::Mat picture = alpha_ ? CopyOfBgra(bgra) : BgrFromBgra(bgra);
    // Counted before the name is made, so unnamed frames start at frame_000001.
    ++count_;
    std::string file = name.empty() ? absl::StrCat("frame_", Padded(count_))
                                    : fs::path(name).stem().string();
    // Inputs from different folders may share a stem: when "a/x.png" and "b/x.jpg" are frames 1
    // and 2, they become "x.png" and "x_000002.png".
    if (!used_.insert(file).second) {
      file = absl::StrCat(file, "_", Padded(count_));
      used_.insert(file);
    }
    file += ".png";
    bool written = false;
    // OpenCV may report a failure by returning false or by throwing; both end in the same status.
    try {
      written = cv::imwrite((fs::path(partial_) / file).string(), picture);
    } catch (const cv::Exception&) {
      written = false;
    }
    if (!written) {
      // The message gives the final path, not the one in the partial folder, which the user did
      // not ask for.
      return CannotWrite((fs::path(path_) / file).string(),
                         "the PNG encoder failed");
    }
    files_.push_back(std::move(file));
    return absl::OkStatus();
  }

  absl::Status Commit() override {
    std::error_code error;
    if (!fs::exists(path_, error)) {
      fs::rename(partial_, path_, error);
      if (error) {
        Abandon();
        return CannotWrite(path_, error.message());
      }
    } else {
      // An existing folder keeps what else it holds; same names are
      // replaced, unless they are inputs.
      for (const std::string& file : files_) {
        if (IsOneOf((fs::path(path_) / file).string(), inputs_)) {
          Abandon();
          return WouldReplaceInput((fs::path(path_) / file).string());
        }
      }
      // The loop above has looked at all the names before the first move, so a clash with an input
      // leaves the folder as it was.
      for (const std::string& file : files_) {
        fs::rename(fs::path(partial_) / file, fs::path(path_) / file, error);
        if (error) {
          Abandon();
          return CannotWrite((fs::path(path_) / file).string(),
                             error.message());
        }
      }
      // The files have all been moved by now, so failing to remove the emptied folder does not
      // fail the commit.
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
  // 42 becomes "000042", which makes names sort in frame order up to 999999; longer numbers stay
  // whole. The size test matters because the subtraction is unsigned and would wrap round to a
  // huge count.
  static std::string Padded(int number) {
    std::string digits = std::to_string(number);
    return std::string(digits.size() < 6 ? 6 - digits.size() : 0, '0') + digits;
  }

  std::string path_;
  std::string partial_;
  std::vector<FileIdentity> inputs_;
  bool alpha_;
  int count_ = 0;
  // Names taken so far, without ".png"; files_ holds the names with it, and only those written
  // successfully.
  std::set<std::string> used_;
  std::vector<std::string> files_;
  bool committed_ = false;
};

}  // namespace

// For process 123, "out/clip.mp4" gives "out/.clip.partial-123.mp4". Staying in the same folder
// lets a plain rename publish the result, the process id keeps runs side by side apart, and the
// kept extension tells cv::imwrite which format to write. Trailing slashes go first, since "pics/"
// would otherwise have no file name.
std::string PartialName(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const fs::path p(trimmed);
  const std::string name = absl::StrCat(".", p.stem().string(), ".partial-",
                                        ::getpid(), p.extension().string());
  return (p.parent_path() / name).string();
}

bool IsSinglePictureName(const std::string& output) {
  const std::string extension = LowerExtension(output);
  return OneOf(extension, std::begin(kSinglePictureExtensions),
               std::end(kSinglePictureExtensions));
}

namespace {

// Whether OpenFrameSink takes `path` (trailing slashes removed) for a
// folder.
bool IsFolderOutput(const std::string& path, bool slash,
                    const std::string& format) {
  std::error_code error;
  // "pics/" is a folder even if it does not exist yet, and so is any existing folder whatever its
  // extension. A plain "pics" is one only without a format: with a format given, it is a video
  // file.
  return slash || fs::is_directory(path, error) ||
         (LowerExtension(path).empty() && format.empty());
}

}  // namespace

// Sorts names by the same tests as OpenFrameSink and must stay in step with it. It looks at the
// disk, so the answer can change once a folder is created. An unknown extension such as ".txt"
// counts as video here, though OpenFrameSink refuses it when no format is given.
bool WritesVideo(const std::string& output, const std::string& format) {
  if (output == "-" || absl::StartsWith(output, "/dev/video")) return true;
  std::string path = output;
  const bool slash = !path.empty() && path.back() == '/';
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return !IsFolderOutput(path, slash, format) && !IsSinglePictureName(path);
}

absl::StatusOr<std::unique_ptr<FrameSink>> OpenFrameSink(
    const std::string& output, const SinkOptions& options) {
  const VideoOutputSettings& video = options.video;
  // Settled before anything is opened or created, so a request for alpha that the output cannot
  // keep leaves no trace on the disk.
  if (options.alpha) {
    if (WritesVideo(output, video.format)) {
      return UsageErrorStatus(absl::StrCat(
          output == "-" ? "standard output" : output,
          ": a video keeps no alpha; pictures with alpha go to a .png or a "
          "folder"));
    }
    if (IsSinglePictureName(output) && LowerExtension(output) != ".png") {
      return UsageErrorStatus(absl::StrCat(
          output, ": a JPEG keeps no alpha; give a .png or a folder"));
    }
  }
  if (output == "-" || absl::StartsWith(output, "/dev/video")) {
    // Standard output has no extension to tell the container from.
    if (output == "-" && video.format.empty()) {
      return UsageErrorStatus(
          "a video on standard output needs --format (matroska, mp4, nut, "
          "mpegts, ...)");
    }
    // "pipe:1" is FFmpeg's name for file descriptor 1, the standard output.
    absl::StatusOr<std::unique_ptr<VideoOutput>> opened =
        VideoOutput::Open(output == "-" ? "pipe:1" : output,
                          output == "-" ? "standard output" : output, video);
    if (!opened.ok()) return opened.status();
    // The empty partial name tells the sink that there is nothing to rename or remove.
    auto sink =
        std::make_unique<VideoSink>(output, "", *std::move(opened), options);
    sink->Describe();
    return sink;
  }

  std::string path = output;
  // Remembered before the slashes are cut off, as "pics/" becomes "pics" and would lose the sign
  // that a folder is meant. A lone "/" is kept.
  const bool slash = !path.empty() && path.back() == '/';
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  const std::string extension = LowerExtension(path);
  const bool folder = IsFolderOutput(path, slash, video.format);

  if (!folder) {
    const bool picture = IsSinglePictureName(path);
    // An explicit format lifts the limit on extensions, since the container no longer has to be
    // told from the name.
    if (!picture && video.format.empty() &&
        !OneOf(extension, std::begin(kVideoExtensions),
               std::end(kVideoExtensions))) {
      return UsageErrorStatus(absl::StrCat(
          output, ": unknown output extension '", extension,
          "' (a video is .mp4, .m4v, .mov, .mkv or .avi, one picture .png or "
          ".jpg; for pictures give a folder)"));
    }
    if (absl::Status s = CheckParentFolder(path); !s.ok()) return s;
    if (fs::is_directory(status)) {
      return CannotWrite(path, "it is a folder");
    }
    if (IsOneOf(path, options.inputs)) return WouldReplaceInput(path);
    if (picture) {
      // The picture is not written before Commit, so the permission is tested now. It is the
      // folder that must be writable, because the partial file is created and renamed there.
      if (::access(fs::path(path).parent_path().empty()
                       ? "."
                       : fs::path(path).parent_path().c_str(),
                   W_OK) != 0) {
        return CannotWrite(path, std::strerror(errno));
      }
      return std::make_unique<PictureFileSink>(path, options.inputs,
                                               options.alpha);
    }
    // Created here, so that an unwritable place shows before any work.
    const std::string partial = PartialName(path);
    absl::StatusOr<std::unique_ptr<VideoOutput>> opened =
        VideoOutput::Open(partial, path, video);
    if (!opened.ok()) {
      // A failed opening may already have created the file.
      fs::remove(partial, error);
      return opened.status();
    }
    auto sink =
        std::make_unique<VideoSink>(path, partial, *std::move(opened), options);
    sink->Describe();
    return sink;
  }

  // Reached, for example, by "pics/" when "pics" is an ordinary file.
  if (fs::exists(status) && !fs::is_directory(status)) {
    return CannotWrite(path, "it exists and is not a folder");
  }
  // Commit will move files into this existing folder. For a new one, creating the partial folder
  // beside it is the test.
  if (fs::is_directory(status) && ::access(path.c_str(), W_OK) != 0) {
    return CannotWrite(path, std::strerror(errno));
  }
  // Only the last level is created: for "a/b", "a" must exist already.
  if (absl::Status s = CheckParentFolder(path); !s.ok()) return s;
  const std::string partial = PartialName(path);
  // An earlier process with the same id may have left a folder of this name, and its files must
  // not mix with the new ones.
  fs::remove_all(partial, error);
  // create_directory returns false without an error when the folder already exists, so both
  // results are tested and the message has a text for that case.
  if (!fs::create_directory(partial, error) || error) {
    return CannotWrite(path, error ? error.message() : "cannot create it");
  }
  return std::make_unique<FolderSink>(path, partial, options.inputs,
                                      options.alpha);
}

namespace {

// Appends the frames to the caller's vector, which is not owned and must outlive the sink. They
// are there as soon as Write returns, so Commit has nothing to do; Abandon empties the whole
// vector, including anything it held before.
class MemorySink : public FrameSink {
 public:
  explicit MemorySink(std::vector<cv::Mat>* frames) : frames_(frames) {}
  absl::Status Write(CVPixelBufferRef bgra, const std::string& /*name*/,
                     std::int64_t /*pts*/) override {
    frames_->push_back(BgrFromBgra(bgra));
    return absl::OkStatus();
  }
  absl::Status Commit() override { return absl::OkStatus(); }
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

// Writes beside the target and then renames, so a failure leaves an existing picture as it was and
// removes the partial file. The encoder follows the extension: PictureFileSink also sends ".jpg"
// paths here, and those become JPEGs.
absl::Status WritePngAtomically(const std::string& path, const cv::Mat& bgr) {
  if (absl::Status s = CheckParentFolder(path); !s.ok()) return s;
  const std::string partial = PartialName(path);
  bool written = false;
  try {
    written = cv::imwrite(partial, bgr);
  } catch (const cv::Exception&) {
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
