// Where the frames of `velmora segment` come from: one video (a file, "-"
// for standard input, or a camera device), or pictures named one by one or
// as folders of pictures. Frames come out in order as 32-bit BGRA pixel
// buffers, a video's with its timestamps.
//
// A source is used by one thread at a time. Errors name the file and the
// reason; they are run-time errors, except a video given together with other
// inputs, which is a usage error (usage_error.h).
#ifndef VELMORA_TOOLS_VELMORA_FRAME_SOURCE_H_
#define VELMORA_TOOLS_VELMORA_FRAME_SOURCE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "frontend/frame_pools.h"
#include "frontend/video/video_input.h"
#include "opencv2/core.hpp"
#include "platform/cf_holder.h"

namespace velmora::cli {

struct SourceFrame {
  PixelBufferRef bgra;
  std::string name;  // a picture's file name; empty for video frames
  std::string path;  // a picture's path as given; empty otherwise
  // A video frame's time in its stream's time base; AV_NOPTS_VALUE for
  // pictures.
  std::int64_t pts = AV_NOPTS_VALUE;
};

class FrameSource {
 public:
  virtual ~FrameSource() = default;

  // Reads the next frame into a buffer from `pools`. False after the last
  // frame.
  virtual absl::StatusOr<bool> Next(frontend::FramePools& pools,
                                    SourceFrame* frame) = 0;

  // How many frames the source expects to give, 0 when unknown (a video's
  // count is its container's estimate).
  virtual std::int64_t expected_frames() const = 0;
  // A video's frame rate; 0 for pictures.
  virtual double frames_per_second() const = 0;
  // The size of the first frame (known once the source is open).
  virtual cv::Size first_size() const = 0;
  virtual bool is_video() const = 0;
  // Ends a read that waits (a pipe): the source then ends. Any thread.
  virtual void Cancel() {}
  // A video's demuxer and decoder (timing, colour, audio); null for
  // pictures.
  virtual video::VideoInput* video_input() { return nullptr; }
};

struct SourceOptions {
  bool keep_audio = true;
  bool low_delay = false;                          // see VideoInput::Options
  int decode_threads = 0;                          // 0: VideoInput's choice
  std::string format;                              // the demuxer; empty: probed
  const std::atomic<bool>* interrupted = nullptr;  // ends a blocked read
};

// Opens INPUT...: a single video ("-" is standard input), or picture files
// and folders (the pictures of a folder in name order; sub-folders are not
// entered). Files are told apart by their extension (picture extensions: see
// IsPictureName).
absl::StatusOr<std::unique_ptr<FrameSource>> OpenFrameSource(
    const std::vector<std::string>& inputs, const SourceOptions& options = {});

// Frames held in memory, named "frame <i>".
std::unique_ptr<FrameSource> MemoryFrameSource(std::vector<cv::Mat> frames);

// True for the extensions of picture files OpenCV reads (.png, .jpg, ...),
// in any letter case.
bool IsPictureName(const std::string& path);

}  // namespace velmora::cli

#endif  // VELMORA_TOOLS_VELMORA_FRAME_SOURCE_H_
