/*
 * Tallies what a decoding run met and words the result as a warning, a note or JSON fields. The
 * decoding loop feeds the On... methods, and the verdicts are worked out from the counters and
 * error texts on each call, so they are final only once decoding has ended. Damage takes
 * precedence: a short count is blamed on the header only when nothing else went wrong.
 */
#include "frontend/video/decode_report.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace velmora::video {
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

// An exact count wins over the estimate. For the estimate, a duration of 900000 in units of
// 1/90000 s is 10 s, which at 30 frames a second gives 300.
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

void DecodeReport::OnFrame(const AVFrame& frame) {
  ++decoded_;
  // A frame that carries both signs still counts once.
  if (frame.decode_error_flags != 0 ||
      (frame.flags & AV_FRAME_FLAG_CORRUPT) != 0) {
    ++damaged_frames_;
  }
}

// The first error is kept, later ones are ignored. A non-empty text is also what marks the failure
// for damaged().
void DecodeReport::OnReadFailed(int code) {
  if (read_error_.empty()) read_error_ = ErrorText(code);
}

void DecodeReport::OnDecoderFailed(int code) {
  if (decoder_error_.empty()) decoder_error_ = ErrorText(code);
}

bool DecodeReport::damaged() const {
  return refused_packets_ > 0 || damaged_frames_ > 0 || corrupt_packets_ > 0 ||
         !read_error_.empty() || !decoder_error_.empty();
}

bool DecodeReport::short_of_announced() const {
  // With 795 announced the tolerance is 7, so 788 decoded frames still pass and 787 are short.
  // With 150 announced, 1% would be 1, so the minimum of 2 applies. An unknown count of 0 is never
  // short.
  const std::int64_t tolerance = std::max<std::int64_t>(2, announced_ / 100);
  return announced_ > 0 && decoded_ + tolerance < announced_;
}

std::string DecodeReport::Warning() const {
  if (!damaged()) return "";
  std::vector<std::string> parts;
  // Without an announced count only the decoded frames are given, as in "1 frame decoded".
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
  // An overstated header requires an undamaged run, so Note and Warning are never both non-empty.
  if (!header_overstated()) return "";
  return absl::StrCat("the header announces ", announced_, " frames; ",
                      decoded_, " decoded cleanly to the end");
}

std::string DecodeReport::JsonFields() const {
  // The caller supplies the braces. "complete" means undamaged, so it stays true for an overstated
  // header. The error texts are left out, so no value needs JSON escaping.
  return absl::StrCat(
      "\"complete\": ", damaged() ? "false" : "true",
      ", \"frames_announced\": ", announced_,
      ", \"frames_decoded\": ", decoded_,
      ", \"refused_packets\": ", refused_packets_,
      ", \"damaged_frames\": ", damaged_frames_,
      ", \"corrupt_packets\": ", corrupt_packets_,
      ", \"header_overstated\": ", header_overstated() ? "true" : "false");
}

}  // namespace velmora::video
