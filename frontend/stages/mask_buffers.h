// The mask stages' buffer handling: a mask GpuBuffer (32-bit BGRA whose red
// channel holds the mask, as the segmentation stage writes it, or 8-bit
// gray) read into a plane, and a plane written out as a new BGRA mask
// buffer from the GPU context's pool (red = alpha = the value, green = blue
// = 0), so every stage after them reads it as it reads the segmentation
// mask. Thread-safe (no state). The rows run in `bands` when given.
#ifndef VELMORA_FRONTEND_STAGES_MASK_BUFFERS_H_
#define VELMORA_FRONTEND_STAGES_MASK_BUFFERS_H_

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "frontend/effects/plane.h"
#include "kit/gpu/gpu_buffer.h"
#include "kit/gpu/gpu_context.h"
#include "kit/gpu/kernels/image_view.h"

namespace velmora::stages {

// The mask's values into `plane` (resized to the mask's size).
absl::Status ReadMask(const char* stage, const kit::GpuBuffer& mask,
                      effects::OwnedPlane* plane,
                      const effects::RowBands* bands = nullptr);

absl::StatusOr<kit::GpuBuffer> WriteMask(
    kit::GpuContext& gpu, const effects::ConstPlane& plane,
    const effects::RowBands* bands = nullptr);

// The plane as a grey matte: a BGRA buffer whose blue, green, red and alpha
// all hold the value.
absl::StatusOr<kit::GpuBuffer> WriteMatte(
    kit::GpuContext& gpu, const effects::ConstPlane& plane,
    const effects::RowBands* bands = nullptr);

// A cut-out: the frame's blue, green and red with the plane as alpha
// (straight, not premultiplied, as PNG stores it). The frame has the
// plane's size.
absl::StatusOr<kit::GpuBuffer> WriteCutout(
    kit::GpuContext& gpu, const kit::ConstBgraView& frame,
    const effects::ConstPlane& plane, const effects::RowBands* bands = nullptr);

// InvalidArgument unless `frame` is a BGRA buffer of width x height.
absl::Status CheckFrame(const char* stage, const kit::GpuBuffer& frame,
                        int width, int height);

}  // namespace velmora::stages

#endif  // VELMORA_FRONTEND_STAGES_MASK_BUFFERS_H_
