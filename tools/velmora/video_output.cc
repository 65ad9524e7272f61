/*
 * Encodes BGRA pictures with FFmpeg's libraries and muxes them with copied audio packets. Open
 * picks the muxer and encoder, adds the streams and opens the output. The encoder and the
 * container header wait for the first Write, because the picture size is known only then. Each
 * Write first passes on the audio due by that frame's time, then converts, encodes and muxes the
 * picture. Finish must come last: it empties the encoder, writes the remaining audio and then the
 * trailer. Timestamps are kept in the encoder's time base and rescaled to each stream's own just
 * before muxing.
 */
#include "tools/velmora/video_output.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace velmora::cli {
namespace {

// Containers whose players expect H.264.
constexpr const char* kH264Muxers[] = {"mp4",      "mov",    "ipod",
                                       "matroska", "mpegts", "flv"};
// The quality of encoders without a constant-quality option (a quantiser:
// 2 best, 31 worst).
constexpr int kDefaultQuantiser = 4;
// Used for encoders with a crf option when the caller gives no value: libx264 with a named preset,
// or another encoder that has the option.
constexpr int kDefaultCrf = 23;
// x264's default, chosen by measuring size, quality and CPU time on a clip
// against MPEG-4 Part 2 at its default quality: the fastest preset with the
// two tools that save the most bits for their cost (arithmetic coding and
// B-frames; no B-frames when the delay must stay short), at CRF 26. Under
// half MPEG-4 Part 2's size, at about half the CPU time of x264's veryfast.
constexpr char kDefaultPreset[] = "ultrafast";
// Given to libx264 as x264-params, which are applied on top of the preset, so they switch back on
// tools that ultrafast turns off.
constexpr char kDefaultX264Tools[] = "cabac=1:bframes=3:b-adapt=0";
constexpr char kDefaultX264LowDelayTools[] = "cabac=1";
constexpr int kDefaultX264Crf = 26;
// A preset missing from this list is refused for libx264 even if the library knows it, so a new
// one has to be added here too.
constexpr const char* kX264Presets[] = {
    "ultrafast", "superfast", "veryfast", "faster",   "fast",
    "medium",    "slow",      "slower",   "veryslow", "placebo"};

// Picks the encoder when the settings name none. The muxer's own default video codec is the
// fallback, also for the H.264 containers when FFmpeg was built without libx264. The result can be
// null, which Open turns into an error.
const AVCodec* DefaultEncoder(const AVOutputFormat& muxer) {
  const std::string name = muxer.name;
  if (name == "v4l2") return avcodec_find_encoder(AV_CODEC_ID_RAWVIDEO);
  if (name == "avi") return avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  for (const char* h264 : kH264Muxers) {
    if (name != h264) continue;
    if (const AVCodec* x264 = avcodec_find_encoder_by_name("libx264")) {
      return x264;
    }
  }
  return avcodec_find_encoder(muxer.video_codec);
}

// FFmpeg polls this during blocking I/O, and a nonzero result makes the operation fail. The flag
// is only read, which is why Open may cast its const away.
int InterruptWrite(void* flag) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

// The list ends with AV_PIX_FMT_NONE; a null list contains nothing.
bool Lists(const AVPixelFormat* formats, AVPixelFormat wanted) {
  for (; formats != nullptr && *formats != AV_PIX_FMT_NONE; ++formats) {
    if (*formats == wanted) return true;
  }
  return false;
}

// Chooses what the BGRA pictures are converted to. 4:2:0 stores colour at half the width and
// height, so it is preferred only when both are even: 640x480 gets it where the encoder lists it,
// while 641x480 goes to the closest listed match for BGRA, with the loss of alpha counted.
AVPixelFormat EncoderFormat(const AVCodec& codec, int width, int height) {
  const bool even = width % 2 == 0 && height % 2 == 0;
  // An encoder that declares no list gets 4:2:0 whatever the size; if it cannot take that,
  // avcodec_open2 reports it later.
  if (codec.pix_fmts == nullptr) return AV_PIX_FMT_YUV420P;
  // 4:2:0 is what players take; Motion JPEG takes its full-range form.
  if (even && codec.id == AV_CODEC_ID_MJPEG &&
      Lists(codec.pix_fmts, AV_PIX_FMT_YUVJ420P)) {
    return AV_PIX_FMT_YUVJ420P;
  }
  if (even && Lists(codec.pix_fmts, AV_PIX_FMT_YUV420P)) {
    return AV_PIX_FMT_YUV420P;
  }
  return avcodec_find_best_pix_fmt_of_list(codec.pix_fmts, AV_PIX_FMT_BGRA, 1,
                                           nullptr);
}

// Tells whether matrix and range tags apply: RGB formats and those with fewer than three
// components, such as grey, are left untagged.
bool IsYuv(AVPixelFormat format) {
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  return descriptor != nullptr &&
         (descriptor->flags & AV_PIX_FMT_FLAG_RGB) == 0 &&
         descriptor->nb_components >= 3;
}

}  // namespace

absl::Status VideoOutput::Failed(const std::string& what, int code) const {
  return absl::DataLossError(absl::StrCat(
      "cannot write ", name_, ": ", video::AvErrorText(code), " (", what, ")"));
}

absl::StatusOr<std::unique_ptr<VideoOutput>> VideoOutput::Open(
    const std::string& url, const std::string& name,
    const VideoOutputSettings& settings) {
  // The destructor releases whatever has been set up so far, so each early return below needs no
  // cleanup of its own.
  auto output = std::unique_ptr<VideoOutput>(new VideoOutput);
  output->name_ = name;
  output->settings_ = settings;
  std::string format = settings.format;
  if (format.empty() && absl::StartsWith(url, "/dev/video")) format = "v4l2";
  // The v4l2 muxer lives in libavdevice and cannot be found by name until the devices are
  // registered.
  if (format == "v4l2") avdevice_register_all();
  const int code = avformat_alloc_output_context2(
      &output->format_, nullptr, format.empty() ? nullptr : format.c_str(),
      url.c_str());
  if (code < 0 || output->format_ == nullptr) {
    // The destructor takes a null format_ to mean that there is nothing to release.
    output->format_ = nullptr;
    if (!format.empty()) {
      return absl::InvalidArgumentError(
          absl::StrCat("unknown output format '", format, "'"));
    }
    return absl::InvalidArgumentError(
        absl::StrCat(name, ": no container is known for this name"));
  }
  const AVOutputFormat& muxer = *output->format_->oformat;
  output->muxer_ = muxer.name;

  if (!settings.codec.empty()) {
    // The name is tried as an encoder first ("libx264"), then as a codec ("h264"), for which
    // FFmpeg's preferred encoder is taken.
    output->codec_ = avcodec_find_encoder_by_name(settings.codec.c_str());
    if (output->codec_ == nullptr) {
      if (const AVCodecDescriptor* descriptor =
              avcodec_descriptor_get_by_name(settings.codec.c_str())) {
        output->codec_ = avcodec_find_encoder(descriptor->id);
      }
    }
    if (output->codec_ == nullptr ||
        output->codec_->type != AVMEDIA_TYPE_VIDEO) {
      return absl::InvalidArgumentError(
          absl::StrCat("no video encoder '", settings.codec, "'"));
    }
  } else {
    output->codec_ = DefaultEncoder(muxer);
    if (output->codec_ == nullptr) {
      return absl::InvalidArgumentError(absl::StrCat(
          name, ": no video encoder for the ", muxer.name, " container"));
    }
  }
  // Only 0 means that the container cannot hold the codec. A negative answer means FFmpeg does not
  // know, and is let through for the header write to decide.
  if (avformat_query_codec(&muxer, output->codec_->id, FF_COMPLIANCE_NORMAL) ==
      0) {
    return absl::InvalidArgumentError(
        absl::StrCat(name, ": the ", muxer.name, " container cannot hold ",
                     output->codec_->name, " video"));
  }
  // The video stream is created before the audio, so it has index 0 and the audio streams follow
  // in input order.
  output->video_stream_ = avformat_new_stream(output->format_, nullptr);
  if (output->video_stream_ == nullptr) {
    return absl::ResourceExhaustedError("out of memory");
  }
  if (settings.audio != nullptr) {
    for (const AVStream* in : settings.audio->audio_streams()) {
      if (avformat_query_codec(&muxer, in->codecpar->codec_id,
                               FF_COMPLIANCE_NORMAL) == 0) {
        return absl::InvalidArgumentError(absl::StrCat(
            name, ": the ", muxer.name, " container cannot hold the input's ",
            avcodec_get_name(in->codecpar->codec_id),
            " audio unchanged (give --no-audio to leave it out)"));
      }
      AVStream* out = avformat_new_stream(output->format_, nullptr);
      if (out == nullptr ||
          avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) {
        return absl::ResourceExhaustedError("out of memory");
      }
      // The tag belongs to the input's container and may be invalid in this one; 0 lets the muxer
      // choose its own.
      out->codecpar->codec_tag = 0;
      // This is only a request: avformat_write_header may change it, so WriteAudio reads the
      // stream's time base again for each packet.
      out->time_base = in->time_base;
      out->disposition = in->disposition;
      av_dict_copy(&out->metadata, in->metadata, 0);
      output->audio_out_.push_back(out);
    }
    output->audio_time_bases_ = settings.audio->audio_time_bases();
  }
  if ((muxer.flags & AVFMT_NOFILE) == 0) {
    // Muxers flagged AVFMT_NOFILE, such as the V4L2 device, do their own I/O, so no byte stream is
    // opened and format_->pb stays null.
    AVIOInterruptCB interrupt = {nullptr, nullptr};
    if (settings.interrupted != nullptr) {
      interrupt = {
          InterruptWrite,
          const_cast<void*>(static_cast<const void*>(settings.interrupted))};
    }
    const int opened = avio_open2(
        &output->format_->pb, url.c_str(), AVIO_FLAG_WRITE,
        settings.interrupted != nullptr ? &interrupt : nullptr, nullptr);
    if (opened < 0) return output->Failed("opening it", opened);
  }
  output->packet_.reset(av_packet_alloc());
  if (output->packet_ == nullptr) {
    return absl::ResourceExhaustedError("out of memory");
  }
  return output;
}

// Releases without writing a trailer, so an output that never reached Finish stays incomplete.
// After a successful Finish pb is already null and closing it again does nothing. The streams
// belong to format_ and go with it.
VideoOutput::~VideoOutput() {
  if (format_ == nullptr) return;
  if ((format_->oformat->flags & AVFMT_NOFILE) == 0) avio_closep(&format_->pb);
  avformat_free_context(format_);
}

std::string VideoOutput::encoder_description() const {
  if (codec_ == nullptr) return "";
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec_->id);
  std::string kind = descriptor != nullptr ? descriptor->long_name : "";
  // Keeps the first of several names: "H.264 / AVC / MPEG-4 AVC" becomes "H.264".
  if (const std::size_t slash = kind.find(" / "); slash != std::string::npos) {
    kind.resize(slash);
  }
  return absl::StrCat(kind, " (", codec_->name, ")");
}

// Configures and opens the encoder, then writes the container header. The order matters: options
// must be set before avcodec_open2, the stream parameters can be copied only after it because
// opening creates the codec's header data, and the stream's tags and side data must be in place
// before avformat_write_header.
absl::Status VideoOutput::StartEncoder(int width, int height) {
  encoder_.reset(avcodec_alloc_context3(codec_));
  if (encoder_ == nullptr) return absl::ResourceExhaustedError("out of memory");
  AVCodecContext& encoder = *encoder_;
  encoder.width = width;
  encoder.height = height;
  encoder.pix_fmt = EncoderFormat(*codec_, width, height);
  encoder.sample_aspect_ratio = {1, 1};
  // A fixed rate overrides both the announced rate and the input's time base: at 30/1 one tick is
  // 1/30 s, so frame 90 falls at 3 s.
  const bool fixed = settings_.fixed_rate.num > 0;
  AVRational rate = fixed ? settings_.fixed_rate : settings_.frame_rate;
  encoder.time_base =
      fixed ? av_inv_q(settings_.fixed_rate) : settings_.time_base;
  // MPEG-4 Part 2 cannot take a time base finer than 1/65535.
  if (encoder.time_base.den > 65535 && codec_->id == AV_CODEC_ID_MPEG4) {
    // With a 1/90000 input and a rate of 25, ticks become 1/25 s; without a known rate they are
    // milliseconds.
    encoder.time_base = rate.num > 0 ? av_inv_q(rate) : AVRational{1, 1000};
  }
  if (rate.num > 0) encoder.framerate = rate;
  if (IsYuv(encoder.pix_fmt)) {
    encoder.color_range = encoder.pix_fmt == AV_PIX_FMT_YUVJ420P
                              ? AVCOL_RANGE_JPEG
                          : settings_.color_range != AVCOL_RANGE_UNSPECIFIED
                              ? settings_.color_range
                              : AVCOL_RANGE_MPEG;
    // The RGB matrix of an RGB input makes no sense for YUV samples, so it falls back to BT.601
    // like an unspecified one. Write converts with this same matrix and range, so the tags match
    // the pixels.
    encoder.colorspace = settings_.colorspace != AVCOL_SPC_UNSPECIFIED &&
                                 settings_.colorspace != AVCOL_SPC_RGB
                             ? settings_.colorspace
                             : AVCOL_SPC_SMPTE170M;
    encoder.color_primaries = settings_.primaries;
    encoder.color_trc = settings_.transfer;
  }
  if (format_->oformat->flags & AVFMT_GLOBALHEADER) {
    // Such containers keep the codec headers once in their own header instead of in the stream,
    // and the encoder must know this before it is opened.
    encoder.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  const bool has_crf =
      av_opt_find(encoder.priv_data, "crf", nullptr, 0, 0) != nullptr;
  if (settings_.crf.has_value() && !has_crf) {
    return absl::InvalidArgumentError(absl::StrCat(
        "the ", codec_->name, " encoder has no --crf; give --bitrate instead"));
  }
  // A bitrate takes precedence over constant quality, even when a crf is given too. Otherwise the
  // crf is used where the encoder has one, and a fixed quantiser elsewhere; raw video needs
  // neither.
  if (settings_.bitrate > 0) {
    encoder.bit_rate = settings_.bitrate;
  } else if (has_crf) {
    const bool default_x264 =
        std::string(codec_->name) == "libx264" && settings_.preset.empty();
    av_opt_set_int(
        encoder.priv_data, "crf",
        settings_.crf.value_or(default_x264 ? kDefaultX264Crf : kDefaultCrf),
        0);
  } else if (codec_->id != AV_CODEC_ID_RAWVIDEO) {
    encoder.flags |= AV_CODEC_FLAG_QSCALE;
    encoder.global_quality = FF_QP2LAMBDA * kDefaultQuantiser;
  }
  const bool has_preset =
      av_opt_find(encoder.priv_data, "preset", nullptr, 0, 0) != nullptr;
  if (!settings_.preset.empty() && !has_preset) {
    return absl::InvalidArgumentError(
        absl::StrCat("the ", codec_->name, " encoder has no --preset"));
  }
  const bool x264 = std::string(codec_->name) == "libx264";
  const std::string preset = !settings_.preset.empty() ? settings_.preset
                             : x264                    ? kDefaultPreset
                                                       : "";
  // x264 reports an unknown preset on stderr itself, so it never sees one.
  const bool known =
      !x264 || std::find(std::begin(kX264Presets), std::end(kX264Presets),
                         preset) != std::end(kX264Presets);
  if (!preset.empty() && (!known || av_opt_set(encoder.priv_data, "preset",
                                               preset.c_str(), 0) < 0)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "the ", codec_->name, " encoder has no preset '", preset, "'"));
  }
  if (x264 && settings_.preset.empty()) {
    av_opt_set(
        encoder.priv_data, "x264-params",
        settings_.low_delay ? kDefaultX264LowDelayTools : kDefaultX264Tools, 0);
  }
  // The tune removes x264's lookahead and frame-threading delay; the B-frame limit below covers
  // the other encoders as well.
  if (x264 && settings_.low_delay) {
    av_opt_set(encoder.priv_data, "tune", "zerolatency", 0);
  }
  if (settings_.low_delay) encoder.max_b_frames = 0;
  if (settings_.threads > 0) encoder.thread_count = settings_.threads;
  const int opened = avcodec_open2(encoder_.get(), codec_, nullptr);
  if (opened < 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "cannot write ", name_, ": the ", codec_->name, " encoder refuses ",
        width, "x", height, " ", av_get_pix_fmt_name(encoder.pix_fmt), " (",
        video::AvErrorText(opened), ")"));
  }
  if (avcodec_parameters_from_context(video_stream_->codecpar, &encoder) < 0) {
    return absl::ResourceExhaustedError("out of memory");
  }
  // Also just a request that the muxer may replace, for instance with 1/90000 in MPEG-TS, which is
  // why Drain rescales packets instead of passing their times through.
  video_stream_->time_base = encoder.time_base;
  if (rate.num > 0) {
    video_stream_->avg_frame_rate = rate;
    video_stream_->r_frame_rate = rate;
  }
  if (settings_.display_matrix.has_value()) {
    std::uint8_t* side = av_stream_new_side_data(
        video_stream_, AV_PKT_DATA_DISPLAYMATRIX, sizeof(std::int32_t) * 9);
    if (side == nullptr) return absl::ResourceExhaustedError("out of memory");
    std::memcpy(side, settings_.display_matrix->data(),
                sizeof(std::int32_t) * 9);
  }
  AVDictionary* options = nullptr;
  // MP4 and QuickTime need a seekable output for their index, unless it
  // comes in fragments.
  if (format_->pb != nullptr &&
      !(format_->pb->seekable & AVIO_SEEKABLE_NORMAL) &&
      (muxer_ == "mp4" || muxer_ == "mov" || muxer_ == "ipod")) {
    // This writes an index with each fragment, so nothing has to be filled in by seeking back, for
    // instance on a pipe.
    av_dict_set(&options, "movflags", "frag_keyframe+empty_moov", 0);
  }
  const int written = avformat_write_header(format_, &options);
  // The muxer removes the options it used; whatever is left still has to be freed.
  av_dict_free(&options);
  if (written < 0) return Failed("writing its header", written);
  header_written_ = true;

  frame_.reset(av_frame_alloc());
  if (frame_ == nullptr) return absl::ResourceExhaustedError("out of memory");
  frame_->format = encoder.pix_fmt;
  frame_->width = width;
  frame_->height = height;
  if (av_frame_get_buffer(frame_.get(), 0) < 0) {
    return absl::ResourceExhaustedError("out of memory");
  }
  return absl::OkStatus();
}

// Muxes queued audio until the queue returns no packet: everything it holds, or only what is due
// by `up_to` in `time_base`. Without audio streams it returns before touching settings_.audio,
// which may be null.
absl::Status VideoOutput::WriteAudio(std::int64_t up_to, AVRational time_base,
                                     bool everything) {
  if (audio_out_.empty()) return absl::OkStatus();
  video::PacketQueue& queue = settings_.audio->audio_packets();
  for (;;) {
    video::AvPacketPtr packet =
        everything ? queue.Pop()
                   : queue.PopNotAfter(up_to, time_base, audio_time_bases_);
    if (packet == nullptr) return absl::OkStatus();
    // A queued packet's stream_index counts audio streams only, while the output's index also
    // counts the video. Both lookups need the old value, so it is replaced only after rescaling.
    AVStream* out = audio_out_[packet->stream_index];
    av_packet_rescale_ts(packet.get(), audio_time_bases_[packet->stream_index],
                         out->time_base);
    packet->stream_index = out->index;
    // The byte position refers to the input file and means nothing here.
    packet->pos = -1;
    const int code = av_interleaved_write_frame(format_, packet.get());
    if (code < 0) return Failed("writing the audio", code);
  }
}

// Moves every finished packet from the encoder to the muxer. EAGAIN means the encoder wants
// another frame first; the end of the stream is expected only while flushing. One frame may yield
// no packet or several, because B-frames are held back and reordered.
absl::Status VideoOutput::Drain(bool flushing) {
  for (;;) {
    int code = avcodec_receive_packet(encoder_.get(), packet_.get());
    if (code == AVERROR(EAGAIN) || (flushing && code == AVERROR_EOF)) {
      return absl::OkStatus();
    }
    if (code < 0) return Failed("encoding", code);
    av_packet_rescale_ts(packet_.get(), encoder_->time_base,
                         video_stream_->time_base);
    packet_->stream_index = video_stream_->index;
    // The muxer takes over the packet's data and leaves packet_ blank, ready for the next round.
    code = av_interleaved_write_frame(format_, packet_.get());
    if (code < 0) return Failed("writing a frame", code);
  }
}

// Handles one picture from timing to muxing. Emptying the encoder after each frame leaves it able
// to accept the next, so avcodec_send_frame is not expected to ask for a retry.
absl::Status VideoOutput::Write(CVPixelBufferRef bgra, std::int64_t pts) {
  const int width = static_cast<int>(CVPixelBufferGetWidth(bgra));
  const int height = static_cast<int>(CVPixelBufferGetHeight(bgra));
  if (encoder_ == nullptr) {
    if (absl::Status s = StartEncoder(width, height); !s.ok()) return s;
  }
  std::int64_t time;
  // With a fixed rate the frame's index is its time. Without one, a frame lacking a timestamp
  // comes one tick after the previous, or at 0 if it is the first.
  if (settings_.fixed_rate.num > 0 || pts == AV_NOPTS_VALUE) {
    time = settings_.fixed_rate.num > 0
               ? frames_
               : (last_pts_ == AV_NOPTS_VALUE ? 0 : last_pts_ + 1);
  } else {
    time = av_rescale_q(pts, settings_.time_base, encoder_->time_base);
  }
  // Timestamps must grow; a repeated one (from a coarser time base) moves on.
  if (last_pts_ != AV_NOPTS_VALUE && time <= last_pts_) time = last_pts_ + 1;
  if (absl::Status s = WriteAudio(time, encoder_->time_base, false); !s.ok()) {
    return s;
  }
  // The encoder may still hold a reference to the previous picture's buffer; this gives frame_ a
  // buffer of its own before the pixels are overwritten.
  if (av_frame_make_writable(frame_.get()) < 0) {
    return absl::ResourceExhaustedError("out of memory");
  }
  // The base address is valid for reading only while the buffer is locked. It is unlocked before
  // the result is checked, so a failed conversion does not leave it locked.
  CVPixelBufferLockBaseAddress(bgra, kCVPixelBufferLock_ReadOnly);
  // BGRA is packed into a single plane; the other pointers and strides are zero.
  const std::uint8_t* planes[4] = {
      static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(bgra))};
  const int strides[4] = {static_cast<int>(CVPixelBufferGetBytesPerRow(bgra))};
  const bool converted = converter_.Convert(
      planes, strides, width, height, AV_PIX_FMT_BGRA, frame_->data,
      frame_->linesize, frame_->width, frame_->height,
      static_cast<AVPixelFormat>(frame_->format),
      encoder_->color_range == AVCOL_RANGE_JPEG, encoder_->colorspace);
  CVPixelBufferUnlockBaseAddress(bgra, kCVPixelBufferLock_ReadOnly);
  if (!converted) {
    return absl::InvalidArgumentError(absl::StrCat(
        "cannot write ", name_, ": BGRA cannot be converted to ",
        av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame_->format))));
  }
  frame_->pts = time;
  last_pts_ = time;
  // One frame's length in encoder ticks: 3000 for 30 fps in 1/90000 s. It is at least 1, so that
  // the end lies after the frame even when ticks are coarse.
  const std::int64_t duration =
      encoder_->framerate.num > 0
          ? std::max<std::int64_t>(
                1, av_rescale_q(1, av_inv_q(encoder_->framerate),
                                encoder_->time_base))
          : 1;
  end_pts_ = time + duration;
  ++frames_;
  const int code = avcodec_send_frame(encoder_.get(), frame_.get());
  if (code < 0) return Failed("encoding", code);
  return Drain(false);
}

// Completes the output; it needs at least one frame, since the header is written with the first.
absl::Status VideoOutput::Finish(bool audio_to_video_end) {
  if (!header_written_) {
    return absl::InvalidArgumentError(
        absl::StrCat("cannot write ", name_, ": no frame to write"));
  }
  // A null frame tells the encoder that no more will come, so it releases the frames it held back.
  int code = avcodec_send_frame(encoder_.get(), nullptr);
  if (code < 0) return Failed("encoding", code);
  if (absl::Status s = Drain(true); !s.ok()) return s;
  // The audio must go in before the trailer. When cut to the video, it stops at the end of the
  // last frame rather than at its start.
  if (absl::Status s =
          WriteAudio(end_pts_, encoder_->time_base, !audio_to_video_end);
      !s.ok()) {
    return s;
  }
  code = av_write_trailer(format_);
  if (code < 0) return Failed("writing its index", code);
  if (format_->pb != nullptr) {
    // Bytes may still sit in FFmpeg's buffer, so a full disk can first show up here; pb->error
    // keeps a failure that the flush itself does not return.
    avio_flush(format_->pb);
    if (format_->pb->error < 0) return Failed("flushing", format_->pb->error);
    code = avio_closep(&format_->pb);
    if (code < 0) return Failed("closing", code);
  }
  finished_ = true;
  return absl::OkStatus();
}

}  // namespace velmora::cli
