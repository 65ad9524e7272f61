// From a small plane of float mask values (a segmentation model's output, one
// channel, after its activation) to the frame-sized 32-bit BGRA mask.
//
// Definition, in two steps:
//   1. The small mask: a w x h BGRA image whose pixel (x, y) is
//      B = G = 0, R = A = q(v), where v is the value at column x of plane row
//      y (row h - 1 - y with MaskRows::kFlipped) and
//        q(v) = 0 for v <= 0 or NaN, 255 for v >= 1, and otherwise v * 255
//               (a float product) rounded to the nearest integer, ties to
//               even.
//   2. The output: the small mask drawn over the whole output with
//      ScaleBgraBilinear (bilinear_scale.h), bit for bit.
// So every output pixel has red equal to alpha and green and blue 0, and a
// region of one value keeps that value.
//
// TensorToMaskBgra does both steps in one pass over the output (AVX2 or
// AVX-512 where the CPU has them): it quantises only the plane rows that the
// output needs, a row pair at a time, and never builds a frame-sized
// intermediate. The context overload splits a large output into row bands
// across the context's workers.
// TensorToMaskBgraReference is the two steps as written (it builds the small
// mask and calls ScaleBgraBilinearReference), for tests.
//
// The plane may have padded rows; each side is at most kMaxMaskValuesSide
// (the largest GPU buffer side, since the small mask is such a buffer). The
// output must not overlap the plane. Violations give InvalidArgument and
// write nothing. The kernels keep no state: any thread may call them.
#ifndef KIT_GPU_KERNELS_TENSOR_TO_MASK_H_
#define KIT_GPU_KERNELS_TENSOR_TO_MASK_H_

#include <cstddef>

#include "absl/status/status.h"
#include "kit/gpu/gpu_context.h"
#include "kit/gpu/kernels/image_view.h"
#include "kit/gpu/kernels/kernel_path.h"

namespace kit {

// A width x height plane of floats; row y starts at
// data + y * floats_per_row. No ownership.
struct ConstFloatPlaneView {
  const float* data = nullptr;
  int width = 0;
  int height = 0;
  std::ptrdiff_t floats_per_row = 0;

  const float* row(int y) const { return data + y * floats_per_row; }
};

// Which plane row becomes row y of the small mask: row y, or row h - 1 - y.
enum class MaskRows { kAsPlane, kFlipped };

inline constexpr int kMaxMaskValuesSide = 16384;

absl::Status TensorToMaskBgra(const ConstFloatPlaneView& values, MaskRows rows,
                              const BgraView& output,
                              KernelPath path = KernelPath::kAuto);

absl::Status TensorToMaskBgra(GpuContext& context,
                              const ConstFloatPlaneView& values, MaskRows rows,
                              const BgraView& output);

absl::Status TensorToMaskBgraReference(const ConstFloatPlaneView& values,
                                       MaskRows rows, const BgraView& output);

}  // namespace kit

#endif  // KIT_GPU_KERNELS_TENSOR_TO_MASK_H_
