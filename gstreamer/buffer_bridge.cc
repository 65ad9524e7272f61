/*
 * Moves pictures between GStreamer's memory and CoreVideo's, sharing the bytes where the layouts
 * permit and copying where they do not. On the way in, a mapped video frame becomes the storage of
 * a pixel buffer, and a release callback undoes the mapping. On the way out, NegotiateOutput first
 * settles the caps and downstream's allocation answer into an OutputFormat, which MakeOutputBuffer
 * then consults for each picture to choose between wrapping and a pool buffer. Ownership crosses
 * between the libraries through callbacks and a custom deleter, so cleanup can run long after the
 * function that arranged it has returned.
 */
#include "gstreamer/buffer_bridge.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "platform/cv_pixel_buffer.h"

namespace velmora::gst {
namespace {

// CoreVideo calls this when the pixel buffer made by WrapInputFrame lets go of its bytes. The
// unmap also drops the reference that the map took on the GstBuffer, and the frame descriptor was
// allocated with new, so it is deleted here.
void UnmapInputFrame(void* release_ref_con, const void* /*base_address*/) {
  auto* frame = static_cast<GstVideoFrame*>(release_ref_con);
  gst_video_frame_unmap(frame);
  delete frame;
}

// The pixel buffer behind a wrapped output buffer, released on whichever
// thread GStreamer drops the memory. The flag orders that release after the
// wrapping by means of this code's own (GStreamer's ordering of its threads
// is invisible to ThreadSanitizer).
struct WrappedOutput {
  explicit WrappedOutput(CVPixelBufferRef output)
      : buffer(PixelBufferRef::Retaining(output)) {
    ready.store(true, std::memory_order_release);
  }
  PixelBufferRef buffer;
  std::atomic<bool> ready{false};
};

void ReleaseWrappedOutput(gpointer wrapped) {
  // The loaded value is of no interest. The acquire load pairs with the release store in the
  // constructor, so the delete is ordered after the construction.
  auto* output = static_cast<WrappedOutput*>(wrapped);
  (void)output->ready.load(std::memory_order_acquire);
  delete output;
}

// Deleter of OutputFormat::pool. It runs when the last holder of that shared pointer lets go, so
// the pool stays active as long as someone may still acquire from it.
void DeactivateAndUnref(GstBufferPool* pool) {
  gst_buffer_pool_set_active(pool, FALSE);
  gst_object_unref(pool);
}

// `pool` (a new reference) configured for `caps` and made active, or null
// when it refuses the configuration.
GstBufferPool* Activate(GstBufferPool* pool, GstCaps* caps, guint size,
                        guint min_buffers, guint max_buffers, bool video_meta) {
  // This is a private copy of the configuration, and gst_buffer_pool_set_config takes it over
  // whether or not it succeeds, so it is not freed here.
  GstStructure* config = gst_buffer_pool_get_config(pool);
  gst_buffer_pool_config_set_params(config, caps, size, min_buffers,
                                    max_buffers);
  if (video_meta) {
    gst_buffer_pool_config_add_option(config,
                                      GST_BUFFER_POOL_OPTION_VIDEO_META);
  }
  // The reference passed in is consumed on failure, which lets NegotiateOutput go straight on to
  // its fallback with a null pool.
  if (!gst_buffer_pool_set_config(pool, config) ||
      !gst_buffer_pool_set_active(pool, TRUE)) {
    gst_object_unref(pool);
    return nullptr;
  }
  return pool;
}

absl::StatusOr<GstBuffer*> AcquireFromPool(const OutputFormat& format) {
  GstBuffer* buffer = nullptr;
  const GstFlowReturn flow =
      gst_buffer_pool_acquire_buffer(format.pool.get(), &buffer, nullptr);
  // Kept apart from the other errors because SegmentFlow::OnOutput drops the frame quietly on
  // Unavailable but reports a failure for the rest.
  if (flow == GST_FLOW_FLUSHING) {
    return absl::UnavailableError("the output pool is flushing");
  }
  if (flow != GST_FLOW_OK || buffer == nullptr) {
    return absl::ResourceExhaustedError(absl::StrCat(
        "no output buffer from the pool: ", gst_flow_get_name(flow)));
  }
  return buffer;
}

// Copies or converts `base` (rows of `stride` bytes, BGRA) into a pool
// buffer.
absl::StatusOr<GstBuffer*> CopyIntoPoolBuffer(const std::uint8_t* base,
                                              std::size_t stride,
                                              const OutputFormat& format) {
  absl::StatusOr<GstBuffer*> buffer = AcquireFromPool(format);
  if (!buffer.ok()) return buffer;
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, const_cast<GstVideoInfo*>(&format.info),
                           *buffer, GST_MAP_WRITE)) {
    gst_buffer_unref(*buffer);
    return absl::InternalError("an output buffer cannot be mapped for writing");
  }
  auto* data =
      static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  // The stride comes from the mapped frame rather than from the caps, since a pool buffer may
  // carry its own row layout.
  const int dst_stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
  const int width = GST_VIDEO_INFO_WIDTH(&format.info);
  const int height = GST_VIDEO_INFO_HEIGHT(&format.info);
  if (format.mask) {
    ExtractRedChannel(base, static_cast<std::ptrdiff_t>(stride), data,
                      dst_stride, width, height);
  } else {
    // Copied row by row because the two strides can differ. At a width of 640, 2560 bytes are
    // copied per row and any padding after them is skipped on both sides.
    for (int y = 0; y < height; ++y) {
      std::memcpy(data + static_cast<std::ptrdiff_t>(y) * dst_stride,
                  base + y * stride, static_cast<std::size_t>(width) * 4);
    }
  }
  gst_video_frame_unmap(&frame);
  return buffer;
}

}  // namespace

absl::StatusOr<PixelBufferRef> WrapInputFrame(GstBuffer* buffer,
                                              const GstVideoInfo& info) {
  if (GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_BGRA) {
    return absl::InvalidArgumentError("the input caps are not BGRA");
  }
  // On the heap because the mapping must outlive this call: on success the pixel buffer owns it
  // through UnmapInputFrame.
  auto* frame = new GstVideoFrame;
  if (!gst_video_frame_map(frame, const_cast<GstVideoInfo*>(&info), buffer,
                           GST_MAP_READ)) {
    delete frame;
    return absl::InvalidArgumentError(absl::StrCat(
        "an input buffer of ", gst_buffer_get_size(buffer),
        " bytes cannot be mapped as a ", GST_VIDEO_INFO_WIDTH(&info), "x",
        GST_VIDEO_INFO_HEIGHT(&info), " BGRA frame"));
  }
  CVPixelBufferRef wrapped = nullptr;
  // On failure the release callback has already unmapped the frame.
  const CVReturn result = CVPixelBufferCreateWithBytes(
      GST_VIDEO_FRAME_WIDTH(frame), GST_VIDEO_FRAME_HEIGHT(frame),
      kCVPixelFormatType_32BGRA, GST_VIDEO_FRAME_PLANE_DATA(frame, 0),
      GST_VIDEO_FRAME_PLANE_STRIDE(frame, 0), UnmapInputFrame, frame, nullptr,
      &wrapped);
  if (result != kCVReturnSuccess) {
    return absl::InvalidArgumentError(absl::StrCat(
        "a ", GST_VIDEO_INFO_WIDTH(&info), "x", GST_VIDEO_INFO_HEIGHT(&info),
        " frame cannot be held in a pixel buffer (error ", result, ")"));
  }
  return PixelBufferRef::Adopting(wrapped);
}

absl::StatusOr<std::shared_ptr<OutputFormat>> NegotiateOutput(GstPad* srcpad,
                                                              GstCaps* caps,
                                                              bool mask) {
  auto format = std::make_shared<OutputFormat>();
  format->mask = mask;
  if (!gst_video_info_from_caps(&format->info, caps)) {
    return absl::InvalidArgumentError("the output caps are not video caps");
  }
  GstQuery* query = gst_query_new_allocation(caps, TRUE);
  const bool answered = gst_pad_peer_query(srcpad, query);
  // An unanswered query counts as downstream not reading GstVideoMeta, so rows must then match the
  // caps exactly.
  format->video_meta = answered && gst_query_find_allocation_meta(
                                       query, GST_VIDEO_META_API_TYPE, nullptr);
  const guint size = static_cast<guint>(GST_VIDEO_INFO_SIZE(&format->info));
  GstBufferPool* pool = nullptr;
  guint min_buffers = 2;
  guint max_buffers = 0;
  if (answered && gst_query_get_n_allocation_pools(query) > 0) {
    GstBufferPool* offered = nullptr;
    guint offered_size = 0;
    gst_query_parse_nth_allocation_pool(query, 0, &offered, &offered_size,
                                        &min_buffers, &max_buffers);
    if (offered != nullptr) {
      // The larger size wins: it must hold a whole frame and also respect what downstream asked
      // for. Activate consumes the reference that the query parsing returned.
      pool = Activate(offered, caps, std::max(size, offered_size), min_buffers,
                      max_buffers, format->video_meta);
    }
  }
  gst_query_unref(query);
  if (pool == nullptr) {
    // The literal 2 and 0 (no upper limit) are passed again because parsing an offered pool may
    // have overwritten the two variables.
    pool = Activate(gst_video_buffer_pool_new(), caps, size, 2, 0,
                    format->video_meta);
  }
  if (pool == nullptr) {
    return absl::ResourceExhaustedError(
        "no buffer pool takes the output format");
  }
  format->pool.reset(pool, DeactivateAndUnref);
  return format;
}

absl::StatusOr<GstBuffer*> MakeOutputBuffer(CVPixelBufferRef output,
                                            const OutputFormat& format) {
  const int width = GST_VIDEO_INFO_WIDTH(&format.info);
  const int height = GST_VIDEO_INFO_HEIGHT(&format.info);
  const std::size_t out_width = CVPixelBufferGetWidth(output);
  const std::size_t out_height = CVPixelBufferGetHeight(output);
  if (CVPixelBufferGetPixelFormatType(output) != kCVPixelFormatType_32BGRA ||
      out_width != static_cast<std::size_t>(width) ||
      out_height != static_cast<std::size_t>(height)) {
    const OSType code = CVPixelBufferGetPixelFormatType(output);
    // Splits the code into its four characters, high byte first, for the message: 0x42475241 gives
    // 'B', 'G', 'R', 'A'. The final 0 ends the string.
    const char fourcc[5] = {
        static_cast<char>(code >> 24), static_cast<char>(code >> 16),
        static_cast<char>(code >> 8), static_cast<char>(code), 0};
    return absl::InvalidArgumentError(absl::StrCat(
        "the graph delivered a ", out_width, "x", out_height, " '", fourcc,
        "' buffer for a ", width, "x", height,
        " frame; output_video must carry 32-bit BGRA buffers of the frame's "
        "size"));
  }
  auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(output));
  const std::size_t stride = CVPixelBufferGetBytesPerRow(output);
  if (format.mask) return CopyIntoPoolBuffer(base, stride, format);

  const std::size_t caps_stride =
      static_cast<std::size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&format.info, 0));
  if (stride != caps_stride && !format.video_meta) {
    return CopyIntoPoolBuffer(base, stride, format);
  }
  const std::size_t size = stride * static_cast<std::size_t>(height);
  // The memory owns the WrappedOutput from here on, and its reference keeps `base` valid until
  // ReleaseWrappedOutput runs.
  GstBuffer* buffer = gst_buffer_new_wrapped_full(
      static_cast<GstMemoryFlags>(0), base, size, 0, size,
      new WrappedOutput(output), ReleaseWrappedOutput);
  // Without this meta, downstream would step through the rows by the caps' stride. For a width of
  // 640 the caps may say 2560 while the pixel buffer uses 2624, and the picture would come out
  // skewed.
  if (stride != caps_stride) {
    gsize offset[GST_VIDEO_MAX_PLANES] = {0};
    gint strides[GST_VIDEO_MAX_PLANES] = {static_cast<gint>(stride)};
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE,
                                   GST_VIDEO_FORMAT_BGRA, width, height, 1,
                                   offset, strides);
  }
  return buffer;
}

void ExtractRedChannel(const std::uint8_t* src, std::ptrdiff_t src_stride,
                       std::uint8_t* dst, std::ptrdiff_t dst_stride, int width,
                       int height) {
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = src + y * src_stride;
    std::uint8_t* out = dst + y * dst_stride;
    // Pixels 0, 1 and 2 read bytes 2, 6 and 10 of the row. Exactly `width` bytes are written, so
    // row padding in `dst` is left as it was.
    for (int x = 0; x < width; ++x) out[x] = in[4 * x + 2];
  }
}

}  // namespace velmora::gst
