#include "kit/gpu/kernels/image_to_tensor.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "kit/gpu/kernels/image_to_tensor_row.h"
#include "kit/gpu/kernels/view_checks.h"
#include "platform/status_macros.h"

namespace kit {
namespace {

using kernels_internal::TensorColumns;
using kernels_internal::TensorRows;

// Byte offsets into a frame row are 32-bit.
constexpr int kMaxFrameWidth = 1 << 28;

absl::Status CheckArguments(const ConstBgraView& frame,
                            const ImageToTensorOptions& options,
                            const TensorPixelsView& tensor) {
  VELMORA_RETURN_IF_ERROR(
      kernels_internal::CheckView("Tensor frame", frame.data, frame.width,
                                  frame.height, frame.bytes_per_row, 4));
  if (frame.width > kMaxFrameWidth) {
    return absl::InvalidArgumentError("Tensor frame is too wide");
  }
  if (tensor.data == nullptr || tensor.width <= 0 || tensor.height <= 0) {
    return absl::InvalidArgumentError("Tensor output is empty or null");
  }
  // The products of the colour mapping stay finite when the range is.
  const double span = std::fabs(static_cast<double>(options.max) - options.min);
  if (!std::isfinite(options.min) || !std::isfinite(options.max) ||
      span > FLT_MAX / 2) {
    return absl::InvalidArgumentError(
        "Tensor range must be finite and at most half the float range wide");
  }
  const std::uint64_t tensor_bytes = static_cast<std::uint64_t>(tensor.width) *
                                     static_cast<std::uint64_t>(tensor.height) *
                                     4 * sizeof(float);
  const auto begin = reinterpret_cast<std::uintptr_t>(tensor.data);
  if (kernels_internal::Overlap(
          kernels_internal::RangeOf(frame.data, frame.width, frame.height,
                                    frame.bytes_per_row, 4),
          {begin, begin + static_cast<std::uintptr_t>(tensor_bytes)})) {
    return absl::InvalidArgumentError("Tensor output overlaps the frame");
  }
  return absl::OkStatus();
}

// Where output index `index` samples along one axis, as the weights of the
// two frame pixels `first` and `first + 1` (border rule included). `first`
// lies in [0, size - 2] for frames of two or more pixels, so both pixels
// exist; for a frame one pixel across it is 0 and second_weight is 0.
struct AxisSample {
  int first = 0;
  double first_weight = 0.0;
  double second_weight = 0.0;
};

inline AxisSample SampleAxis(int index, int output_size, int frame_size,
                             double unit, TensorBorder border) {
  double s = (index + 0.5 - output_size / 2.0) * unit + frame_size / 2.0 - 0.5;
  // Beyond one pixel outside the frame both taps are outside, and the value
  // no longer depends on s.
  s = std::clamp(s, -1.0, static_cast<double>(frame_size));
  // floor(s), without a library call for a value this small.
  int i0 = static_cast<int>(s);
  if (i0 > s) --i0;
  const double f = s - i0;
  // The taps i0 (weight 1 - f) and i0 + 1 (weight f), moved onto the edge
  // pixel or dropped when outside the frame.
  const int first = std::clamp(i0, 0, std::max(frame_size - 2, 0));
  double first_weight = 0.0;
  double second_weight = 0.0;
  const bool replicate = border != TensorBorder::kZero;
  const int last = frame_size - 1;
  if ((i0 >= 0 && i0 <= last) || replicate) {
    (std::clamp(i0, 0, last) == first ? first_weight : second_weight) +=
        1.0 - f;
  }
  if (i0 + 1 <= last || replicate) {
    (std::clamp(i0 + 1, 0, last) == first ? first_weight : second_weight) += f;
  }
  return {first, first_weight, second_weight};
}

struct AxisUnits {
  double x;
  double y;
};

AxisUnits UnitsOf(const ConstBgraView& frame, const TensorPixelsView& tensor,
                  bool keep_aspect_ratio) {
  AxisUnits units{static_cast<double>(frame.width) / tensor.width,
                  static_cast<double>(frame.height) / tensor.height};
  if (keep_aspect_ratio) units.x = units.y = std::max(units.x, units.y);
  return units;
}

// The row sample of one tensor row, weights as the row functions take them.
struct RowSample {
  int first;
  float top_weight;
  float bottom_weight;
};

}  // namespace

// Everything about a conversion that depends only on its geometry and
// options: the column plan with the packed weights of the vector path that
// runs (the weights include the colour scale), and the row samples.
struct ImageToTensorConverter::Plan {
  Plan(const ConstBgraView& frame, const ImageToTensorOptions& options,
       const TensorPixelsView& tensor, KernelPath path)
      : frame_width(frame.width),
        frame_height(frame.height),
        tensor_width(tensor.width),
        tensor_height(tensor.height),
        options(options),
        path(frame.width >= 2 ? path : KernelPath::kScalar) {
    const AxisUnits units = UnitsOf(frame, tensor, options.keep_aspect_ratio);
    const double scale =
        (static_cast<double>(options.max) - options.min) / 255.0;
    const int width = tensor.width;
    offsets.resize(width);
    left.resize(width);
    right.resize(width);
    for (int x = 0; x < width; ++x) {
      const AxisSample s =
          SampleAxis(x, width, frame.width, units.x, options.border);
      offsets[x] = 4 * s.first;
      left[x] = static_cast<float>(s.first_weight * scale);
      right[x] = static_cast<float>(s.second_weight * scale);
    }
    if (this->path == KernelPath::kAvx2) {
      packed.assign(static_cast<std::size_t>(width / 2) * 16, 0.0f);
      for (int k = 0; k < width / 2; ++k) {
        float* w = packed.data() + 16 * k;
        for (int c = 0; c < 3; ++c) {
          w[c] = left[2 * k];
          w[4 + c] = right[2 * k + 1];
          w[8 + c] = right[2 * k];
          w[12 + c] = left[2 * k + 1];
        }
      }
    } else if (this->path == KernelPath::kAvx512) {
      packed.assign(static_cast<std::size_t>(width / 4) * 32, 0.0f);
      for (int k = 0; k < width / 4; ++k) {
        float* w = packed.data() + 32 * k;
        for (int p = 0; p < 4; ++p) {
          for (int c = 0; c < 3; ++c) {
            w[4 * p + c] = left[4 * k + p];
            w[16 + 4 * p + c] = right[4 * k + p];
          }
        }
      }
    }
    columns = {offsets.data(), left.data(),   right.data(),
               packed.data(),  packed.data(), frame.width >= 2};
    rows.resize(tensor.height);
    for (int y = 0; y < tensor.height; ++y) {
      const AxisSample s =
          SampleAxis(y, tensor.height, frame.height, units.y, options.border);
      rows[y] = {s.first, static_cast<float>(s.first_weight),
                 static_cast<float>(s.second_weight)};
    }
  }

  bool Fits(const ConstBgraView& frame, const ImageToTensorOptions& o,
            const TensorPixelsView& tensor) const {
    return frame.width == frame_width && frame.height == frame_height &&
           tensor.width == tensor_width && tensor.height == tensor_height &&
           o.keep_aspect_ratio == options.keep_aspect_ratio &&
           o.border == options.border && o.min == options.min &&
           o.max == options.max;
  }

  void Run(const ConstBgraView& frame, const TensorPixelsView& tensor) const {
    for (int y = 0; y < tensor.height; ++y) {
      const RowSample& s = rows[y];
      TensorRows r{frame.row(s.first),
                   frame.row(std::min(s.first + 1, frame.height - 1)),
                   s.top_weight, s.bottom_weight};
      // A row of weight 0 (a frame one row high, or a sample on a row
      // centre) is not read.
      if (s.bottom_weight == 0.0f) r.bottom = r.top;
      float* out =
          tensor.data + static_cast<std::ptrdiff_t>(y) * tensor.width * 4;
      switch (path) {
        case KernelPath::kAvx512:
          kernels_internal::TensorRowAvx512(r, columns, options.min, out,
                                            tensor.width);
          break;
        case KernelPath::kAvx2:
          kernels_internal::TensorRowAvx2(r, columns, options.min, out,
                                          tensor.width);
          break;
        default:
          kernels_internal::TensorRowScalar(r, columns, options.min, out, 0,
                                            tensor.width);
          break;
      }
    }
  }

  const int frame_width;
  const int frame_height;
  const int tensor_width;
  const int tensor_height;
  const ImageToTensorOptions options;
  const KernelPath path;
  std::vector<std::int32_t> offsets;
  std::vector<float> left;
  std::vector<float> right;
  std::vector<float> packed;
  TensorColumns columns;
  std::vector<RowSample> rows;
};

ImageToTensorConverter::ImageToTensorConverter(KernelPath path) : path_(path) {}
ImageToTensorConverter::~ImageToTensorConverter() = default;
ImageToTensorConverter::ImageToTensorConverter(ImageToTensorConverter&&) =
    default;
ImageToTensorConverter& ImageToTensorConverter::operator=(
    ImageToTensorConverter&&) = default;

absl::Status ImageToTensorConverter::Convert(
    const ConstBgraView& frame, const ImageToTensorOptions& options,
    const TensorPixelsView& tensor) {
  if (!KernelPathAvailable(path_)) {
    return absl::FailedPreconditionError(
        "Tensor: the CPU cannot run the requested kernel path");
  }
  VELMORA_RETURN_IF_ERROR(CheckArguments(frame, options, tensor));
  if (plan_ == nullptr || !plan_->Fits(frame, options, tensor)) {
    plan_ = std::make_unique<Plan>(frame, options, tensor,
                                   ResolveKernelPath(path_));
  }
  plan_->Run(frame, tensor);
  return absl::OkStatus();
}

absl::Status ImageToTensor(const ConstBgraView& frame,
                           const ImageToTensorOptions& options,
                           const TensorPixelsView& tensor, KernelPath path) {
  return ImageToTensorConverter(path).Convert(frame, options, tensor);
}

absl::Status ImageToTensorReference(const ConstBgraView& frame,
                                    const ImageToTensorOptions& options,
                                    const TensorPixelsView& tensor) {
  VELMORA_RETURN_IF_ERROR(CheckArguments(frame, options, tensor));
  // The definition, element by element, with nothing shared with the fast
  // path.
  const double sw = frame.width, sh = frame.height;
  const double w = tensor.width, h = tensor.height;
  double ux = sw / w, uy = sh / h;
  if (options.keep_aspect_ratio) ux = uy = std::max(ux, uy);
  const bool zero = options.border == TensorBorder::kZero;
  // Channel c (0 B, 1 G, 2 R) of P(i, j), border included.
  auto pixel = [&](long long i, long long j, int c) -> double {
    if (i < 0 || i >= frame.width || j < 0 || j >= frame.height) {
      if (zero) return 0.0;
      i = std::clamp<long long>(i, 0, frame.width - 1);
      j = std::clamp<long long>(j, 0, frame.height - 1);
    }
    return frame.row(static_cast<int>(j))[4 * i + c];
  };
  const double min = options.min, max = options.max;
  for (int y = 0; y < tensor.height; ++y) {
    const double sy = (y + 0.5 - h / 2) * uy + sh / 2 - 0.5;
    const double y0 = std::floor(sy);
    const double fy = sy - y0;
    for (int x = 0; x < tensor.width; ++x) {
      const double sx = (x + 0.5 - w / 2) * ux + sw / 2 - 0.5;
      const double x0 = std::floor(sx);
      const double fx = sx - x0;
      const auto i = static_cast<long long>(x0);
      const auto j = static_cast<long long>(y0);
      float* out =
          tensor.data + (static_cast<std::ptrdiff_t>(y) * tensor.width + x) * 4;
      for (int k = 0; k < 3; ++k) {
        const int c = 2 - k;  // Red first.
        const double v = (1 - fx) * (1 - fy) * pixel(i, j, c) +
                         fx * (1 - fy) * pixel(i + 1, j, c) +
                         (1 - fx) * fy * pixel(i, j + 1, c) +
                         fx * fy * pixel(i + 1, j + 1, c);
        out[k] = static_cast<float>(min + (max - min) * v / 255.0);
      }
      out[3] = 0.0f;
    }
  }
  return absl::OkStatus();
}

}  // namespace kit
