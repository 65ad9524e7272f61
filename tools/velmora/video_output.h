// A video written with FFmpeg's libraries: to a file, a pipe ("pipe:1") or
// a V4L2 output device (a virtual camera). Frames are handed over as
// 32-bit BGRA pixel buffers and converted straight into the encoder's
// pixel format; the input's audio packets are copied through unchanged,
// interleaved by time.
//
// Every write, the flush and the trailer are checked: a full disk, an I/O
// error or a closed pipe comes back as an error from Write or Finish. The
// output is not removed here (that is the caller's, who knows whether the
// URL is a temporary file). Used by one thread at a time.
#ifndef VELMORA_TOOLS_VELMORA_VIDEO_OUTPUT_H_
#define VELMORA_TOOLS_VELMORA_VIDEO_OUTPUT_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "frontend/video/av_support.h"
#include "frontend/video/video_input.h"
#include "platform/cv_pixel_buffer.h"

namespace velmora::cli {

struct VideoOutputSettings {
  // The muxer's name; empty: chosen by the name's extension.
  std::string format;
  // The encoder's name; empty: H.264 (libx264) for MP4, QuickTime,
  // Matroska and MPEG-TS where the library has it, else the muxer's own
  // default; Motion JPEG for AVI; raw video for a V4L2 device.
  std::string codec;
  std::optional<int> crf;    // for encoders with a constant-quality mode
  std::int64_t bitrate = 0;  // bits per second; 0: the encoder's quality mode
  // The encoder's speed against size, for encoders that have presets
  // (libx264: ultrafast .. veryslow); empty: for libx264, the command's own
  // settings (ultrafast with arithmetic coding and B-frames, CRF 26 unless
  // `crf` is given); a named preset comes with CRF 23.
  std::string preset;
  // When set, frames are timed by their index at this rate; otherwise by
  // the timestamps given to Write, in `time_base`.
  AVRational fixed_rate{0, 1};
  AVRational time_base{1, 10};
  AVRational frame_rate{0, 1};  // the rate the stream announces
  // Rotation and colour description of the input, kept on the output.
  std::optional<std::array<std::int32_t, 9>> display_matrix;
  AVColorRange color_range = AVCOL_RANGE_UNSPECIFIED;
  AVColorSpace colorspace = AVCOL_SPC_UNSPECIFIED;
  AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
  AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
  // The audio to copy; `audio` must outlive the output.
  video::VideoInput* audio = nullptr;
  // Encoding for the least delay (live use).
  bool low_delay = false;
  // The encoder's threads; 0: the encoder's own choice (x264 takes about
  // 1.5 per core).
  int threads = 0;
  // Once set, a blocked write (a pipe nobody reads) gives up with an error.
  const std::atomic<bool>* interrupted = nullptr;
};

class VideoOutput {
 public:
  // Opens the muxer for `url` (a path, "pipe:1" or a device) and checks
  // that the encoder and every audio stream fit it. `name` is what the user
  // called the output, for messages. Nothing is written before the first
  // frame.
  static absl::StatusOr<std::unique_ptr<VideoOutput>> Open(
      const std::string& url, const std::string& name,
      const VideoOutputSettings& settings);
  ~VideoOutput();

  // Encodes one frame; the first frame's size is the video's, and later
  // frames of other sizes are scaled to it. `pts` in settings.time_base.
  absl::Status Write(CVPixelBufferRef bgra, std::int64_t pts);
  // Flushes the encoder, writes the rest of the audio (only up to the end
  // of the video when `audio_to_video_end`), the trailer, and closes.
  absl::Status Finish(bool audio_to_video_end);

  // "H.264 (libx264)", known once open.
  std::string encoder_description() const;
  const std::string& muxer() const { return muxer_; }
  int audio_streams() const { return static_cast<int>(audio_out_.size()); }

 private:
  VideoOutput() = default;
  absl::Status StartEncoder(int width, int height);
  absl::Status Drain(bool flushing);
  absl::Status WriteAudio(std::int64_t up_to, AVRational time_base,
                          bool everything);
  absl::Status Failed(const std::string& what, int code) const;

  std::string name_;
  std::string muxer_;
  VideoOutputSettings settings_;
  AVFormatContext* format_ = nullptr;
  const AVCodec* codec_ = nullptr;
  video::AvCodecContextPtr encoder_;
  AVStream* video_stream_ = nullptr;
  std::vector<AVStream*> audio_out_;
  std::vector<AVRational> audio_time_bases_;
  video::AvFramePtr frame_;
  video::AvPacketPtr packet_;
  video::PictureConverter converter_;
  std::int64_t frames_ = 0;
  std::int64_t last_pts_ = AV_NOPTS_VALUE;
  std::int64_t end_pts_ = AV_NOPTS_VALUE;  // past the last frame, encoder tb
  bool header_written_ = false;
  bool finished_ = false;
};

}  // namespace velmora::cli

#endif  // VELMORA_TOOLS_VELMORA_VIDEO_OUTPUT_H_
