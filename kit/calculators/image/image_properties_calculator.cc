/*
 * Reports the width and height of images as they pass on a stream. GetContract settles which of
 * the two input tags is in use, and Process hands the packet to SizeOf, which looks at the
 * payload's type to read the size. No state is kept between packets, so the size may change from
 * one to the next.
 */
#include "kit/calculators/image/image_properties_calculator.h"

#include <utility>

#include "kit/framework/calculator_registry.h"
#include "kit/gpu/gpu_buffer.h"
#include "kit/gpu/image.h"
#include "kit/gpu/image_frame.h"
#include "platform/status_macros.h"

namespace kit {
namespace {

constexpr char kImageGpuTag[] = "IMAGE_GPU";
constexpr char kImageTag[] = "IMAGE";
constexpr char kSizeTag[] = "SIZE";

// Tries the known payload types in turn. An empty GpuBuffer or Image falls out of its branch to
// the shared error at the end, while an unknown type gets an error that names it. A 640x480 image
// gives the pair (640, 480).
absl::StatusOr<std::pair<int, int>> SizeOf(const Packet& packet) {
  if (packet.Has<GpuBuffer>()) {
    const GpuBuffer& buffer = packet.Get<GpuBuffer>();
    if (buffer) return std::make_pair(buffer.width(), buffer.height());
  } else if (packet.Has<Image>()) {
    const Image& image = packet.Get<Image>();
    if (image) return std::make_pair(image.width(), image.height());
  } else if (packet.Has<ImageFrame>()) {
    const ImageFrame& frame = packet.Get<ImageFrame>();
    return std::make_pair(frame.width(), frame.height());
  } else {
    return absl::InvalidArgumentError(
        "ImagePropertiesCalculator: IMAGE carries " + packet.TypeName() +
        ", not an Image or an ImageFrame.");
  }
  return absl::InvalidArgumentError(
      "ImagePropertiesCalculator: the image is empty.");
}

}  // namespace

absl::Status ImagePropertiesCalculator::GetContract(CalculatorContract* cc) {
  const bool gpu = cc->Inputs().HasTag(kImageGpuTag);
  const bool cpu = cc->Inputs().HasTag(kImageTag);
  // Equal flags mean both tags or neither. The count then rules out a repeated tag or an unrelated
  // extra stream.
  if (gpu == cpu || cc->Inputs().NumEntries() != 1) {
    return absl::InvalidArgumentError(
        "ImagePropertiesCalculator needs exactly one input stream, IMAGE_GPU "
        "or IMAGE.");
  }
  if (gpu) {
    cc->Inputs().Tag(kImageGpuTag).Set<GpuBuffer>();
  } else {
    // This tag may carry more than one type, so the contract cannot fix it; the check waits for
    // SizeOf, packet by packet.
    cc->Inputs().Tag(kImageTag).SetAny();
  }
  cc->Outputs().Tag(kSizeTag).Set<std::pair<int, int>>();
  return absl::OkStatus();
}

absl::Status ImagePropertiesCalculator::Process(CalculatorContext* cc) {
  const InputStreamShard& input = cc->Inputs().HasTag(kImageGpuTag)
                                      ? cc->Inputs().Tag(kImageGpuTag)
                                      : cc->Inputs().Tag(kImageTag);
  // No image at this timestamp means no size is sent for it, and that is not an error.
  if (input.IsEmpty()) return absl::OkStatus();
  VELMORA_ASSIGN_OR_RETURN(auto size, SizeOf(input.Value()));
  cc->Outputs().Tag(kSizeTag).AddPacket(
      MakePacket<std::pair<int, int>>(size).At(cc->InputTimestamp()));
  return absl::OkStatus();
}

REGISTER_CALCULATOR(ImagePropertiesCalculator);

}  // namespace kit
