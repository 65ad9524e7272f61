/*
 * Blurs BGRA frames on a stream with a box blur whose radius is either fixed by the options or
 * derived from the frame's size. GetContract rejects options out of range, Open takes hold of the
 * GPU context and copies the options into fields, and Process allocates buffers, runs the kernel
 * and sends the result. Open must succeed first, since Process uses gpu_ without testing it again.
 */
#include "kit/calculators/image/box_blur_calculator.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "kit/calculators/image/box_blur_calculator.pb.h"
#include "kit/framework/calculator_registry.h"
#include "kit/gpu/gpu_buffer.h"
#include "kit/gpu/gpu_service.h"
#include "kit/gpu/kernels/box_blur.h"
#include "kit/gpu/kernels/image_view.h"
#include "platform/status_macros.h"

namespace kit {
namespace {

constexpr char kImageGpuTag[] = "IMAGE_GPU";
// How many default radii fit along the longer side of a frame.
constexpr int kSidesPerRadius = 48;

}  // namespace

// Divides the longer side by kSidesPerRadius, rounding to nearest by adding half the divisor
// first, then clamps. For 1280x720 that is (1280 + 24) / 48 = 27 before the clamp. A 20x10 frame
// gives 44 / 48 = 0, which is raised to 1 so that small frames are still blurred.
int BoxBlurCalculator::DefaultRadius(int width, int height) {
  const int longer = std::max(width, height);
  return std::clamp((longer + kSidesPerRadius / 2) / kSidesPerRadius, 1,
                    kMaxBoxBlurRadius);
}

absl::Status BoxBlurCalculator::GetContract(CalculatorContract* cc) {
  if (!cc->Inputs().HasTag(kImageGpuTag) || cc->Inputs().NumEntries() != 1 ||
      !cc->Outputs().HasTag(kImageGpuTag) || cc->Outputs().NumEntries() != 1) {
    return absl::InvalidArgumentError(
        "BoxBlurCalculator needs exactly one input stream and one output "
        "stream, both IMAGE_GPU.");
  }
  const auto& options = cc->Options<BoxBlurCalculatorOptions>();
  // A radius of 0 is accepted because it asks for the derived radius; passes has no such special
  // value and starts at 1.
  if (options.radius() < 0 || options.radius() > kMaxBoxBlurRadius ||
      options.passes() < 1 || options.passes() > kMaxBoxBlurPasses) {
    return absl::InvalidArgumentError(absl::StrCat(
        "BoxBlurCalculator: radius must lie in 0..", kMaxBoxBlurRadius,
        " and passes in 1..", kMaxBoxBlurPasses, "; the options give ",
        options.radius(), " and ", options.passes(), "."));
  }
  cc->Inputs().Tag(kImageGpuTag).Set<GpuBuffer>();
  cc->Outputs().Tag(kImageGpuTag).Set<GpuBuffer>();
  cc->UseService(kGpuService);
  return absl::OkStatus();
}

absl::Status BoxBlurCalculator::Open(CalculatorContext* cc) {
  gpu_ = cc->Service(kGpuService);
  if (gpu_ == nullptr) {
    return absl::FailedPreconditionError(
        "BoxBlurCalculator: no GPU context for its GPU ports.");
  }
  const auto& options = cc->Options<BoxBlurCalculatorOptions>();
  // A 0 is kept as it is, because the frame size is not known until Process and may differ between
  // frames.
  radius_ = options.radius();
  passes_ = options.passes();
  return absl::OkStatus();
}

absl::Status BoxBlurCalculator::Process(CalculatorContext* cc) {
  const InputStreamShard& input = cc->Inputs().Tag(kImageGpuTag);
  if (input.IsEmpty()) return absl::OkStatus();
  const GpuBuffer& frame = input.Get<GpuBuffer>();
  if (!frame || frame.format() != GpuBufferFormat::kBGRA32) {
    return absl::InvalidArgumentError(absl::StrCat(
        "BoxBlurCalculator: the frame must be a 32-bit BGRA buffer, not "
        "format ",
        static_cast<std::uint32_t>(frame.format()), "."));
  }
  const int width = frame.width();
  const int height = frame.height();
  // The input packet gives const access to its frame, so the result goes to a buffer of its own.
  // The scratch buffer is working space for the kernel and lasts for this call.
  VELMORA_ASSIGN_OR_RETURN(
      GpuBuffer output,
      gpu_->CreateBuffer(width, height, ImageFormat::kBGRA32));
  VELMORA_ASSIGN_OR_RETURN(
      GpuBuffer scratch,
      gpu_->CreateBuffer(width, height, ImageFormat::kBGRA32));
  {
    // The block ends the views' lives before output is moved into its packet below.
    const GpuBufferReadView read = frame.GetReadView();
    const GpuBufferWriteView write = output.GetWriteView();
    const GpuBufferWriteView scratch_write = scratch.GetWriteView();
    const BoxBlurOptions blur{
        radius_ > 0 ? radius_ : DefaultRadius(width, height), passes_};
    VELMORA_RETURN_IF_ERROR(BoxBlurBgra(*gpu_, ViewOf(read), blur,
                                        ViewOf(scratch_write), ViewOf(write)));
  }
  cc->Outputs()
      .Tag(kImageGpuTag)
      .AddPacket(
          MakePacket<GpuBuffer>(std::move(output)).At(cc->InputTimestamp()));
  return absl::OkStatus();
}

REGISTER_CALCULATOR(BoxBlurCalculator);

}  // namespace kit
