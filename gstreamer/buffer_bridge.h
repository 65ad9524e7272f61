// Between GStreamer buffers and the segmenter's pixel buffers.
//
// In: WrapInputFrame maps a BGRA video buffer for reading and wraps the
// mapped memory as a pixel buffer, without copying (a buffer spread over
// several memories is merged by the map: its one copy). The pixel buffer
// keeps the GstBuffer referenced and mapped until its last reference goes,
// on whichever thread that is.
//
// Out: MakeOutputBuffer turns a pixel buffer the segmenter delivered into a
// buffer of the source pad's format. A BGRA picture whose rows have the
// caps' stride is wrapped without copying (the GstBuffer holds a reference
// to the pixel buffer), as is one with longer rows when downstream reads
// GstVideoMeta; otherwise its rows are copied into a buffer from the output
// pool. For the mask view the red channel (the mask value) becomes a GRAY8
// buffer from the pool. Pixel buffers of another size or format than the
// caps are refused with a message that says what came.
//
// Thread-safe: an OutputFormat is immutable once built and may be used by
// any thread.
#ifndef VELMORA_GSTREAMER_BUFFER_BRIDGE_H_
#define VELMORA_GSTREAMER_BUFFER_BRIDGE_H_

#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "absl/status/statusor.h"
#include "platform/cf_holder.h"

namespace velmora::gst {

absl::StatusOr<PixelBufferRef> WrapInputFrame(GstBuffer* buffer,
                                              const GstVideoInfo& info);

struct OutputFormat {
  GstVideoInfo info;
  // GRAY8 from the red channel of a BGRA mask.
  bool mask = false;
  // Downstream reads GstVideoMeta, so rows may be longer than the caps say.
  bool video_meta = false;
  // Active; buffers of `info`'s size.
  std::shared_ptr<GstBufferPool> pool;
};

// An active pool for `caps`: downstream's from the allocation query when it
// offers one that takes the configuration, otherwise a video buffer pool of
// our own. Also finds out whether downstream reads GstVideoMeta.
absl::StatusOr<std::shared_ptr<OutputFormat>> NegotiateOutput(GstPad* srcpad,
                                                              GstCaps* caps,
                                                              bool mask);

// The output buffer (a new reference), or an error. Unavailable when the
// pool is flushing (the element is stopping).
absl::StatusOr<GstBuffer*> MakeOutputBuffer(CVPixelBufferRef output,
                                            const OutputFormat& format);

// dst[x] = src[4 x + 2] for each of `height` rows: the red byte of BGRA
// pixels.
void ExtractRedChannel(const std::uint8_t* src, std::ptrdiff_t src_stride,
                       std::uint8_t* dst, std::ptrdiff_t dst_stride, int width,
                       int height);

}  // namespace velmora::gst

#endif  // VELMORA_GSTREAMER_BUFFER_BRIDGE_H_
