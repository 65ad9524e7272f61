// What the front ends' FFmpeg code shares (the video reader, the command's
// writer): owners for the libraries' objects, their error codes in words,
// and the capture of their log lines.
//
// The libraries print nothing of their own on stderr once
// CaptureForeignLogs() has run: their lines (warnings and errors) are kept,
// the last few hundred, for a program to show after its own line when asked
// (the command's --verbose). The capture is the whole process's: only a
// program that owns its process (the command) turns it on. Capture and Take
// may be called from any thread.
#ifndef VELMORA_FRONTEND_VIDEO_AV_SUPPORT_H_
#define VELMORA_FRONTEND_VIDEO_AV_SUPPORT_H_

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace velmora::video {

struct AvFrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct AvPacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct AvCodecContextFree {
  void operator()(AVCodecContext* context) const {
    avcodec_free_context(&context);
  }
};
struct SwsContextFree {
  void operator()(SwsContext* context) const { sws_freeContext(context); }
};
using AvFramePtr = std::unique_ptr<AVFrame, AvFrameFree>;
using AvPacketPtr = std::unique_ptr<AVPacket, AvPacketFree>;
using AvCodecContextPtr = std::unique_ptr<AVCodecContext, AvCodecContextFree>;
using SwsContextPtr = std::unique_ptr<SwsContext, SwsContextFree>;

// An FFmpeg error code in words ("No space left on device").
std::string AvErrorText(int code);

// From now on the libraries' log lines are kept instead of printed. With
// `verbose`, informational lines are kept too.
void CaptureForeignLogs(bool verbose);
// The lines kept so far, oldest first; the store is emptied.
std::vector<std::string> TakeForeignLogs();

// Converts whole frames between a BGRA picture and any pixel format of the
// same or another size, reusing its scaler while the shape stays the same.
// `full_range` and `colorspace` describe the YUV side. Planar 4:2:0 to or
// from BGRA at one size in BT.601 or BT.709 goes through the command's own
// kernels (yuv_conversion.h), straight between the two buffers.
class PictureConverter {
 public:
  // False when swscale cannot convert between the two.
  bool Convert(const std::uint8_t* const source[], const int source_stride[],
               int source_width, int source_height, AVPixelFormat source_format,
               std::uint8_t* const destination[],
               const int destination_stride[], int destination_width,
               int destination_height, AVPixelFormat destination_format,
               bool full_range, AVColorSpace colorspace);

 private:
  SwsContextPtr context_;
};

}  // namespace velmora::video

#endif  // VELMORA_FRONTEND_VIDEO_AV_SUPPORT_H_
