// Where the frames of `velmora segment` go: a video file (its container
// chosen by the extension or --format), a folder of PNG pictures, one
// picture (PNG or JPEG), standard output ("-", a video in the container
// --format names) or a V4L2 output device (/dev/videoN, a virtual camera).
//
// Nothing appears under a file's or folder's final name before Commit:
// frames are written to a temporary name beside it (".NAME.partial-PID"),
// which Commit renames and Abandon removes, and no input file is ever
// replaced (a folder's pictures included). A pipe or a device is written as
// the frames come. A sink that is destroyed without Commit abandons. Used by
// one thread at a time.
#ifndef VELMORA_TOOLS_VELMORA_FRAME_SINK_H_
#define VELMORA_TOOLS_VELMORA_FRAME_SINK_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "opencv2/core.hpp"
#include "platform/cv_pixel_buffer.h"
#include "tools/velmora/file_identity.h"
#include "tools/velmora/video_output.h"

namespace velmora::cli {

class FrameSink {
 public:
  virtual ~FrameSink() = default;

  // Writes the next frame, 32-bit BGRA. `name` is the frame's picture name
  // (empty for video frames); a folder names its files after it. `pts` is a
  // video frame's time in the input's time base (see SinkOptions). A video
  // takes the first frame's size: later frames of another size are scaled
  // to it.
  virtual absl::Status Write(CVPixelBufferRef bgra, const std::string& name,
                             std::int64_t pts) = 0;
  // Finishes the output and gives it its final name.
  virtual absl::Status Commit() = 0;
  // Removes everything written so far. Safe to call more than once.
  virtual void Abandon() = 0;

  // The final name.
  virtual const std::string& path() const = 0;
  // A video's encoder and audio ("H.264 (libx264), 1 audio stream copied");
  // empty for pictures.
  virtual std::string description() const { return ""; }
  virtual std::string encoder() const { return ""; }
  virtual int audio_streams() const { return 0; }
};

struct SinkOptions {
  // The encoding and timing of a video; `video.audio` names the input whose
  // audio is copied.
  VideoOutputSettings video;
  // Audio past the end of the last frame is left out (the input was cut).
  bool audio_to_video_end = false;
  // Files that are never written over.
  std::vector<FileIdentity> inputs;
  // The frames' alpha is kept: pictures are PNG with alpha. A video, a
  // JPEG picture, a pipe or a device cannot hold it and is a usage error.
  bool alpha = false;
};

// A sink for OUTPUT: "-" for standard output (options.video.format must
// name the container); /dev/video* for a device; a folder when OUTPUT ends
// in "/", is an existing folder or has no extension; one picture for .png,
// .jpg and .jpeg; a video for the extensions .mp4, .m4v, .mov, .mkv, .avi
// (and any other when options.video.format names the container). Any other
// extension is a usage error. The temporary file or folder is created here,
// so an output that cannot be written fails at once, with the reason.
absl::StatusOr<std::unique_ptr<FrameSink>> OpenFrameSink(
    const std::string& output, const SinkOptions& options);

// True for OUTPUT names that OpenFrameSink writes as one picture.
bool IsSinglePictureName(const std::string& output);
// True when OpenFrameSink writes OUTPUT as a video (with `format` given as
// options.video.format).
bool WritesVideo(const std::string& output, const std::string& format);

// Frames kept in memory, appended to *frames (which must outlive the sink).
std::unique_ptr<FrameSink> MemoryFrameSink(std::vector<cv::Mat>* frames);

// A picture file (PNG, or JPEG for .jpg and .jpeg) written under a
// temporary name and renamed when done.
absl::Status WritePngAtomically(const std::string& path, const cv::Mat& bgr);

// The temporary name for `path`: ".NAME.partial-PID" beside it, keeping the
// extension at the end so that writers that choose the format by extension
// still see it.
std::string PartialName(const std::string& path);

}  // namespace velmora::cli

#endif  // VELMORA_TOOLS_VELMORA_FRAME_SINK_H_
