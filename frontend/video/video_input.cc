/*
 * Opens a file, a capture device or standard input with FFmpeg and hands out its video frames as
 * BGRA pixel buffers, setting audio packets aside on the way. Open prepares the demuxer and
 * decoder and decodes one frame ahead to learn the real picture size; Next returns that frame
 * first and then calls Decode for more. Decode is the single loop that reads packets, feeds the
 * decoder, queues audio and fills the damage report. Audio therefore arrives in the queue only as
 * video is decoded, and the queue has its own lock so that another thread may empty it.
 */
#include "frontend/video/video_input.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "platform/cpu_cores.h"
#include "platform/cv_pixel_buffer.h"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/display.h>
}

namespace velmora::video {
namespace {

// Packets arrive in decoding order, which dts follows, while pts can jump back and forth around
// reordered frames. The result is still AV_NOPTS_VALUE when a packet has neither.
std::int64_t PacketTime(const AVPacket& packet) {
  return packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
}

constexpr int kPipeBuffer = 1 << 16;
// The longest a silent standard input delays the next look at GivingUp().
constexpr int kPollMilliseconds = 100;

// `why` is appended as it is, so it brings its own leading space, or is empty.
absl::Status Undecodable(const std::string& path, const std::string& why) {
  return absl::InvalidArgumentError(
      absl::StrCat(path, ": cannot be decoded as a video", why));
}

}  // namespace

// FFmpeg polls this during blocking calls; a non-zero result makes them stop with AVERROR_EXIT.
int VideoInput::GiveUp(void* input) {
  return static_cast<VideoInput*>(input)->GivingUp() ? 1 : 0;
}

// Standard input read so that an interrupt or Cancel() ends a read that
// waits for a writer.
int VideoInput::ReadStandardInput(void* opaque, std::uint8_t* buffer,
                                  int size) {
  auto* input = static_cast<VideoInput*>(opaque);
  for (;;) {
    if (input->GivingUp()) return AVERROR_EXIT;
    pollfd ready = {STDIN_FILENO, POLLIN, 0};
    const int polled = ::poll(&ready, 1, kPollMilliseconds);
    if (polled < 0 && errno != EINTR) return AVERROR(errno);
    // Covers both a timeout and a poll broken off by a signal; either way the loop checks
    // GivingUp() again before waiting.
    if (polled <= 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, buffer, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    // A custom read function must report the end as AVERROR_EOF, not as 0.
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR && errno != EAGAIN) return AVERROR(errno);
  }
}

void PacketQueue::Push(AvPacketPtr packet) {
  std::lock_guard<std::mutex> lock(mutex_);
  packets_.push_back(std::move(packet));
}

// Hands out the oldest packet unless it is later than `time`, comparing across time bases: 48000
// in 1/48000 s and 90000 in 1/90000 s are both one second, so that packet goes out, while 48001
// stays queued. `stream_time_bases` is indexed by the packet's stream_index, which Decode has
// rewritten to the audio ordinal, so it takes the order of audio_time_bases().
AvPacketPtr PacketQueue::PopNotAfter(
    std::int64_t time, AVRational time_base,
    const std::vector<AVRational>& stream_time_bases) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (packets_.empty()) return nullptr;
  const AVPacket& oldest = *packets_.front();
  const std::int64_t when = PacketTime(oldest);
  // With a time missing on either side there is nothing to compare, so the packet goes out at once
  // rather than blocking those behind it.
  if (when != AV_NOPTS_VALUE && time != AV_NOPTS_VALUE &&
      av_compare_ts(when, stream_time_bases[oldest.stream_index], time,
                    time_base) > 0) {
    return nullptr;
  }
  AvPacketPtr packet = std::move(packets_.front());
  packets_.pop_front();
  return packet;
}

AvPacketPtr PacketQueue::Pop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (packets_.empty()) return nullptr;
  AvPacketPtr packet = std::move(packets_.front());
  packets_.pop_front();
  return packet;
}

// Every early return destroys `input`, whose destructor releases whatever was set up by then, so
// the steps need no cleanup of their own beyond what they have not yet handed over.
absl::StatusOr<std::unique_ptr<VideoInput>> VideoInput::Open(
    const std::string& path, const Options& options) {
  auto input = std::unique_ptr<VideoInput>(new VideoInput);
  input->path_ = path;
  std::string format_name = options.format;
  if (format_name.empty() && absl::StartsWith(path, "/dev/video")) {
    format_name = "v4l2";
  }
  const AVInputFormat* format = nullptr;
  if (!format_name.empty()) {
    // Device formats such as v4l2 can be found by name only after this registration.
    avdevice_register_all();
    format = av_find_input_format(format_name.c_str());
    if (format == nullptr) {
      return absl::InvalidArgumentError(
          absl::StrCat("unknown input format '", format_name, "'"));
    }
    input->device_ = format_name == "v4l2";
  }
  input->interrupted_ = options.interrupted;
  input->format_ = avformat_alloc_context();
  if (input->format_ == nullptr) {
    return absl::ResourceExhaustedError("out of memory");
  }
  // Set before opening, since opening can block too. FFmpeg keeps the raw pointer, so the object
  // must stay at this address for as long as the format context lives.
  input->format_->interrupt_callback = {GiveUp, input.get()};
  if (path == "-") {
    // The buffer must come from av_malloc because libavformat may free or replace it.
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kPipeBuffer));
    input->standard_input_ =
        buffer == nullptr
            ? nullptr
            : avio_alloc_context(buffer, kPipeBuffer, 0, input.get(),
                                 ReadStandardInput, nullptr, nullptr);
    if (input->standard_input_ == nullptr) {
      // Serves both failures: av_free ignores null, and a buffer whose context could not be made
      // still belongs to this code.
      av_free(buffer);
      return absl::ResourceExhaustedError("out of memory");
    }
    input->format_->pb = input->standard_input_;
    // Tells libavformat that the I/O context is the caller's, so closing the input leaves it for
    // the destructor to free.
    input->format_->flags |= AVFMT_FLAG_CUSTOM_IO;
  }
  int code = avformat_open_input(
      &input->format_, path == "-" ? "" : path.c_str(), format, nullptr);
  if (code < 0) {
    // A failed open has already freed the context, so the destructor must not close it again.
    input->format_ = nullptr;
    if (code == AVERROR(ENOENT)) {
      return absl::NotFoundError(absl::StrCat(path, ": ", AvErrorText(code)));
    }
    return Undecodable(path, absl::StrCat(" (", AvErrorText(code), ")"));
  }
  // Packets read here while probing are buffered and come out of av_read_frame later, so no frame
  // is lost.
  code = avformat_find_stream_info(input->format_, nullptr);
  if (code < 0) return Undecodable(path, "");
  const AVCodec* codec = nullptr;
  input->video_index_ = av_find_best_stream(input->format_, AVMEDIA_TYPE_VIDEO,
                                            -1, -1, &codec, 0);
  if (input->video_index_ < 0 || codec == nullptr) {
    return Undecodable(path, " (it holds no video stream)");
  }
  AVStream* stream = input->format_->streams[input->video_index_];
  input->decoder_.reset(avcodec_alloc_context3(codec));
  if (input->decoder_ == nullptr ||
      avcodec_parameters_to_context(input->decoder_.get(), stream->codecpar) <
          0) {
    return absl::ResourceExhaustedError("out of memory");
  }
  input->decoder_->pkt_timebase = stream->time_base;
  // An explicit thread count wins. Low delay without one means a single thread, because frame
  // threading holds frames back. Otherwise the count is half the free cores within 1 to 4: 1 core
  // gives 1 thread, 6 give 3, and 16 give 4.
  if (options.threads > 0) {
    input->decoder_->thread_count = options.threads;
    if (options.low_delay) input->decoder_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  } else if (options.low_delay) {
    input->decoder_->thread_count = 1;
    input->decoder_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  } else {
    // Frame threads keep a few frames back; half the cores this process may
    // run on (not the machine's) stay ahead of the segmenter without taking
    // its cores. With one thread, decoding runs on the caller's thread, at
    // its priority.
    input->decoder_->thread_count = std::clamp<int>(FreeCores() / 2, 1, 4);
  }
  code = avcodec_open2(input->decoder_.get(), codec, nullptr);
  if (code < 0) {
    return Undecodable(path, absl::StrCat(" (no decoder for ", codec->name,
                                          ": ", AvErrorText(code), ")"));
  }

  VideoStreamInfo& video = input->video_;
  video.time_base = stream->time_base;
  video.frame_rate = av_guess_frame_rate(input->format_, stream, nullptr);
  // A missing or implausible rate, such as 90000/1 derived from a time base, becomes 0/1, which
  // stands for unknown.
  if (video.frame_rate.num <= 0 || video.frame_rate.den <= 0 ||
      av_q2d(video.frame_rate) > 1000) {
    video.frame_rate = {0, 1};
  }
  video.expected_frames = AnnouncedFrames(input->format_, stream);
  input->report_.SetAnnounced(video.expected_frames);
  std::size_t matrix_size = 0;
  // The matrix is nine 32-bit integers; shorter side data is ignored. It is copied because the
  // original belongs to the stream.
  if (const std::uint8_t* matrix = av_stream_get_side_data(
          stream, AV_PKT_DATA_DISPLAYMATRIX, &matrix_size);
      matrix != nullptr && matrix_size >= 9 * sizeof(std::int32_t)) {
    std::array<std::int32_t, 9> copy;
    std::memcpy(copy.data(), matrix, sizeof copy);
    video.display_matrix = copy;
  }
  video.codec = codec->name;

  // Maps a container stream index to its place in audio_, or -1. Streams of video, audio,
  // subtitle, audio give -1, 0, -1, 1 when audio is kept.
  input->audio_ordinal_.assign(input->format_->nb_streams, -1);
  for (unsigned i = 0; i < input->format_->nb_streams; ++i) {
    AVStream* other = input->format_->streams[i];
    if (options.keep_audio &&
        other->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      input->audio_ordinal_[i] = static_cast<int>(input->audio_.size());
      input->audio_.push_back(other);
    } else if (static_cast<int>(i) != input->video_index_) {
      other->discard = AVDISCARD_ALL;
    }
  }

  input->frame_.reset(av_frame_alloc());
  input->packet_.reset(av_packet_alloc());
  if (input->frame_ == nullptr || input->packet_ == nullptr) {
    return absl::ResourceExhaustedError("out of memory");
  }
  // Decoding one frame now proves that the input can be decoded and gives the size and colour tags
  // that the frames really carry. have_frame_ keeps it for the first Next.
  absl::StatusOr<bool> first = input->Decode();
  if (!first.ok()) return first.status();
  if (!*first) return Undecodable(path, " (no frame decodes)");
  input->have_frame_ = true;
  video.width = input->frame_->width;
  video.height = input->frame_->height;
  video.color_range = input->frame_->color_range != AVCOL_RANGE_UNSPECIFIED
                          ? input->frame_->color_range
                          : input->decoder_->color_range;
  video.colorspace = input->frame_->colorspace;
  video.primaries = input->frame_->color_primaries;
  video.transfer = input->frame_->color_trc;
  return input;
}

VideoInput::~VideoInput() {
  // The format context goes first, as it may still use the I/O context. The buffer is then freed
  // through that context, since libavformat may have replaced the one allocated in Open.
  if (format_ != nullptr) avformat_close_input(&format_);
  if (standard_input_ != nullptr) {
    av_freep(&standard_input_->buffer);
    avio_context_free(&standard_input_);
  }
}

std::vector<AVRational> VideoInput::audio_time_bases() const {
  std::vector<AVRational> bases;
  for (const AVStream* stream : audio_) bases.push_back(stream->time_base);
  return bases;
}

// Yields true with the next picture in frame_, and false at the end, on an interrupt or when the
// decoder fails. Failures to read or to feed the decoder are error statuses. The decoder is asked
// for a frame before each new packet, so its output is emptied before more input goes in.
absl::StatusOr<bool> VideoInput::Decode() {
  for (;;) {
    int code = avcodec_receive_frame(decoder_.get(), frame_.get());
    if (code == 0) {
      report_.OnFrame(*frame_);
      return true;
    }
    if (code == AVERROR_EOF) return false;
    if (code != AVERROR(EAGAIN)) {
      // The frames decoded so far stand; the report tells that the rest
      // was lost.
      report_.OnDecoderFailed(code);
      return false;
    }
    if (draining_) return false;
    code = av_read_frame(format_, packet_.get());
    // A read error at the physical end of the input, as with a cut-off file, is noted in the
    // report but handled like a normal end, so the frames still inside the decoder are not lost.
    if (code == AVERROR_EOF || (code < 0 && avio_feof(format_->pb))) {
      if (code != AVERROR_EOF) report_.OnReadFailed(code);
      draining_ = true;
      // A null packet starts draining: the frames held back for reordering or by frame threads
      // come out on the following receives.
      avcodec_send_packet(decoder_.get(), nullptr);
      continue;
    }
    if (code == AVERROR(EAGAIN)) continue;
    if (code == AVERROR_EXIT) return false;  // interrupted
    if (code < 0) {
      return absl::DataLossError(absl::StrCat(
          path_, ": cannot be read further (", AvErrorText(code), ")"));
    }
    if (packet_->stream_index == video_index_) {
      report_.OnPacket(*packet_);
      code = avcodec_send_packet(decoder_.get(), packet_.get());
      // The decoder holds its own reference to what it needs, so the packet can be released
      // whatever the result.
      av_packet_unref(packet_.get());
      if (code == AVERROR_INVALIDDATA) report_.OnPacketRefused();
      // A damaged packet is skipped, as players do; the decoder's own
      // failure shows on the next receive.
      if (code < 0 && code != AVERROR(EAGAIN) && code != AVERROR_INVALIDDATA) {
        return absl::DataLossError(absl::StrCat(
            path_, ": cannot be decoded further (", AvErrorText(code), ")"));
      }
      continue;
    }
    const int ordinal = audio_ordinal_[packet_->stream_index];
    if (ordinal >= 0) {
      AvPacketPtr copy(av_packet_alloc());
      if (copy == nullptr) return absl::ResourceExhaustedError("out of memory");
      // Moves the data without copying and leaves packet_ blank, so the unref below has nothing
      // left to free. For a packet of an unwanted stream, that unref is what releases it.
      av_packet_move_ref(copy.get(), packet_.get());
      // From here on the index counts kept audio streams, as PopNotAfter expects.
      copy->stream_index = ordinal;
      packets_.Push(std::move(copy));
    }
    av_packet_unref(packet_.get());
  }
}

absl::StatusOr<bool> VideoInput::Next(frontend::FramePools& pools,
                                      PixelBufferRef* bgra, std::int64_t* pts) {
  if (!have_frame_) {
    // The end is remembered, also after an error: the error is returned once, and later calls give
    // false without touching the decoder again.
    if (ended_) return false;
    absl::StatusOr<bool> decoded = Decode();
    if (!decoded.ok() || !*decoded) {
      ended_ = true;
      return decoded;
    }
  }
  have_frame_ = false;
  AVFrame& frame = *frame_;
  absl::StatusOr<PixelBufferRef> buffer = pools.Get(frame.width, frame.height);
  if (!buffer.ok()) return buffer.status();
  CVPixelBufferRef target = buffer->get();
  // The base address is valid for the CPU only between lock and unlock. Both results of the
  // conversion pass the unlock before the failure is returned.
  CVPixelBufferLockBaseAddress(target, 0);
  // BGRA has a single plane; the other entries are zero because swscale expects arrays of four.
  std::uint8_t* planes[4] = {
      static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(target))};
  const int strides[4] = {
      static_cast<int>(CVPixelBufferGetBytesPerRow(target))};
  const bool converted =
      converter_.Convert(frame.data, frame.linesize, frame.width, frame.height,
                         static_cast<AVPixelFormat>(frame.format), planes,
                         strides, frame.width, frame.height, AV_PIX_FMT_BGRA,
                         frame.color_range == AVCOL_RANGE_JPEG ||
                             frame.format == AV_PIX_FMT_YUVJ420P ||
                             frame.format == AV_PIX_FMT_YUVJ422P ||
                             frame.format == AV_PIX_FMT_YUVJ444P,
                         frame.colorspace);
  CVPixelBufferUnlockBaseAddress(target, 0);
  *pts = frame.best_effort_timestamp;
  // Must come after the conversion and the reading of the timestamp, since it releases the pixels
  // and resets the frame's fields.
  av_frame_unref(frame_.get());
  if (!converted) {
    return absl::InvalidArgumentError(
        absl::StrCat(path_, ": its pixel format cannot be converted to BGRA"));
  }
  *bgra = *std::move(buffer);
  return true;
}

}  // namespace velmora::video
