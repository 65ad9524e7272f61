// Model files through the segmentation stages: the input's bytes are the
// MODEL_BLOB side packet of TfLiteModelCalculator, whose model feeds an
// inference stage over one frame made into a tensor by
// ImageToTensorCalculator, and the first output becomes a mask through
// TensorsToSegmentationCalculator and FromImageCalculator, as in the
// segmentation subgraph. Each input runs twice, once through
// InferenceCalculatorMetal (the GPU delegate) and once through
// InferenceCalculatorCpu (the reference kernels), so shape checks, layout
// rules and the mask path meet hostile models on both.
//
// To get past the shape checks often, the harness reads the model first and
// sizes the frame's tensor like the model's first input, and picks the
// activation that the first output's channel count allows (SOFTMAX for 2,
// otherwise NONE or SIGMOID by the input's last byte). Models whose tensors
// need more than 16 MB are skipped: one run stays small, as a fuzzer needs
// (how much a model may ask for is the model runtime's own bound).
//
// Findings beside crashes and sanitizer reports: a run that does not end
// within its deadline, and a mask that is not a 32-bit BGRA buffer of the
// frame's size with red equal to alpha and green and blue 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz/support/deadline.h"
#include "fuzz/support/finding.h"
#include "fuzz/support/quiet_logs.h"
#include "kit/calculators/tensor/image_to_tensor_calculator.pb.h"
#include "kit/calculators/tensor/inference_calculator.pb.h"
#include "kit/calculators/tensor/tensors_to_segmentation_calculator.pb.h"
#include "kit/calculators/tflite/tflite_custom_op_resolver_calculator.pb.h"
#include "kit/framework/calculator.pb.h"
#include "kit/framework/calculator_graph.h"
#include "kit/framework/thread_pool_executor.h"
#include "kit/gpu/gpu_buffer.h"
#include "kit/gpu/gpu_service.h"
#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer.h"
#include "tflite/custom_ops.h"
#include "tflite/interpreter_builder.h"
#include "tflite/kernels/register.h"
#include "tflite/model.h"

namespace velmora::fuzz {
namespace {

constexpr int kFrameWidth = 40;
constexpr int kFrameHeight = 30;
constexpr int kDefaultTensorSide = 16;
constexpr int kMaxTensorSide = 512;
constexpr size_t kMaxTensorBytes = size_t{16} << 20;

using Activation = kit::TensorsToSegmentationCalculatorOptions::Activation;

// What the harness learnt from reading the model itself.
struct Probe {
  bool verified = false;  // the model reader accepts the bytes
  bool small = true;      // the tensors fit kMaxTensorBytes
  int tensor_width = kDefaultTensorSide;
  int tensor_height = kDefaultTensorSide;
  int output_channels = 1;
};

int Side(int value) {
  return value >= 1 && value <= kMaxTensorSide ? value : kDefaultTensorSide;
}

Probe ProbeModel(const std::string& bytes) {
  Probe probe;
  absl::StatusOr<std::unique_ptr<tflite::FlatBufferModel>> model =
      tflite::FlatBufferModel::VerifyAndBuildFromBuffer(bytes.data(),
                                                        bytes.size());
  if (!model.ok()) return probe;
  probe.verified = true;
  static const auto* resolver = [] {
    auto* r = new tflite::ops::builtin::BuiltinOpResolver;
    tflite::AddGpuOnlyCustomOps(r);
    return r;
  }();
  absl::StatusOr<std::unique_ptr<tflite::Interpreter>> interpreter =
      tflite::InterpreterBuilder(**model, *resolver).Build();
  if (!interpreter.ok()) return probe;
  size_t total = 0;
  for (size_t i = 0; i < (*interpreter)->tensors_size(); ++i) {
    total += (*interpreter)->tensor(static_cast<int>(i))->bytes;
  }
  probe.small = total <= kMaxTensorBytes;
  if (const TfLiteTensor* in = (*interpreter)->input_tensor(0)) {
    const TfLiteIntArray* dims = in->dims;
    if (dims != nullptr && (dims->size == 4 || dims->size == 3)) {
      probe.tensor_height = Side(dims->data[dims->size - 3]);
      probe.tensor_width = Side(dims->data[dims->size - 2]);
    }
  }
  if (const TfLiteTensor* out = (*interpreter)->output_tensor(0)) {
    const TfLiteIntArray* dims = out->dims;
    if (dims != nullptr && dims->size > 0) {
      probe.output_channels = dims->data[dims->size - 1];
    }
  }
  return probe;
}

kit::CalculatorGraphConfig StageGraph(const char* inference, const Probe& probe,
                                      Activation activation) {
  kit::CalculatorGraphConfig config;
  config.add_input_stream("frame");
  auto* model = config.add_node();
  model->set_calculator("TfLiteModelCalculator");
  model->add_input_side_packet("MODEL_BLOB:model_blob");
  model->add_output_side_packet("MODEL:model");

  auto* resolver = config.add_node();
  resolver->set_calculator("TfLiteCustomOpResolverCalculator");
  resolver->add_output_side_packet("op_resolver");
  resolver->mutable_options()
      ->MutableExtension(kit::TfLiteCustomOpResolverCalculatorOptions::ext)
      ->set_use_gpu(true);

  auto* to_tensor = config.add_node();
  to_tensor->set_calculator("ImageToTensorCalculator");
  to_tensor->add_input_stream("IMAGE_GPU:frame");
  to_tensor->add_output_stream("TENSORS:input_tensors");
  auto* tensor_options = to_tensor->mutable_options()->MutableExtension(
      kit::ImageToTensorCalculatorOptions::ext);
  tensor_options->set_output_tensor_width(probe.tensor_width);
  tensor_options->set_output_tensor_height(probe.tensor_height);
  tensor_options->mutable_output_tensor_float_range()->set_min(0.0f);
  tensor_options->mutable_output_tensor_float_range()->set_max(1.0f);
  tensor_options->set_border_mode(
      kit::ImageToTensorCalculatorOptions::BORDER_ZERO);

  auto* run = config.add_node();
  run->set_calculator(inference);
  run->add_input_stream("TENSORS:input_tensors");
  run->add_output_stream("TENSORS:output_tensors");
  run->add_input_side_packet("MODEL:model");
  run->add_input_side_packet("CUSTOM_OP_RESOLVER:op_resolver");
  // One interpreter on one thread: each input builds the stage afresh, and
  // a second interpreter would only double the cost of every input.
  auto* inference_options = run->mutable_options()->MutableExtension(
      kit::InferenceCalculatorOptions::ext);
  inference_options->set_num_threads(1);
  inference_options->set_num_instances(1);

  auto* size = config.add_node();
  size->set_calculator("ImagePropertiesCalculator");
  size->add_input_stream("IMAGE_GPU:frame");
  size->add_output_stream("SIZE:input_size");

  auto* mask = config.add_node();
  mask->set_calculator("TensorsToSegmentationCalculator");
  mask->add_input_stream("TENSORS:output_tensors");
  mask->add_input_stream("OUTPUT_SIZE:input_size");
  mask->add_output_stream("MASK:mask_image");
  mask->mutable_options()
      ->MutableExtension(kit::TensorsToSegmentationCalculatorOptions::ext)
      ->set_activation(activation);

  auto* from_image = config.add_node();
  from_image->set_calculator("FromImageCalculator");
  from_image->add_input_stream("IMAGE:mask_image");
  from_image->add_output_stream("IMAGE_GPU:mask");
  return config;
}

PixelBufferRef MakeFrame() {
  CVPixelBufferRef raw = nullptr;
  if (CVPixelBufferCreate(kFrameWidth, kFrameHeight, kCVPixelFormatType_32BGRA,
                          nullptr, &raw) != kCVReturnSuccess) {
    Finding("the frame could not be made");
  }
  auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(raw));
  const size_t stride = CVPixelBufferGetBytesPerRow(raw);
  for (int y = 0; y < kFrameHeight; ++y) {
    for (int x = 0; x < kFrameWidth; ++x) {
      std::uint8_t* p = base + y * stride + 4 * x;
      p[0] = static_cast<std::uint8_t>(x * 6);
      p[1] = static_cast<std::uint8_t>(y * 8);
      p[2] = static_cast<std::uint8_t>(224 - x - y);
      p[3] = 255;
    }
  }
  return PixelBufferRef::Adopting(raw);
}

VELMORA_FUZZ_HARNESS_LOOP void CheckMask(const kit::Packet& packet) {
  if (!packet.Has<kit::GpuBuffer>()) Finding("the mask is not a GpuBuffer");
  CVPixelBufferRef mask = packet.Get<kit::GpuBuffer>().GetCVPixelBufferRef();
  if (CVPixelBufferGetWidth(mask) != kFrameWidth ||
      CVPixelBufferGetHeight(mask) != kFrameHeight) {
    Finding("the mask does not have the frame's size");
  }
  if (CVPixelBufferGetPixelFormatType(mask) != kCVPixelFormatType_32BGRA) {
    Finding("the mask is not 32-bit BGRA");
  }
  CVPixelBufferLockBaseAddress(mask, kCVPixelBufferLock_ReadOnly);
  const auto* base =
      static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(mask));
  const size_t stride = CVPixelBufferGetBytesPerRow(mask);
  for (int y = 0; y < kFrameHeight; ++y) {
    for (int x = 0; x < kFrameWidth; ++x) {
      const std::uint8_t* p = base + y * stride + 4 * x;
      if (p[0] != 0 || p[1] != 0 || p[2] != p[3]) {
        Finding("a mask pixel is not (0, 0, v, v)");
      }
    }
  }
  CVPixelBufferUnlockBaseAddress(mask, kCVPixelBufferLock_ReadOnly);
}

// One run of the stages over `blob` and one frame.
void RunStages(const char* inference, const Probe& probe, Activation activation,
               const kit::Packet& blob) {
  static const std::shared_ptr<kit::Executor> executor =
      std::make_shared<kit::ThreadPoolExecutor>(2, "fuzz");
  static const PixelBufferRef frame = MakeFrame();
  // Shared by every run, as the executor: a context and a pool per run
  // would spend most of the time starting and joining threads.
  static const std::shared_ptr<kit::GpuContext> gpu = [] {
    absl::StatusOr<std::shared_ptr<kit::GpuContext>> context =
        kit::GpuContext::Create();
    if (!context.ok()) Finding("no GPU context");
    return *context;
  }();

  Deadline deadline("the stage graph's start", PhaseLimit());
  kit::CalculatorGraph graph;
  if (!graph.Initialize(StageGraph(inference, probe, activation)).ok()) {
    Finding("the stage graph does not initialise");
  }
  std::mutex mu;
  int masks = 0;
  absl::Status observed =
      graph.ObserveOutputStream("mask", [&](const kit::Packet& packet) {
        CheckMask(packet);
        std::lock_guard<std::mutex> lock(mu);
        ++masks;
        return absl::OkStatus();
      });
  if (!observed.ok() || !graph.SetExecutor("", executor).ok() ||
      !graph.SetServiceObject(kit::kGpuService, gpu).ok() ||
      !graph.StartRun({{"model_blob", blob}}).ok()) {
    Finding("the stage graph does not start");
  }
  deadline.Set("a frame through the stages", PhaseLimit());
  (void)graph.AddPacketToInputStream(
      "frame", kit::MakePacket<kit::GpuBuffer>(kit::GpuBuffer(frame))
                   .At(kit::Timestamp(0)));
  (void)graph.CloseAllInputStreams();
  deadline.Set("the wait for the stage graph's end", PhaseLimit());
  absl::Status status = graph.WaitUntilDone();
  if (status.ok() && masks != 1) Finding("a run without error made no mask");
  if (Verbose()) {
    std::fprintf(stderr, "%s: %d mask(s), %s\n", inference, masks,
                 status.ToString().c_str());
  }
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::fuzz;
  const kit::Packet blob = kit::MakePacket<std::string>(
      std::string(reinterpret_cast<const char*>(data), size));
  const Probe probe = ProbeModel(blob.Get<std::string>());
  if (!probe.small) return 0;
  Activation activation = kit::TensorsToSegmentationCalculatorOptions::NONE;
  if (probe.output_channels == 2) {
    activation = kit::TensorsToSegmentationCalculatorOptions::SOFTMAX;
  } else if (size > 0 && (data[size - 1] & 1)) {
    activation = kit::TensorsToSegmentationCalculatorOptions::SIGMOID;
  }
  RunStages("InferenceCalculatorMetal", probe, activation, blob);
  // Bytes the model reader refuses fail in TfLiteModelCalculator, before
  // either inference stage: once is enough.
  if (probe.verified) {
    RunStages("InferenceCalculatorCpu", probe, activation, blob);
  }
  return 0;
}
