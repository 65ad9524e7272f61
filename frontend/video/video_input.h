// A video read with FFmpeg's libraries: a file, a pipe ("-", any container
// the demuxers can probe from a stream) or a camera device (/dev/videoN,
// through the V4L2 input). Frames come out decoded straight into 32-bit BGRA
// pixel buffers, with their timestamps; the audio packets met on the way are
// handed, untouched, to a PacketQueue for the output to copy.
//
// Next() is called by one thread at a time; the queue may be read from
// another. The streams' descriptions stay valid while the input lives.
#ifndef VELMORA_FRONTEND_VIDEO_VIDEO_INPUT_H_
#define VELMORA_FRONTEND_VIDEO_VIDEO_INPUT_H_

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "frontend/frame_pools.h"
#include "frontend/video/av_support.h"
#include "frontend/video/decode_report.h"
#include "platform/cf_holder.h"

namespace velmora::video {

// Audio packets on their way from the demuxer to the muxer, in the order
// read. Each packet's stream_index is the audio stream's ordinal.
class PacketQueue {
 public:
  void Push(AvPacketPtr packet);
  // The oldest packet, when its time (decoding time, else presentation
  // time, in its stream's time base) is not after `time` in `time_base`;
  // null otherwise, or when empty.
  AvPacketPtr PopNotAfter(std::int64_t time, AVRational time_base,
                          const std::vector<AVRational>& stream_time_bases);
  AvPacketPtr Pop();

 private:
  std::mutex mutex_;
  std::deque<AvPacketPtr> packets_;
};

struct VideoStreamInfo {
  int width = 0;
  int height = 0;
  AVRational time_base{1, 25};
  AVRational frame_rate{0, 1};  // 0/1 when unknown
  std::optional<std::array<std::int32_t, 9>> display_matrix;
  AVColorRange color_range = AVCOL_RANGE_UNSPECIFIED;
  AVColorSpace colorspace = AVCOL_SPC_UNSPECIFIED;
  AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
  AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
  std::int64_t expected_frames = 0;  // 0 when unknown
  std::string codec;                 // the decoder's name
};

class VideoInput {
 public:
  struct Options {
    // The demuxer; empty: probed (a /dev/video* path takes "v4l2").
    std::string format;
    bool keep_audio = true;
    // Decoding without frame threads, so that a frame comes out as soon as
    // its packet is read (live use).
    bool low_delay = false;
    // The decoder's threads; 0: half the cores, 1 to 4 (1 with low_delay).
    int threads = 0;
    // Once set, a blocking read (a pipe, a device) gives up, and the input
    // ends as at its end.
    const std::atomic<bool>* interrupted = nullptr;
  };

  // Opens `path` ("-" for standard input) and decodes its first frame, so
  // that a file that is no video fails here.
  static absl::StatusOr<std::unique_ptr<VideoInput>> Open(
      const std::string& path, const Options& options);
  ~VideoInput();

  // Decodes the next frame into a BGRA buffer from `pools`; `*pts` is its
  // time in video().time_base (AV_NOPTS_VALUE when the stream has none).
  // False after the last frame.
  absl::StatusOr<bool> Next(frontend::FramePools& pools, PixelBufferRef* bgra,
                            std::int64_t* pts);

  // Makes a blocked read, and every later one, give up: the input ends.
  // May be called from any thread.
  void Cancel() { cancelled_.store(true); }

  const VideoStreamInfo& video() const { return video_; }
  // The audio streams that are copied (none without keep_audio).
  const std::vector<const AVStream*>& audio_streams() const { return audio_; }
  std::vector<AVRational> audio_time_bases() const;
  PacketQueue& audio_packets() { return packets_; }
  bool is_device() const { return device_; }
  // What decoding has met so far (damage, the announced count).
  const DecodeReport& decode_report() const { return report_; }

 private:
  VideoInput() = default;
  bool GivingUp() const {
    return cancelled_.load() ||
           (interrupted_ != nullptr && interrupted_->load());
  }
  static int GiveUp(void* input);
  static int ReadStandardInput(void* input, std::uint8_t* buffer, int size);
  // Reads until a frame is decoded into frame_; false at the end.
  absl::StatusOr<bool> Decode();

  std::string path_;
  const std::atomic<bool>* interrupted_ = nullptr;
  std::atomic<bool> cancelled_{false};
  AVIOContext* standard_input_ = nullptr;  // for "-"
  AVFormatContext* format_ = nullptr;
  AvCodecContextPtr decoder_;
  AvFramePtr frame_;
  AvPacketPtr packet_;
  int video_index_ = -1;
  std::vector<int> audio_ordinal_;  // by stream index, -1: not copied
  std::vector<const AVStream*> audio_;
  PacketQueue packets_;
  VideoStreamInfo video_;
  PictureConverter converter_;
  DecodeReport report_;
  bool have_frame_ = false;  // frame_ holds a frame not yet handed out
  bool draining_ = false;
  bool ended_ = false;
  bool device_ = false;
};

}  // namespace velmora::video

#endif  // VELMORA_FRONTEND_VIDEO_VIDEO_INPUT_H_
