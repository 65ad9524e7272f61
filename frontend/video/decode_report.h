// What decoding a video met on its way, and what that says of the file:
// damaged (the decoder refused packets or concealed errors in frames, or
// the demuxer failed before the end) or whole. A clip whose container
// announces more frames than it holds, but that decodes cleanly to its end,
// is not damaged: its header is merely wrong, and the report says so
// apart from damage.
//
// DecodeReport is a plain value, filled by the one thread that decodes.
#ifndef VELMORA_FRONTEND_VIDEO_DECODE_REPORT_H_
#define VELMORA_FRONTEND_VIDEO_DECODE_REPORT_H_

#include <cstdint>
#include <string>

struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;

namespace velmora::video {

class DecodeReport {
 public:
  // The container's frame count, 0 when it gives none.
  void SetAnnounced(std::int64_t frames) { announced_ = frames; }
  // Each packet of the video stream read, before it is decoded.
  void OnPacket(const AVPacket& packet);
  // The decoder refused a packet (it is skipped).
  void OnPacketRefused() { ++refused_packets_; }
  void OnFrame(const AVFrame& frame);
  // Reading stopped on `code` before the demuxer's own end of file.
  void OnReadFailed(int code);
  // The decoder stopped on `code`: no further frame comes out.
  void OnDecoderFailed(int code);

  std::int64_t announced() const { return announced_; }
  std::int64_t decoded() const { return decoded_; }
  // Packets the decoder refused, frames decoded with concealed errors,
  // packets the demuxer marked as corrupt (a cut-off last packet).
  std::int64_t refused_packets() const { return refused_packets_; }
  std::int64_t damaged_frames() const { return damaged_frames_; }
  std::int64_t corrupt_packets() const { return corrupt_packets_; }
  // The demuxer's error that ended the input early; empty when it reached
  // the end.
  const std::string& read_error() const { return read_error_; }
  // The decoder's error that ended decoding early; empty when it did not.
  const std::string& decoder_error() const { return decoder_error_; }

  bool damaged() const;
  // Fewer frames decoded than announced, beyond the tolerance of a
  // container's estimate: max(2, 1%) of the count.
  bool short_of_announced() const;
  // A clean decode that ended short: the header overstates the count.
  bool header_overstated() const { return !damaged() && short_of_announced(); }

  // "damaged: 3 of 795 announced frames decoded, 1 packet refused, ..."
  // for a damaged input; empty otherwise.
  std::string Warning() const;
  // "the header announces 400 frames; 40 decoded cleanly to the end" for an
  // overstated header; empty otherwise.
  std::string Note() const;
  // The counts as the members of a JSON object: "\"complete\": true, ...".
  std::string JsonFields() const;

 private:
  std::int64_t announced_ = 0;
  std::int64_t decoded_ = 0;
  std::int64_t refused_packets_ = 0;
  std::int64_t damaged_frames_ = 0;
  std::int64_t corrupt_packets_ = 0;
  std::string read_error_;
  std::string decoder_error_;
};

// The frames the container announces for `stream`: its frame count, else
// its duration at its frame rate; 0 when it tells neither.
std::int64_t AnnouncedFrames(AVFormatContext* format, AVStream* stream);

}  // namespace velmora::video

#endif  // VELMORA_FRONTEND_VIDEO_DECODE_REPORT_H_
