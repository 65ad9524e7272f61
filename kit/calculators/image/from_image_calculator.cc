/*
 * Takes an Image apart into the one representation its output tag asks for. The choice between GPU
 * buffer and CPU frame is fixed by the graph's wiring: GetContract types the port accordingly and
 * Process looks at the same tag again for each packet.
 */
#include "kit/calculators/image/from_image_calculator.h"

#include <memory>

#include "kit/framework/calculator_registry.h"
#include "kit/gpu/gpu_buffer.h"
#include "kit/gpu/image.h"
#include "kit/gpu/image_frame.h"

namespace kit {
namespace {

constexpr char kImageTag[] = "IMAGE";
constexpr char kImageGpuTag[] = "IMAGE_GPU";
constexpr char kImageCpuTag[] = "IMAGE_CPU";

}  // namespace

absl::Status FromImageCalculator::GetContract(CalculatorContract* cc) {
  const bool gpu = cc->Outputs().HasTag(kImageGpuTag);
  const bool cpu = cc->Outputs().HasTag(kImageCpuTag);
  // gpu == cpu holds when both tags are present or neither is; the entry count also rules out
  // further outputs beside the chosen one.
  if (gpu == cpu || cc->Outputs().NumEntries() != 1) {
    return absl::InvalidArgumentError(
        "FromImageCalculator needs exactly one output stream, IMAGE_GPU or "
        "IMAGE_CPU.");
  }
  cc->Inputs().Tag(kImageTag).Set<Image>();
  if (gpu) {
    cc->Outputs().Tag(kImageGpuTag).Set<GpuBuffer>();
  } else {
    cc->Outputs().Tag(kImageCpuTag).Set<ImageFrame>();
  }
  return absl::OkStatus();
}

absl::Status FromImageCalculator::Process(CalculatorContext* cc) {
  const InputStreamShard& input = cc->Inputs().Tag(kImageTag);
  if (input.IsEmpty()) return absl::OkStatus();
  const Image& image = input.Get<Image>();
  // Tested before either accessor is called, so both branches work on an image that has content.
  if (!image) {
    return absl::InvalidArgumentError(
        "FromImageCalculator: the image is empty.");
  }
  if (cc->Outputs().HasTag(kImageGpuTag)) {
    cc->Outputs()
        .Tag(kImageGpuTag)
        .AddPacket(MakePacket<GpuBuffer>(image.GetGpuBuffer())
                       .At(cc->InputTimestamp()));
  } else {
    // The packet shares ownership of the frame, so the pixels stay alive after the input packet is
    // gone.
    std::shared_ptr<const ImageFrame> frame = image.GetImageFrameSharedPtr();
    cc->Outputs()
        .Tag(kImageCpuTag)
        .AddPacket(PacketFromShared(std::move(frame)).At(cc->InputTimestamp()));
  }
  return absl::OkStatus();
}

REGISTER_CALCULATOR(FromImageCalculator);

}  // namespace kit
