/*
 * Turns the first tensor of each TENSORS packet into a BGRA mask image at the same timestamp.
 * GetContract checks the streams and options before any frame; Open then stores the GPU service,
 * activation, channel index and row order, which Process reads and never changes. For each frame
 * Process checks the tensor's shape, settles the mask size, computes the activation on the CPU if
 * one is set, and has TensorToMaskBgra write the values into a new buffer. Bad input returns an
 * error before that buffer is created.
 */
#include "kit/calculators/tensor/tensors_to_segmentation_calculator.h"

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "kit/framework/calculator_registry.h"
#include "kit/gpu/gpu_buffer.h"
#include "kit/gpu/gpu_origin.pb.h"
#include "kit/gpu/gpu_service.h"
#include "kit/gpu/image.h"
#include "kit/gpu/kernels/image_view.h"
#include "kit/gpu/tensor.h"
#include "platform/status_macros.h"

namespace kit {
namespace {

using Options = TensorsToSegmentationCalculatorOptions;

constexpr char kTensorsTag[] = "TENSORS";
constexpr char kOutputSizeTag[] = "OUTPUT_SIZE";
constexpr char kMaskTag[] = "MASK";

// Any value other than SIGMOID and SOFTMAX reads as NONE, matching Process, which passes such
// values through unchanged.
const char* ActivationName(Options::Activation activation) {
  switch (activation) {
    case Options::SIGMOID:
      return "SIGMOID";
    case Options::SOFTMAX:
      return "SOFTMAX";
    default:
      return "NONE";
  }
}

// The mask geometry of a tensor: [1, h, w, c] or [h, w, c].
struct MaskShape {
  int height;
  int width;
  int channels;
};

// Process indexes the tensor's floats from this result without further bounds checks, so element
// type, rank, batch, channel count and size must all be settled here.
absl::StatusOr<MaskShape> ShapeOf(const Tensor& tensor,
                                  Options::Activation activation) {
  if (tensor.element_type() != Tensor::ElementType::kFloat32) {
    return absl::InvalidArgumentError(absl::StrCat(
        "TensorsToSegmentationCalculator: the segmentation tensor must be "
        "32-bit float, not element type ",
        static_cast<int>(tensor.element_type()), "."));
  }
  const std::vector<int>& dims = tensor.shape().dims;
  const int rank = static_cast<int>(dims.size());
  if (rank != 3 && rank != 4) {
    return absl::InvalidArgumentError(
        absl::StrCat("Invalid shape for segmentation tensor ", rank));
  }
  if (rank == 4 && dims[0] != 1) {
    return absl::InvalidArgumentError(
        "Expected batch to be 1 for BHWC heatmap");
  }
  // Counting from the back serves both ranks: [1, 144, 256, 1] reads dims 1, 2 and 3, [144, 256,
  // 1] reads dims 0, 1 and 2, and both give height 144, width 256, 1 channel.
  const MaskShape shape{dims[rank - 3], dims[rank - 2], dims[rank - 1]};
  // Must agree with the loops in Process: SOFTMAX steps two floats per cell, everything else one.
  const int channels = activation == Options::SOFTMAX ? 2 : 1;
  if (shape.channels != channels) {
    return absl::InvalidArgumentError(absl::StrCat(
        "TensorsToSegmentationCalculator: activation ",
        ActivationName(activation), " needs a tensor of ", channels, " channel",
        channels == 1 ? "" : "s", ", not ", shape.channels, "."));
  }
  if (shape.height <= 0 || shape.width <= 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "TensorsToSegmentationCalculator: the segmentation tensor has no "
        "values (",
        shape.width, "x", shape.height, ")."));
  }
  return shape;
}

}  // namespace

absl::Status TensorsToSegmentationCalculator::GetContract(
    CalculatorContract* cc) {
  // The expected count grows only when OUTPUT_SIZE is present, so comparing it with NumEntries
  // refuses any further stream: TENSORS plus an unknown tag is 2 entries against 1.
  const int inputs = 1 + (cc->Inputs().HasTag(kOutputSizeTag) ? 1 : 0);
  if (!cc->Inputs().HasTag(kTensorsTag) ||
      cc->Inputs().NumEntries() != inputs || !cc->Outputs().HasTag(kMaskTag) ||
      cc->Outputs().NumEntries() != 1) {
    return absl::InvalidArgumentError(
        "TensorsToSegmentationCalculator needs the input stream TENSORS, "
        "optionally OUTPUT_SIZE, and the output stream MASK, and no other "
        "streams.");
  }
  const auto& options = cc->Options<Options>();
  // Process reads cell[chosen] and cell[1 - chosen], which stay inside the two-channel cell only
  // for 0 and 1. Other activations ignore the index, so it is not checked for them.
  if (options.activation() == Options::SOFTMAX &&
      options.output_layer_index() != 0 && options.output_layer_index() != 1) {
    return absl::InvalidArgumentError(absl::StrCat(
        "TensorsToSegmentationCalculator: with activation SOFTMAX, "
        "output_layer_index must be 0 or 1, not ",
        options.output_layer_index(), "."));
  }
  cc->Inputs().Tag(kTensorsTag).Set<std::vector<Tensor>>();
  if (cc->Inputs().HasTag(kOutputSizeTag)) {
    cc->Inputs().Tag(kOutputSizeTag).Set<std::pair<int, int>>();
  }
  cc->Outputs().Tag(kMaskTag).Set<Image>();
  cc->UseService(kGpuService);
  return absl::OkStatus();
}

absl::Status TensorsToSegmentationCalculator::Open(CalculatorContext* cc) {
  gpu_ = cc->Service(kGpuService);
  if (gpu_ == nullptr) {
    return absl::FailedPreconditionError(
        "TensorsToSegmentationCalculator: no GPU context.");
  }
  const auto& options = cc->Options<Options>();
  activation_ = options.activation();
  output_layer_index_ = options.output_layer_index();
  // Only an explicit TOP_LEFT keeps the tensor's rows as they are; every
  // other origin, DEFAULT and an unset option included, flips them.
  rows_ = options.gpu_origin() == GpuOrigin::TOP_LEFT ? MaskRows::kAsPlane
                                                      : MaskRows::kFlipped;
  return absl::OkStatus();
}

absl::Status TensorsToSegmentationCalculator::Process(CalculatorContext* cc) {
  const InputStreamShard& tensors_input = cc->Inputs().Tag(kTensorsTag);
  // A timestamp without tensors emits no mask and is not an error, even if OUTPUT_SIZE has a
  // packet there.
  if (tensors_input.IsEmpty()) return absl::OkStatus();
  const auto& tensors = tensors_input.Get<std::vector<Tensor>>();
  if (tensors.empty()) {
    return absl::InvalidArgumentError(
        "TensorsToSegmentationCalculator: TENSORS holds no tensor.");
  }
  const Tensor& tensor = tensors[0];
  VELMORA_ASSIGN_OR_RETURN(MaskShape shape, ShapeOf(tensor, activation_));

  // Width comes first here, while the tensor's dimensions put height first: [1, 144, 256, 1] gives
  // {256, 144}. This size stands unless the OUTPUT_SIZE stream is connected.
  std::pair<int, int> size{shape.width, shape.height};
  if (cc->Inputs().HasTag(kOutputSizeTag)) {
    const InputStreamShard& size_input = cc->Inputs().Tag(kOutputSizeTag);
    if (size_input.IsEmpty()) {
      return absl::InvalidArgumentError(
          "TensorsToSegmentationCalculator: OUTPUT_SIZE has no size at the "
          "tensors' timestamp.");
    }
    size = size_input.Get<std::pair<int, int>>();
  }
  if (size.first <= 0 || size.second <= 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "TensorsToSegmentationCalculator: the output size must be positive, "
        "not ",
        size.first, "x", size.second, "."));
  }

  // Without an activation, data still points into this view when TensorToMaskBgra runs, so the
  // view has to outlive that call.
  const Tensor::GpuReadView tensor_view = tensor.GetGpuReadView();
  const float* data = tensor_view.buffer<float>();
  // The cast comes before the multiplication so that the product is formed in size_t, not int.
  const std::size_t cells =
      static_cast<std::size_t>(shape.width) * shape.height;
  // With an activation the values are computed into a small plane first.
  std::vector<float> activated;
  if (activation_ == Options::SIGMOID) {
    activated.resize(cells);
    for (std::size_t i = 0; i < cells; ++i) {
      // For a strongly negative value such as -100 the exponential overflows to infinity and the
      // quotient becomes 0, the correct limit.
      activated[i] = 1.0f / (1.0f + std::exp(-data[i]));
    }
    data = activated.data();
  } else if (activation_ == Options::SOFTMAX) {
    // exp(a) / (exp(a) + exp(b)) = 1 / (1 + exp(b - a)), which no large
    // input overflows.
    activated.resize(cells);
    const int chosen = output_layer_index_;
    for (std::size_t i = 0; i < cells; ++i) {
      const float* cell = data + 2 * i;
      // For a cell {1, 3}, index 1 gives 1 / (1 + exp(1 - 3)), about 0.88, and index 0 gives 1 /
      // (1 + exp(3 - 1)), about 0.12; the two add up to 1.
      activated[i] = 1.0f / (1.0f + std::exp(cell[1 - chosen] - cell[chosen]));
    }
    data = activated.data();
  }
  // One float per cell in every case, since SOFTMAX has already reduced its two channels to one.
  // The plane keeps the tensor's size, which may differ from the mask's when OUTPUT_SIZE is used.
  const ConstFloatPlaneView values{data, shape.width, shape.height,
                                   shape.width};

  VELMORA_ASSIGN_OR_RETURN(
      GpuBuffer mask,
      gpu_->CreateBuffer(size.first, size.second, ImageFormat::kBGRA32));
  {
    // The inner block ends the write view before mask is moved into the output Image below.
    GpuBufferWriteView write = mask.GetWriteView();
    VELMORA_RETURN_IF_ERROR(
        TensorToMaskBgra(*gpu_, values, rows_, ViewOf(write)));
  }
  cc->Outputs().Tag(kMaskTag).AddPacket(
      MakePacket<Image>(Image(std::move(mask))).At(cc->InputTimestamp()));
  return absl::OkStatus();
}

REGISTER_CALCULATOR(TensorsToSegmentationCalculator);

}  // namespace kit
