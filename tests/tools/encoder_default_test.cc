// The command's default H.264 settings, read back from the files written:
// B-frames for files, none when the delay must stay short (live), and a
// named preset taking x264's own settings.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "frontend/frame_pools.h"
#include "frontend/video/av_support.h"
#include "gtest/gtest.h"
#include "platform/cv_pixel_buffer.h"
#include "tools/velmora/video_output.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;

// The defaults stand when the file could not be written or opened, and they match none of the
// expected values: -1 is neither 0 nor greater than 0, and 0 frames is not 40.
struct Written {
  int reorder_delay = -1;  // frames the decoder holds back (B-frames)
  std::int64_t frames = 0;
};

// 40 frames of 320x240 with a block moving over a gradient, so that the
// encoder has motion to predict.
Written WriteAndProbe(const VideoOutputSettings& settings) {
  // The process id keeps test processes running at the same time apart. Calls within one process
  // share the path, so each must finish and remove the file before the next begins.
  const std::string path =
      (fs::temp_directory_path() /
       ("velmora_encoder_default_" + std::to_string(::getpid()) + ".mkv"))
          .string();
  Written written;
  {
    // The output lives in this inner scope so that it is finished and destroyed before the same
    // path is opened for reading below.
    absl::StatusOr<std::unique_ptr<VideoOutput>> output =
        VideoOutput::Open(path, path, settings);
    EXPECT_TRUE(output.ok()) << output.status();
    if (!output.ok()) return written;
    frontend::FramePools pools;
    for (int i = 0; i < 40; ++i) {
      absl::StatusOr<PixelBufferRef> frame = pools.Get(320, 240);
      EXPECT_TRUE(frame.ok());
      if (!frame.ok()) return written;
      CVPixelBufferRef buffer = frame->get();
      CVPixelBufferLockBaseAddress(buffer, 0);
      auto* base =
          static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
      const std::size_t stride = CVPixelBufferGetBytesPerRow(buffer);
      for (int y = 0; y < 240; ++y) {
        for (int x = 0; x < 320; ++x) {
          // Rows are found through the stride, since a buffer may pad its rows beyond the 320 * 4
          // = 1280 bytes the pixels need.
          std::uint8_t* p = base + y * stride + 4 * x;
          // The block is 60 by 80 pixels and moves 6 pixels to the right per frame. In the last
          // frame, i = 39, it covers x from 234 to 293, so it never leaves the picture.
          const bool block = x >= 6 * i && x < 6 * i + 60 && y >= 80 && y < 160;
          p[0] = block ? 40 : static_cast<std::uint8_t>(x * 255 / 320);
          p[1] = block ? 200 : static_cast<std::uint8_t>(y);
          p[2] = block ? 90 : 128;
          p[3] = 255;
        }
      }
      CVPixelBufferUnlockBaseAddress(buffer, 0);
      EXPECT_TRUE((*output)->Write(buffer, i).ok());
    }
    EXPECT_TRUE((*output)->Finish(false).ok());
  }
  AVFormatContext* format = nullptr;
  // A failed open leaves the context null, which avformat_close_input accepts, so the clean-up
  // below serves both outcomes.
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) == 0 &&
      avformat_find_stream_info(format, nullptr) >= 0) {
    const AVStream* video = format->streams[0];
    written.reorder_delay = video->codecpar->video_delay;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) >= 0) {
      // The comparison adds 1 for a packet of stream 0 and 0 for any other.
      written.frames += packet->stream_index == 0;
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
  }
  avformat_close_input(&format);
  fs::remove(path);
  return written;
}

TEST(EncoderDefaultTest, FilesGetBFramesAndLiveOutputNone) {
  video::CaptureForeignLogs(false);
  VideoOutputSettings file;
  file.time_base = {1, 25};
  file.frame_rate = {25, 1};
  // Copied before low_delay is set, so the two settings differ in that field alone.
  VideoOutputSettings live = file;
  live.low_delay = true;
  VideoOutputSettings named = file;
  named.preset = "ultrafast";  // x264's own: no B-frames

  const Written from_file = WriteAndProbe(file);
  const Written from_live = WriteAndProbe(live);
  const Written from_named = WriteAndProbe(named);
  EXPECT_EQ(from_file.frames, 40);
  EXPECT_EQ(from_live.frames, 40);
  // Only the presence of reordering is checked, not its depth, so other encoder defaults that
  // still use B-frames pass.
  EXPECT_GT(from_file.reorder_delay, 0);
  EXPECT_EQ(from_live.reorder_delay, 0);
  EXPECT_EQ(from_named.reorder_delay, 0);
}

}  // namespace
}  // namespace velmora::cli
