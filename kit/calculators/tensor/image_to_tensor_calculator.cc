/*
 * Turns each frame into a float tensor of fixed size and sends it as a vector of one. GetContract
 * and Open both run CheckOptions, and Open then copies the options into members. For each packet
 * FrameOf finds the pixels, pool_ supplies a tensor and converter_ fills it. The converter and the
 * pool persist across frames, and the contract allows just one Process call at a time.
 */
#include "kit/calculators/tensor/image_to_tensor_calculator.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "kit/calculators/tensor/image_to_tensor_calculator.pb.h"
#include "kit/framework/calculator_registry.h"
#include "kit/gpu/gpu_buffer.h"
#include "kit/gpu/image.h"
#include "kit/gpu/image_frame.h"
#include "kit/gpu/kernels/image_view.h"
#include "kit/gpu/tensor.h"
#include "platform/status_macros.h"

namespace kit {
namespace {

constexpr char kImageGpuTag[] = "IMAGE_GPU";
constexpr char kImageTag[] = "IMAGE";
constexpr char kTensorsTag[] = "TENSORS";

// Bounds the sides first, then the storage, then the value range, so that the later arithmetic
// works on sides already known to be positive and limited.
absl::Status CheckOptions(const ImageToTensorCalculatorOptions& options) {
  const int width = options.output_tensor_width();
  const int height = options.output_tensor_height();
  const int max = ImageToTensorCalculator::kMaxTensorSide;
  if (width < 1 || height < 1 || width > max || height > max) {
    return absl::InvalidArgumentError(
        absl::StrCat("ImageToTensorCalculator: output_tensor_width and "
                     "output_tensor_height must each lie in 1..",
                     max, ", got ", width, " x ", height, "."));
  }
  // The first factor is widened so that the whole product is computed in 64 bits. At the largest
  // sides, 16384 * 16384 * 4 channels * 4 bytes is 4294967296, which does not fit a 32-bit int.
  const std::int64_t bytes = std::int64_t{width} * height * 4 *
                             static_cast<std::int64_t>(sizeof(float));
  if (bytes > Tensor::kMaxBytes) {
    return absl::InvalidArgumentError(absl::StrCat(
        "ImageToTensorCalculator: a ", width, " x ", height,
        " tensor would take ", bytes, " bytes, more than the largest tensor (",
        Tensor::kMaxBytes, ")."));
  }
  if (options.has_output_tensor_float_range()) {
    const float min = options.output_tensor_float_range().min();
    const float max_value = options.output_tensor_float_range().max();
    // The subtraction is done in double because two finite floats can lie further apart than a
    // float can hold: -3e38 and 3e38 differ by 6e38. Only the width is tested, so a reversed range
    // such as [1, -1] passes, as does one of width 0.
    if (!std::isfinite(min) || !std::isfinite(max_value) ||
        std::fabs(static_cast<double>(max_value) - min) > FLT_MAX / 2) {
      return absl::InvalidArgumentError(absl::StrCat(
          "ImageToTensorCalculator: output_tensor_float_range must be finite "
          "and no wider than half the largest float, got [",
          min, ", ", max_value, "]."));
    }
  }
  return absl::OkStatus();
}

// The pixels of a frame packet, readable while this lives.
struct Frame {
  // Set when the pixels come from a GpuBuffer. Either this or cpu backs the view, so neither may
  // go while view is in use.
  std::optional<GpuBufferReadView> lock;
  std::shared_ptr<ImageFrame> cpu;
  ConstBgraView view;
  // Kept as a plain number because Process prints it in its error message.
  std::uint32_t format = 0;
};

// The frame of an IMAGE_GPU or IMAGE packet; an error for an empty one.
absl::StatusOr<Frame> FrameOf(const Packet& packet) {
  Frame frame;
  GpuBuffer buffer;
  if (packet.Has<GpuBuffer>()) {
    buffer = packet.Get<GpuBuffer>();
  } else {
    const Image& image = packet.Get<Image>();
    if (image.UsesGpu()) {
      buffer = image.GetGpuBuffer();
    } else {
      frame.cpu = image.GetImageFrameSharedPtr();
    }
  }
  // An empty buffer or a null frame enters neither branch, which leaves the view unset for the
  // check below to report.
  if (buffer) {
    frame.lock.emplace(buffer.GetReadView());
    frame.view = ViewOf(*frame.lock);
    frame.format = static_cast<std::uint32_t>(buffer.format());
  } else if (frame.cpu != nullptr) {
    frame.view = ViewOf(*frame.cpu);
    frame.format = static_cast<std::uint32_t>(frame.cpu->format());
  }
  if (frame.view.data == nullptr) {
    return absl::InvalidArgumentError(
        "ImageToTensorCalculator: the frame is empty.");
  }
  return frame;
}

}  // namespace

absl::Status ImageToTensorCalculator::GetContract(CalculatorContract* cc) {
  const bool gpu = cc->Inputs().HasTag(kImageGpuTag);
  // The equality holds when both tags or neither are present, and both cases are refused.
  if (gpu == cc->Inputs().HasTag(kImageTag) || cc->Inputs().NumEntries() != 1) {
    return absl::InvalidArgumentError(
        "ImageToTensorCalculator needs exactly one input stream, IMAGE_GPU or "
        "IMAGE.");
  }
  if (!cc->Outputs().HasTag(kTensorsTag) || cc->Outputs().NumEntries() != 1) {
    return absl::InvalidArgumentError(
        "ImageToTensorCalculator needs exactly one output stream, TENSORS.");
  }
  VELMORA_RETURN_IF_ERROR(
      CheckOptions(cc->Options<ImageToTensorCalculatorOptions>()));
  if (gpu) {
    cc->Inputs().Tag(kImageGpuTag).Set<GpuBuffer>();
  } else {
    cc->Inputs().Tag(kImageTag).Set<Image>();
  }
  cc->Outputs().Tag(kTensorsTag).Set<std::vector<Tensor>>();
  // The kernel's plan is kept between frames.
  cc->SetProcessOneAtATime();
  return absl::OkStatus();
}

absl::Status ImageToTensorCalculator::Open(CalculatorContext* cc) {
  const auto& options = cc->Options<ImageToTensorCalculatorOptions>();
  VELMORA_RETURN_IF_ERROR(CheckOptions(options));
  width_ = options.output_tensor_width();
  height_ = options.output_tensor_height();
  kernel_options_.keep_aspect_ratio = options.keep_aspect_ratio();
  // Any mode but BORDER_ZERO, an unspecified one included, repeats the edge pixels.
  kernel_options_.border =
      options.border_mode() == ImageToTensorCalculatorOptions::BORDER_ZERO
          ? TensorBorder::kZero
          : TensorBorder::kReplicate;
  // Without this option min and max keep the defaults of ImageToTensorOptions.
  if (options.has_output_tensor_float_range()) {
    kernel_options_.min = options.output_tensor_float_range().min();
    kernel_options_.max = options.output_tensor_float_range().max();
  }
  return absl::OkStatus();
}

absl::Status ImageToTensorCalculator::Process(CalculatorContext* cc) {
  const InputStreamShard& input = cc->Inputs().HasTag(kImageGpuTag)
                                      ? cc->Inputs().Tag(kImageGpuTag)
                                      : cc->Inputs().Tag(kImageTag);
  if (input.IsEmpty()) return absl::OkStatus();
  VELMORA_ASSIGN_OR_RETURN(Frame frame, FrameOf(input.Value()));
  if (frame.format != static_cast<std::uint32_t>(ImageFormat::kBGRA32)) {
    return absl::InvalidArgumentError(
        absl::StrCat("Only BGRA/RGBA textures are supported, passed format: ",
                     frame.format));
  }
  // The shape puts rows before columns, while the pixel view below takes width first. A 256 wide,
  // 144 high tensor has shape {1, 144, 256, 4} and 147456 floats.
  VELMORA_ASSIGN_OR_RETURN(
      Tensor tensor,
      pool_.Acquire(Tensor::ElementType::kFloat32, {1, height_, width_, 4}));
  {
    // The block closes the write view before the tensor goes into the packet. A failed conversion
    // returns from inside it, so a half-written tensor is not sent.
    Tensor::CpuWriteView write = tensor.GetCpuWriteView();
    VELMORA_RETURN_IF_ERROR(converter_.Convert(
        frame.view, kernel_options_,
        TensorPixelsView{write.buffer<float>(), width_, height_}));
  }
  // The port carries a vector even for one tensor, the same packet type that the inference stages
  // take on TENSORS.
  cc->Outputs()
      .Tag(kTensorsTag)
      .AddPacket(MakePacket<std::vector<Tensor>>(
                     std::vector<Tensor>{std::move(tensor)})
                     .At(cc->InputTimestamp()));
  return absl::OkStatus();
}

REGISTER_CALCULATOR(ImageToTensorCalculator);

}  // namespace kit
