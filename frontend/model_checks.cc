/*
 * Tries out the files a run will need, by opening them much as the run would and turning each
 * failure into a status that names the file. The model check resolves a path from a fixed table
 * and verifies the file found there. The background check first settles what kind of file it has,
 * then branches on the extension: a video must yield one frame, a picture must decode through the
 * same reader that callers can use directly.
 */
#include "frontend/model_checks.h"

#include <cctype>
#include <filesystem>
#include <limits>
#include <memory>

#include "absl/strings/str_cat.h"
#include "kit/util/resource_util.h"
#include "opencv2/core/mat.hpp"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/videoio.hpp"
#include "platform/file_reader.h"
#include "tflite/model.h"

namespace velmora::frontend {
namespace {

namespace fs = std::filesystem;

// The model files the segmentation subgraphs load for selection 0 and 1, as
// the kit's file lookup is asked for them: VelmoraGpu's (fast), then
// VelmoraAccurate's.
constexpr const char* kModelPaths[2][2] = {
    {"kit/modules/velmora/velmora.tflite",
     "kit/modules/velmora/velmora_landscape.tflite"},
    {"kit/modules/velmora/velmora_accurate.tflite",
     "kit/modules/velmora/velmora_accurate_landscape.tflite"}};

// The quality picks the row, and anything but kAccurate takes the first; the model's numeric value
// is the column, so it must stay 0 or 1.
const char* ModelPath(Model model, Quality quality) {
  return kModelPaths[quality == Quality::kAccurate ? 1 : 0]
                    [static_cast<int>(model)];
}

}  // namespace

std::string ModelFileName(Model model, Quality quality) {
  return fs::path(ModelPath(model, quality)).filename().string();
}

absl::Status CheckModel(Model model, Quality quality,
                        const std::string& bundle_folder) {
  const std::string wanted = ModelPath(model, quality);
  const std::string base = fs::path(wanted).filename().string();
  absl::StatusOr<std::string> resolved = kit::PathToResourceAsFile(wanted);
  // An OK status is not enough: a lookup that hands back an empty or relative path, such as the
  // wanted path unchanged, also counts as not found.
  if (!resolved.ok() || resolved->empty() || (*resolved)[0] != '/') {
    return absl::NotFoundError(absl::StrCat(
        "model ", base, ": not found in the bundle ", bundle_folder));
  }
  // The model is built only to prove that it verifies, and is freed on return.
  absl::StatusOr<std::unique_ptr<tflite::FlatBufferModel>> loaded =
      tflite::FlatBufferModel::VerifyAndBuildFromFile(*resolved);
  if (!loaded.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat("model ", *resolved, ": ", loaded.status().message()));
  }
  return absl::OkStatus();
}

bool IsVideoBackground(const std::string& path) {
  // The extension keeps its dot and is lowered before the comparison: "/v/Clip.MP4" gives ".mp4"
  // and matches, while a file named just ".mp4" has no extension and is taken as a picture.
  std::string extension = fs::path(path).extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(c));
  for (const char* video :
       {".mp4", ".m4v", ".mov", ".mkv", ".avi", ".webm", ".mpg", ".mpeg"}) {
    if (extension == video) return true;
  }
  return false;
}

absl::Status CheckBackground(const std::string& path) {
  // Only what the file is: a video may be longer than any file read whole,
  // and OpenCV opens it by its path afterwards.
  ReadFileOptions options;
  options.what = "background";
  options.max_bytes = std::numeric_limits<std::size_t>::max();
  const absl::Status kind = CheckRegularFile(path, options);
  if (absl::IsNotFound(kind)) {
    return absl::NotFoundError(
        absl::StrCat("background ", path, ": no such file"));
  }
  if (!kind.ok()) return kind;
  if (IsVideoBackground(path)) {
    cv::Mat frame;
    try {
      // FFmpeg alone: the other backends probe devices and libraries that a
      // file never needs (and that leak what they allocate on the way).
      cv::VideoCapture video(path, cv::CAP_FFMPEG);
      // Opening proves only the container, so one frame is decoded as well. A failed open, a
      // failed read and an exception all leave the frame empty and share the error below.
      if (video.isOpened()) video.read(frame);
    } catch (const cv::Exception&) {
      frame.release();
    }
    if (frame.empty()) {
      return absl::InvalidArgumentError(
          absl::StrCat("background ", path, ": cannot be read as a video"));
    }
    return absl::OkStatus();
  }
  absl::StatusOr<cv::Mat> picture = ReadPicture(path);
  // The message already holds the path, so only the prefix is added. Whatever code the reader
  // gave, the caller sees InvalidArgument.
  if (!picture.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat("background ", picture.status().message()));
  }
  return absl::OkStatus();
}

absl::StatusOr<cv::Mat> ReadPicture(const std::string& path) {
  ReadFileOptions options;
  options.what = "picture";
  absl::StatusOr<std::string> bytes = ReadRegularFile(path, options);
  if (!bytes.ok()) return bytes.status();
  cv::Mat picture;
  try {
    if (!bytes->empty()) {
      // Borrows the string's bytes without a copy, so `bytes` must outlive the decoding; the
      // decoded picture has its own pixels.
      const cv::Mat encoded(1, static_cast<int>(bytes->size()), CV_8U,
                            bytes->data());
      picture = cv::imdecode(encoded, cv::IMREAD_COLOR);
    }
  } catch (const cv::Exception&) {
    picture.release();
  }
  if (picture.empty()) {
    return absl::InvalidArgumentError(
        absl::StrCat(path, ": cannot be decoded as a picture"));
  }
  return picture;
}

}  // namespace velmora::frontend
