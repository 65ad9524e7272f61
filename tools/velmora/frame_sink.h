// Where the frames of `velmora segment` go: a video file (its container and
// codec chosen by the extension) or a folder of PNG pictures.
//
// Nothing appears under the final name before Commit: frames are written to
// a temporary name beside it (".NAME.partial-PID"), which Commit renames and
// Abandon removes. A sink that is destroyed without Commit abandons. Used by
// one thread at a time.
#ifndef VELMORA_TOOLS_VELMORA_FRAME_SINK_H_
#define VELMORA_TOOLS_VELMORA_FRAME_SINK_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "opencv2/core.hpp"

namespace velmora::cli {

class FrameSink {
 public:
  virtual ~FrameSink() = default;

  // Writes the next frame, 8-bit BGR. `name` is the frame's picture name
  // (empty for video frames); a folder names its files after it. A video
  // takes the first frame's size: later frames of another size are scaled
  // to it.
  virtual absl::Status Write(const cv::Mat& bgr, const std::string& name) = 0;
  // Finishes the output and gives it its final name.
  virtual absl::Status Commit() = 0;
  // Removes everything written so far. Safe to call more than once.
  virtual void Abandon() = 0;

  // The final name.
  virtual const std::string& path() const = 0;
};

// A sink for OUTPUT: a folder when OUTPUT ends in "/", is an existing folder
// or has no extension; a video for the extensions .mp4, .m4v, .mov, .mkv and
// .avi. Any other extension is a usage error. The temporary file or folder
// is created here, so an output that cannot be written fails at once, with
// the reason. `frames_per_second` is the video's rate (0 picks 10).
absl::StatusOr<std::unique_ptr<FrameSink>> OpenFrameSink(
    const std::string& output, double frames_per_second);

// Frames kept in memory, appended to *frames (which must outlive the sink).
std::unique_ptr<FrameSink> MemoryFrameSink(std::vector<cv::Mat>* frames);

// A PNG file written under a temporary name and renamed when done.
absl::Status WritePngAtomically(const std::string& path, const cv::Mat& bgr);

// The temporary name for `path`: ".NAME.partial-PID" beside it, keeping the
// extension at the end so that writers that choose the format by extension
// still see it.
std::string PartialName(const std::string& path);

}  // namespace velmora::cli

#endif  // VELMORA_TOOLS_VELMORA_FRAME_SINK_H_
