/*
 * Blends one colour into each frame with a mask as the weight, leaving the per-pixel work to
 * RecolorBgra. GetContract settles which ports exist and refuses bad options, Open turns the
 * options into blend_ and mask_channel_, and Process wraps frame and mask as Pixels, checks them
 * against each other and writes a new image. GPU and CPU ports share this path up to the output
 * buffer. Whether gpu_ is null decides which RecolorBgra overload runs and, for CPU ports, where
 * the output memory comes from.
 */
#include "kit/calculators/image/recolor_calculator.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "absl/strings/str_cat.h"
#include "kit/calculators/image/recolor_calculator.pb.h"
#include "kit/framework/calculator_registry.h"
#include "kit/gpu/gpu_buffer.h"
#include "kit/gpu/gpu_service.h"
#include "kit/gpu/image.h"
#include "kit/gpu/image_frame.h"
#include "kit/gpu/kernels/image_view.h"
#include "platform/status_macros.h"

namespace kit {
namespace {

constexpr char kImageGpuTag[] = "IMAGE_GPU";
constexpr char kImageTag[] = "IMAGE";
constexpr char kMaskGpuTag[] = "MASK_GPU";
constexpr char kMaskTag[] = "MASK";

// The pixels of a GpuBuffer or ImageFrame packet, readable while this lives.
struct Pixels {
  // Set only for a GpuBuffer, whose data pointer comes from this view, so the view has to stay for
  // as long as data is read.
  std::optional<GpuBufferReadView> lock;
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  // Rows are stepped by this and not by width times pixel size, because rows may be padded.
  std::ptrdiff_t bytes_per_row = 0;
  ImageFormat format = ImageFormat::kUnknown;
};

// Any packet that is not a GpuBuffer is read as an ImageFrame, the only other type GetContract
// declares. For an ImageFrame nothing here holds the pixels, so the packet must outlive the
// result.
Pixels PixelsOf(const Packet& packet) {
  Pixels pixels;
  if (packet.Has<GpuBuffer>()) {
    const GpuBuffer& buffer = packet.Get<GpuBuffer>();
    pixels.lock.emplace(buffer.GetReadView());
    pixels.data = pixels.lock->data();
    pixels.width = buffer.width();
    pixels.height = buffer.height();
    pixels.bytes_per_row =
        static_cast<std::ptrdiff_t>(pixels.lock->bytes_per_row());
    pixels.format = buffer.format();
  } else {
    const ImageFrame& frame = packet.Get<ImageFrame>();
    pixels.data = frame.PixelData();
    pixels.width = frame.width();
    pixels.height = frame.height();
    pixels.bytes_per_row = static_cast<std::ptrdiff_t>(frame.width_step());
    pixels.format = frame.format();
  }
  return pixels;
}

// Describes where the mask byte sits in each pixel: a pixel size, preset to 4 bytes, and a byte
// offset, preset to 0. The format then corrects whichever differs. A format outside the three
// cases is an error, since its layout would be unknown.
absl::StatusOr<ConstMaskView> MaskViewOf(const Pixels& mask,
                                         MaskChannel channel) {
  ConstMaskView view{mask.data,          mask.width, mask.height,
                     mask.bytes_per_row, 4,          0};
  switch (mask.format) {
    case ImageFormat::kBGRA32:
      // BGRA stores red as byte 2 and RGBA as byte 0, while alpha is byte 3 in both. Mixing up the
      // two orders would take the weight from blue.
      view.channel = channel == MaskChannel::kRed ? 2 : 3;
      return view;
    case ImageFormat::kRGBA32:
      view.channel = channel == MaskChannel::kRed ? 0 : 3;
      return view;
    case ImageFormat::kGray8:
      // Gray has a single byte per pixel at offset 0, so the chosen mask channel has no effect
      // here.
      view.bytes_per_pixel = 1;
      return view;
    default:
      break;
  }
  return absl::InvalidArgumentError(absl::StrCat(
      "RecolorCalculator: the mask must be 32-bit BGRA or RGBA or 8-bit gray, "
      "not format ",
      static_cast<std::uint32_t>(mask.format), "."));
}

// Open narrows the components to 8 bits, where 256 would turn into 0 and -1 into 255, so values
// outside the range are refused beforehand.
absl::Status CheckColor(const Color& color) {
  for (int component : {color.r(), color.g(), color.b()}) {
    if (component < 0 || component > 255) {
      return absl::InvalidArgumentError(absl::StrCat(
          "RecolorCalculator: color components must lie in 0..255, got (",
          color.r(), ", ", color.g(), ", ", color.b(), ")."));
    }
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status RecolorCalculator::GetContract(CalculatorContract* cc) {
  const bool image_gpu = cc->Inputs().HasTag(kImageGpuTag);
  const bool mask_gpu = cc->Inputs().HasTag(kMaskGpuTag);
  // Each equality is true when both tags of a pair are present or both are absent, so passing
  // means exactly one of each. The count of 2 then rules out further streams.
  if (image_gpu == cc->Inputs().HasTag(kImageTag) ||
      mask_gpu == cc->Inputs().HasTag(kMaskTag) ||
      cc->Inputs().NumEntries() != 2) {
    return absl::InvalidArgumentError(
        "RecolorCalculator needs exactly two input streams: one of IMAGE_GPU "
        "and IMAGE, and one of MASK_GPU and MASK.");
  }
  const char* output_tag = image_gpu ? kImageGpuTag : kImageTag;
  if (!cc->Outputs().HasTag(output_tag) || cc->Outputs().NumEntries() != 1) {
    return absl::InvalidArgumentError(
        absl::StrCat("RecolorCalculator needs exactly one output stream, ",
                     output_tag, ", of the same kind as its image input."));
  }
  const auto& options = cc->Options<RecolorCalculatorOptions>();
  // Open treats everything but ALPHA as red, so any other value has to be stopped here or it would
  // silently act as RED.
  if (options.mask_channel() != RecolorCalculatorOptions::RED &&
      options.mask_channel() != RecolorCalculatorOptions::ALPHA) {
    return absl::InvalidArgumentError(
        "RecolorCalculator: mask_channel must be RED or ALPHA.");
  }
  VELMORA_RETURN_IF_ERROR(CheckColor(options.color()));

  if (image_gpu) {
    cc->Inputs().Tag(kImageGpuTag).Set<GpuBuffer>();
    cc->Outputs().Tag(kImageGpuTag).Set<GpuBuffer>();
  } else {
    cc->Inputs().Tag(kImageTag).Set<ImageFrame>();
    cc->Outputs().Tag(kImageTag).Set<ImageFrame>();
  }
  if (mask_gpu) {
    cc->Inputs().Tag(kMaskGpuTag).Set<GpuBuffer>();
  } else {
    cc->Inputs().Tag(kMaskTag).Set<ImageFrame>();
  }
  ServiceRequest& gpu = cc->UseService(kGpuService);
  // Only a stage with both inputs on the CPU may run without the service. In that case gpu_ can be
  // null and Process falls back to plain frames.
  if (!image_gpu && !mask_gpu) gpu.Optional();
  return absl::OkStatus();
}

absl::Status RecolorCalculator::Open(CalculatorContext* cc) {
  gpu_ = cc->Service(kGpuService);
  // With the GPU image port Process calls gpu_->CreateBuffer without a null test, so a missing
  // context must end the run here.
  if (gpu_ == nullptr && cc->Inputs().HasTag(kImageGpuTag)) {
    return absl::FailedPreconditionError(
        "RecolorCalculator: no GPU context for its GPU ports.");
  }
  const auto& options = cc->Options<RecolorCalculatorOptions>();
  blend_.red = static_cast<std::uint8_t>(options.color().r());
  blend_.green = static_cast<std::uint8_t>(options.color().g());
  blend_.blue = static_cast<std::uint8_t>(options.color().b());
  blend_.invert_mask = options.invert_mask();
  blend_.adjust_with_luminance = options.adjust_with_luminance();
  mask_channel_ = options.mask_channel() == RecolorCalculatorOptions::ALPHA
                      ? MaskChannel::kAlpha
                      : MaskChannel::kRed;
  return absl::OkStatus();
}

absl::Status RecolorCalculator::Process(CalculatorContext* cc) {
  const bool gpu_ports = cc->Inputs().HasTag(kImageGpuTag);
  const char* image_tag = gpu_ports ? kImageGpuTag : kImageTag;
  const InputStreamShard& image = cc->Inputs().Tag(image_tag);
  // Without a frame there is nothing to blend into, so a mask that arrives alone is dropped.
  if (image.IsEmpty()) return absl::OkStatus();
  const InputStreamShard& mask = cc->Inputs().HasTag(kMaskGpuTag)
                                     ? cc->Inputs().Tag(kMaskGpuTag)
                                     : cc->Inputs().Tag(kMaskTag);
  // This comes before the format and size checks, so a frame without a mask goes out whatever its
  // format.
  if (mask.IsEmpty()) {
    cc->Outputs().Tag(image_tag).AddPacket(image.Value());
    return absl::OkStatus();
  }

  // Both stay in scope until Process returns, which keeps the pixel pointers in the views below
  // readable during the blend.
  const Pixels frame = PixelsOf(image.Value());
  const Pixels mask_pixels = PixelsOf(mask.Value());
  if (frame.format != ImageFormat::kBGRA32) {
    return absl::InvalidArgumentError(
        absl::StrCat("RecolorCalculator: the frame must be 32-bit BGRA, not "
                     "format ",
                     static_cast<std::uint32_t>(frame.format), "."));
  }
  if (frame.data == nullptr || mask_pixels.data == nullptr) {
    return absl::InvalidArgumentError(
        "RecolorCalculator: the frame or the mask is empty.");
  }
  // Mask and frame pixels are paired one to one without scaling, so a 320x240 mask for a 640x480
  // frame is an error.
  if (mask_pixels.width != frame.width || mask_pixels.height != frame.height) {
    return absl::InvalidArgumentError(
        absl::StrCat("RecolorCalculator: the mask is ", mask_pixels.width, "x",
                     mask_pixels.height, " but the frame is ", frame.width, "x",
                     frame.height, "."));
  }
  VELMORA_ASSIGN_OR_RETURN(ConstMaskView mask_view,
                           MaskViewOf(mask_pixels, mask_channel_));
  const ConstBgraView frame_view{frame.data, frame.width, frame.height,
                                 frame.bytes_per_row};

  // Both output paths use this one call. With CPU ports the GPU overload still runs if a context
  // exists.
  auto blend_into = [&](const BgraView& out) {
    return gpu_ != nullptr
               ? RecolorBgra(*gpu_, frame_view, mask_view, blend_, out)
               : RecolorBgra(frame_view, mask_view, blend_, out);
  };

  if (gpu_ports) {
    VELMORA_ASSIGN_OR_RETURN(
        GpuBuffer output,
        gpu_->CreateBuffer(frame.width, frame.height, ImageFormat::kBGRA32));
    {
      // The inner block ends the write view before the buffer is moved into a packet, so no stage
      // receives a buffer that is still open for writing.
      GpuBufferWriteView write = output.GetWriteView();
      VELMORA_RETURN_IF_ERROR(blend_into(ViewOf(write)));
    }
    cc->Outputs()
        .Tag(kImageGpuTag)
        .AddPacket(
            MakePacket<GpuBuffer>(std::move(output)).At(cc->InputTimestamp()));
    return absl::OkStatus();
  }

  std::shared_ptr<ImageFrame> output;
  // The CPU port must send an ImageFrame, but with a context its pixels still come from
  // CreateBuffer and are reached through an Image wrapper.
  if (gpu_ != nullptr) {
    VELMORA_ASSIGN_OR_RETURN(
        GpuBuffer buffer,
        gpu_->CreateBuffer(frame.width, frame.height, ImageFormat::kBGRA32));
    output = Image(std::move(buffer)).GetImageFrameSharedPtr();
  } else {
    VELMORA_ASSIGN_OR_RETURN(
        std::unique_ptr<ImageFrame> created,
        ImageFrame::Create(ImageFormat::kBGRA32, frame.width, frame.height));
    output = std::move(created);
  }
  // The output's own row step is used, as it need not equal the input frame's.
  VELMORA_RETURN_IF_ERROR(blend_into(
      BgraView{output->MutablePixelData(), output->width(), output->height(),
               static_cast<std::ptrdiff_t>(output->width_step())}));
  // The pointer becomes one to const only after the blend has finished, because downstream stages
  // share the frame from here on.
  cc->Outputs().Tag(kImageTag).AddPacket(
      PacketFromShared(std::shared_ptr<const ImageFrame>(std::move(output)))
          .At(cc->InputTimestamp()));
  return absl::OkStatus();
}

REGISTER_CALCULATOR(RecolorCalculator);

}  // namespace kit
