/*
 * Gathers FFmpeg's log output in memory, puts its error codes into words, and converts pictures
 * between BGRA and other pixel formats. FFmpeg calls KeepLine for its log messages; it joins the
 * pieces into lines in a bounded store, which TakeForeignLogs empties, and one mutex guards both
 * the store and the unfinished line. Convert stands apart from that: it tries the direct 4:2:0
 * kernels first and otherwise uses a swscale context kept between calls, so threads must not share
 * a converter without a lock.
 */
#include "frontend/video/av_support.h"

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>

#include "frontend/video/yuv_conversion.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace velmora::video {
namespace {

constexpr std::size_t kLinesKept = 200;

std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}
std::deque<std::string>& LogLines() {
  static std::deque<std::string> lines;
  return lines;
}
// The text logged since the last newline, shared by all threads and touched only under LogMutex().
std::string& PartialLine() {
  static std::string line;
  return line;
}

// FFmpeg may log one line in several calls, so text gathers until a piece ends in a newline:
// "frame " and then "skipped\n" are stored as the one line "frame skipped".
void KeepLine(void* object, int level, const char* format, va_list arguments) {
  // A custom callback has to filter by level itself. Larger numbers are less severe: at
  // AV_LOG_WARNING, an AV_LOG_INFO message stops here.
  if (level > av_log_get_level()) return;
  char text[1024];
  // av_log_format_line2 reads and updates this flag so that the prefix appears only where a line
  // starts. It must therefore survive between calls, and it is used only under the lock.
  static int print_prefix = 1;
  std::lock_guard<std::mutex> lock(LogMutex());
  av_log_format_line2(object, level, format, arguments, text, sizeof text,
                      &print_prefix);
  std::string& partial = PartialLine();
  partial += text;
  if (partial.empty() || partial.back() != '\n') return;
  partial.pop_back();
  LogLines().push_back(std::move(partial));
  partial.clear();
  if (LogLines().size() > kLinesKept) LogLines().pop_front();
}

// The conversions the command's own kernels do: 4:2:0 to and from BGRA at
// the same size, in the matrices they know. The rest is swscale's.
std::optional<YuvKind> OwnKind(AVPixelFormat yuv, bool full_range,
                               AVColorSpace colorspace) {
  // Both formats share one plane layout; the range comes from `full_range` alone.
  if (yuv != AV_PIX_FMT_YUV420P && yuv != AV_PIX_FMT_YUVJ420P) {
    return std::nullopt;
  }
  YuvKind kind;
  kind.full_range = full_range;
  switch (colorspace) {
    case AVCOL_SPC_BT709:
      kind.matrix = YuvMatrix::kBt709;
      return kind;
    // Untagged video is taken as BT.601, in line with swscale's default matrix used in Convert.
    case AVCOL_SPC_UNSPECIFIED:
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
      kind.matrix = YuvMatrix::kBt601;
      return kind;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string AvErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

void CaptureForeignLogs(bool verbose) {
  av_log_set_level(verbose ? AV_LOG_INFO : AV_LOG_WARNING);
  av_log_set_callback(KeepLine);
}

std::vector<std::string> TakeForeignLogs() {
  // Copying and clearing under one lock neither loses a line nor hands it out twice. An unfinished
  // line stays behind for a later call.
  std::lock_guard<std::mutex> lock(LogMutex());
  std::vector<std::string> lines(LogLines().begin(), LogLines().end());
  LogLines().clear();
  return lines;
}

bool PictureConverter::Convert(const std::uint8_t* const source[],
                               const int source_stride[], int source_width,
                               int source_height, AVPixelFormat source_format,
                               std::uint8_t* const destination[],
                               const int destination_stride[],
                               int destination_width, int destination_height,
                               AVPixelFormat destination_format,
                               bool full_range, AVColorSpace colorspace) {
  const bool scaled =
      source_width != destination_width || source_height != destination_height;
  if (!scaled && destination_format == AV_PIX_FMT_BGRA) {
    if (std::optional<YuvKind> kind =
            OwnKind(source_format, full_range, colorspace)) {
      Yuv420ToBgra({source[0], source_stride[0], source[1], source_stride[1],
                    source[2], source_stride[2]},
                   destination[0], destination_stride[0], source_width,
                   source_height, *kind);
      return true;
    }
  }
  if (!scaled && source_format == AV_PIX_FMT_BGRA) {
    if (std::optional<YuvKind> kind =
            OwnKind(destination_format, full_range, colorspace)) {
      BgraToYuv420(
          source[0], source_stride[0],
          {destination[0], destination_stride[0], destination[1],
           destination_stride[1], destination[2], destination_stride[2]},
          source_width, source_height, *kind);
      return true;
    }
  }
  // sws_getCachedContext takes over the old context and either returns it or frees it and makes a
  // new one. Releasing it first keeps the smart pointer from freeing it a second time.
  context_.reset(sws_getCachedContext(
      context_.release(), source_width, source_height, source_format,
      destination_width, destination_height, destination_format,
      scaled ? SWS_AREA : SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (context_ == nullptr) return false;
  // The YUV side's matrix and range; the RGB side is always full range.
  const int space =
      colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : colorspace;
  const int* coefficients = sws_getCoefficients(space);
  const bool source_rgb = source_format == AV_PIX_FMT_BGRA;
  // Limited-range YUV to BGRA passes source range 0 and destination range 1; BGRA to limited-range
  // YUV passes 1 and 0. The last three values leave brightness, contrast and saturation unchanged.
  sws_setColorspaceDetails(
      context_.get(), coefficients, source_rgb ? 1 : (full_range ? 1 : 0),
      coefficients, source_rgb ? (full_range ? 1 : 0) : 1, 0, 1 << 16, 1 << 16);
  return sws_scale(context_.get(), source, source_stride, 0, source_height,
                   destination, destination_stride) == destination_height;
}

}  // namespace velmora::video
