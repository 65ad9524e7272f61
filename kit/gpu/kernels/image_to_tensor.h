// Conversion of a 32-bit BGRA frame into a model's float input tensor
// [1, H, W, 4] in one pass: bilinear resampling, colour mapping and channel
// reordering together. The ImageToTensorCalculator stage runs this kernel.
//
// Definition, for a frame of Sw x Sh pixels and a tensor of W x H. Output
// pixel (x, y) samples the frame at the point (sx, sy), in frame pixels with
// pixel i's centre at i:
//   sx = (x + 0.5 - W / 2) * ux + Sw / 2 - 0.5
//   sy = (y + 0.5 - H / 2) * uy + Sh / 2 - 0.5
// where ux = Sw / W and uy = Sh / H when the frame is stretched to W x H
// (so sx = (x + 0.5) * Sw / W - 0.5), and ux = uy = max(Sw / W, Sh / H)
// with keep_aspect_ratio: the frame scaled to fit inside W x H, centred,
// the rest border. With x0 = floor(sx), fx = sx - x0 and y0, fy likewise,
// each colour channel of the sample is
//   v = (1 - fx)(1 - fy) P(x0, y0) + fx (1 - fy) P(x0 + 1, y0)
//     + (1 - fx) fy P(x0, y0 + 1) + fx fy P(x0 + 1, y0 + 1)
// where P(i, j) is the frame's pixel for 0 <= i < Sw, 0 <= j < Sh and, for
// a tap outside the frame, 0 (TensorBorder::kZero) or the nearest edge
// pixel P(clamp(i), clamp(j)) (kReplicate). So with kZero the samples next
// to the edges of an upscaled frame blend with black. The tensor holds
//   t[y][x][0] = min + (max - min) * v_red / 255
//   t[y][x][1] = min + (max - min) * v_green / 255
//   t[y][x][2] = min + (max - min) * v_blue / 255
//   t[y][x][3] = 0
// The frame's alpha is never read.
//
// Precision: ImageToTensorReference evaluates the definition in double and
// rounds each element once to float. The fast kernel (every kernel path)
// computes in float and differs from the reference by at most
// kImageToTensorTolerance * max(|min|, |max|) in every element (the bound
// also holds for min = max, where both give min exactly).
//
// Arguments: the frame is any size from 1x1 up (at most 2^28 pixels wide),
// rows possibly padded; the tensor is W x H (both >= 1) pixels of 4 floats,
// rows contiguous, and must not overlap the frame; min and max are finite
// and |max - min| is at most half the largest float. Violations give
// InvalidArgument and write nothing.
//
// ImageToTensorConverter and ImageToTensor are the fast kernel;
// ImageToTensorReference is the plain per-element definition, for tests.
// All run on the calling thread. The work is bounded by the tensor's size
// (two frame rows are read per tensor row), and splitting it into row bands
// across a GpuContext's workers was measured to gain nothing: one thread
// converts a 1920x1080 frame into 256x256 in about 0.1 ms.
#ifndef KIT_GPU_KERNELS_IMAGE_TO_TENSOR_H_
#define KIT_GPU_KERNELS_IMAGE_TO_TENSOR_H_

#include <memory>

#include "absl/status/status.h"
#include "kit/gpu/kernels/image_view.h"
#include "kit/gpu/kernels/kernel_path.h"

namespace kit {

enum class TensorBorder { kZero, kReplicate };

struct ImageToTensorOptions {
  bool keep_aspect_ratio = false;
  TensorBorder border = TensorBorder::kZero;
  float min = 0.0f;
  float max = 1.0f;
};

// The floats of a tensor [1, height, width, 4]: element (y, x, c) is
// data[(y * width + x) * 4 + c].
struct TensorPixelsView {
  float* data = nullptr;
  int width = 0;
  int height = 0;
};

inline constexpr float kImageToTensorTolerance = 1e-5f;

// The fast kernel for repeated conversions: keeps the plan of the last
// frame size, tensor size and options (sample positions and weights), so a
// stream of equal frames plans once. One converter serves one caller at a
// time; distinct converters may run at once.
class ImageToTensorConverter {
 public:
  explicit ImageToTensorConverter(KernelPath path = KernelPath::kAuto);
  ~ImageToTensorConverter();
  ImageToTensorConverter(ImageToTensorConverter&&);
  ImageToTensorConverter& operator=(ImageToTensorConverter&&);

  // FailedPrecondition when the CPU cannot run the converter's path.
  absl::Status Convert(const ConstBgraView& frame,
                       const ImageToTensorOptions& options,
                       const TensorPixelsView& tensor);

 private:
  struct Plan;

  KernelPath path_;
  std::unique_ptr<Plan> plan_;
};

// A one-off conversion (plans every call).
absl::Status ImageToTensor(const ConstBgraView& frame,
                           const ImageToTensorOptions& options,
                           const TensorPixelsView& tensor,
                           KernelPath path = KernelPath::kAuto);

absl::Status ImageToTensorReference(const ConstBgraView& frame,
                                    const ImageToTensorOptions& options,
                                    const TensorPixelsView& tensor);

}  // namespace kit

#endif  // KIT_GPU_KERNELS_IMAGE_TO_TENSOR_H_
