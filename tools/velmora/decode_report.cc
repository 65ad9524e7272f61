/*
 * Decodes the chosen video stream of a file from start to end, keeping no picture, and tallies
 * what went wrong on the way. ScanVideo opens the container, then takes frames out of the decoder
 * and feeds packets in; what it meets goes into a DecodeReport, whose counters and first error
 * texts become a warning, a note or JSON fields. The announced count is set before the loop, for
 * the report to compare with. A file that cannot be opened gives an error status, while trouble
 * after that still gives a report.
 */
#include "tools/velmora/decode_report.h"

#include <algorithm>
#include <memory>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace velmora::cli {
namespace {

std::string ErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

std::string Count(std::int64_t n, const char* one, const char* many) {
  return absl::StrCat(n, " ", n == 1 ? one : many);
}

}  // namespace

// Falls back on duration times frame rate when the container stores no count: 10 s at 30000/1001
// frames per second is 299.7, rounded to 300. The rate must be positive because it is inverted; 0
// means unknown.
std::int64_t AnnouncedFrames(AVFormatContext* format, AVStream* stream) {
  if (stream->nb_frames > 0) return stream->nb_frames;
  const AVRational rate = av_guess_frame_rate(format, stream, nullptr);
  if (stream->duration > 0 && rate.num > 0 && rate.den > 0) {
    return av_rescale_q(stream->duration, stream->time_base, av_inv_q(rate));
  }
  return 0;
}

void DecodeReport::OnPacket(const AVPacket& packet) {
  if ((packet.flags & AV_PKT_FLAG_CORRUPT) != 0) ++corrupt_packets_;
}

// Damaged frames count as decoded too, and a frame with both kinds of mark is damaged once.
void DecodeReport::OnFrame(const AVFrame& frame) {
  ++decoded_;
  if (frame.decode_error_flags != 0 ||
      (frame.flags & AV_FRAME_FLAG_CORRUPT) != 0) {
    ++damaged_frames_;
  }
}

// Only the first error is kept, as in OnDecoderFailed.
void DecodeReport::OnReadFailed(int code) {
  if (read_error_.empty()) read_error_ = ErrorText(code);
}

void DecodeReport::OnDecoderFailed(int code) {
  if (decoder_error_.empty()) decoder_error_ = ErrorText(code);
}

// A low frame count alone is not damage; that is left to short_of_announced().
bool DecodeReport::damaged() const {
  return refused_packets_ > 0 || damaged_frames_ > 0 || corrupt_packets_ > 0 ||
         !read_error_.empty() || !decoder_error_.empty();
}

bool DecodeReport::short_of_announced() const {
  // One percent is forgiven, but at least 2 frames: of 100 announced, 98 will do and 97 is short;
  // of 1000, 990 will do and 989 is short.
  const std::int64_t tolerance = std::max<std::int64_t>(2, announced_ / 100);
  return announced_ > 0 && decoded_ + tolerance < announced_;
}

std::string DecodeReport::Warning() const {
  if (!damaged()) return "";
  std::vector<std::string> parts;
  parts.push_back(announced_ > 0
                      ? absl::StrCat(decoded_, " of ", announced_,
                                     " announced frames decoded")
                      : Count(decoded_, "frame decoded", "frames decoded"));
  if (refused_packets_ > 0) {
    parts.push_back(Count(refused_packets_, "packet refused by the decoder",
                          "packets refused by the decoder"));
  }
  if (damaged_frames_ > 0) {
    parts.push_back(Count(damaged_frames_, "frame decoded with errors",
                          "frames decoded with errors"));
  }
  if (corrupt_packets_ > 0) {
    parts.push_back(Count(corrupt_packets_, "packet cut off or corrupt",
                          "packets cut off or corrupt"));
  }
  if (!read_error_.empty()) {
    parts.push_back(absl::StrCat("reading stopped early (", read_error_, ")"));
  }
  if (!decoder_error_.empty()) {
    parts.push_back(
        absl::StrCat("decoding stopped early (", decoder_error_, ")"));
  }
  return absl::StrCat("damaged: ", absl::StrJoin(parts, ", "));
}

std::string DecodeReport::Note() const {
  if (!header_overstated()) return "";
  return absl::StrCat("the header announces ", announced_, " frames; ",
                      decoded_, " decoded cleanly to the end");
}

// Gives the fields without braces, for the caller to set inside an object of its own. The error
// texts stay out, so nothing here needs escaping.
std::string DecodeReport::JsonFields() const {
  return absl::StrCat(
      "\"complete\": ", damaged() ? "false" : "true",
      ", \"frames_announced\": ", announced_,
      ", \"frames_decoded\": ", decoded_,
      ", \"refused_packets\": ", refused_packets_,
      ", \"damaged_frames\": ", damaged_frames_,
      ", \"corrupt_packets\": ", corrupt_packets_,
      ", \"header_overstated\": ", header_overstated() ? "true" : "false");
}

absl::StatusOr<DecodeReport> ScanVideo(const std::string& path) {
  AVFormatContext* opened = nullptr;
  // On failure the call leaves `opened` null, so there is nothing to free before the unique_ptr
  // takes over.
  if (int code = avformat_open_input(&opened, path.c_str(), nullptr, nullptr);
      code < 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        path, ": cannot be read as a video (", ErrorText(code), ")"));
  }
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> format(
      opened, [](AVFormatContext* f) { avformat_close_input(&f); });
  if (avformat_find_stream_info(format.get(), nullptr) < 0) {
    return absl::InvalidArgumentError(
        absl::StrCat(path, ": cannot be read as a video"));
  }
  const AVCodec* codec = nullptr;
  const int index =
      av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (index < 0 || codec == nullptr) {
    return absl::InvalidArgumentError(
        absl::StrCat(path, ": holds no video stream"));
  }
  AVStream* stream = format->streams[index];
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (static_cast<int>(i) != index) {
      format->streams[i]->discard = AVDISCARD_ALL;
    }
  }
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> decoder(
      avcodec_alloc_context3(codec),
      [](AVCodecContext* c) { avcodec_free_context(&c); });
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(
      av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(
      av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  if (decoder == nullptr || packet == nullptr || frame == nullptr ||
      avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0) {
    return absl::ResourceExhaustedError("out of memory");
  }
  // One thread rules out frame threading, which hands errors back some packets late.
  decoder->thread_count = 1;
  decoder->pkt_timebase = stream->time_base;
  if (int code = avcodec_open2(decoder.get(), codec, nullptr); code < 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        path, ": no decoder for ", codec->name, " (", ErrorText(code), ")"));
  }

  DecodeReport report;
  report.SetAnnounced(AnnouncedFrames(format.get(), stream));
  bool draining = false;
  // Frames are taken until the decoder asks for input, and only then is one packet read. This
  // keeps room in the decoder for the packet sent below.
  for (;;) {
    int code = avcodec_receive_frame(decoder.get(), frame.get());
    if (code == 0) {
      report.OnFrame(*frame);
      av_frame_unref(frame.get());
      continue;
    }
    // After the flush no more packets come, so anything but a frame ends the loop.
    if (code == AVERROR_EOF || draining) break;
    if (code != AVERROR(EAGAIN)) {
      report.OnDecoderFailed(code);
      break;
    }
    code = av_read_frame(format.get(), packet.get());
    if (code == AVERROR(EAGAIN)) continue;
    if (code < 0) {
      // A read error is noted, but the frames still inside the decoder are counted all the same:
      // the null packet makes it give them up.
      if (code != AVERROR_EOF) report.OnReadFailed(code);
      draining = true;
      avcodec_send_packet(decoder.get(), nullptr);
      continue;
    }
    if (packet->stream_index == index) {
      report.OnPacket(*packet);
      code = avcodec_send_packet(decoder.get(), packet.get());
      // A refused packet is counted and the scan goes on with the next one.
      if (code < 0 && code != AVERROR(EAGAIN)) report.OnPacketRefused();
    }
    av_packet_unref(packet.get());
  }
  return report;
}

}  // namespace velmora::cli
