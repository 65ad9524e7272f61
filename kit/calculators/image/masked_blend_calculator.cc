/*
 * Composites a frame with a background under the control of a mask. The background is either a
 * stream of buffers or one picture given as a side packet; GetContract enforces that choice, and
 * Open validates the picture and translates the options. Process checks the formats and sizes,
 * obtains the background (through CoveringPicture for a picture) and runs the blend kernel into a
 * new buffer. The scaled picture is cached in covering_, so its cost recurs only when the frame
 * size changes.
 */
#include "kit/calculators/image/masked_blend_calculator.h"

#include <cstdint>
#include <utility>

#include "absl/strings/str_cat.h"
#include "kit/calculators/image/masked_blend_calculator.pb.h"
#include "kit/framework/calculator_registry.h"
#include "kit/gpu/gpu_service.h"
#include "kit/gpu/kernels/bilinear_scale.h"
#include "platform/status_macros.h"

namespace kit {
namespace {

constexpr char kImageGpuTag[] = "IMAGE_GPU";
constexpr char kMaskGpuTag[] = "MASK_GPU";
constexpr char kBackgroundGpuTag[] = "BACKGROUND_GPU";
constexpr char kBackgroundTag[] = "BACKGROUND";

// Describes the mask to the kernel as a base pointer, a row stride, a pixel step and the byte
// offset of the channel to read. That way one kernel call serves four-byte and one-byte masks
// alike. The view points into the memory behind the read view, which must outlive it.
absl::StatusOr<ConstMaskView> MaskViewOf(const GpuBufferReadView& mask,
                                         ImageFormat format,
                                         MaskChannel channel) {
  ConstMaskView view{mask.data(),
                     mask.width(),
                     mask.height(),
                     static_cast<std::ptrdiff_t>(mask.bytes_per_row()),
                     4,
                     0};
  switch (format) {
    case ImageFormat::kBGRA32:
      // Bytes lie in the order blue, green, red, alpha, so red is at offset 2. In the RGBA case
      // below red comes first, at 0; alpha is at 3 in both.
      view.channel = channel == MaskChannel::kRed ? 2 : 3;
      return view;
    case ImageFormat::kRGBA32:
      view.channel = channel == MaskChannel::kRed ? 0 : 3;
      return view;
    case ImageFormat::kGray8:
      // Gray has a single byte per pixel, so the offset stays 0 and the requested channel has no
      // effect.
      view.bytes_per_pixel = 1;
      return view;
    default:
      break;
  }
  return absl::InvalidArgumentError(absl::StrCat(
      "MaskedBlendCalculator: the mask must be 32-bit BGRA or RGBA or 8-bit "
      "gray, not format ",
      static_cast<std::uint32_t>(format), "."));
}

absl::Status CheckBgra(const char* what, ImageFormat format) {
  if (format == ImageFormat::kBGRA32) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat(
      "MaskedBlendCalculator: the ", what, " must be 32-bit BGRA, not format ",
      static_cast<std::uint32_t>(format), "."));
}

// Nothing is rescaled to fit: a mask or background stream whose size differs from the frame's is
// an error that states both sizes.
absl::Status CheckSize(const char* what, const GpuBuffer& buffer, int width,
                       int height) {
  if (buffer.width() == width && buffer.height() == height) {
    return absl::OkStatus();
  }
  return absl::InvalidArgumentError(absl::StrCat(
      "MaskedBlendCalculator: the ", what, " is ", buffer.width(), "x",
      buffer.height(), " but the frame is ", width, "x", height, "."));
}

}  // namespace

absl::Status MaskedBlendCalculator::GetContract(CalculatorContract* cc) {
  const bool background_stream = cc->Inputs().HasTag(kBackgroundGpuTag);
  const bool background_picture = cc->InputSidePackets().HasTag(kBackgroundTag);
  // Equal flags mean two backgrounds or none. The counts depend on the choice: three streams and
  // no side packet, or two streams and one side packet, so stray ports are refused too.
  if (!cc->Inputs().HasTag(kImageGpuTag) || !cc->Inputs().HasTag(kMaskGpuTag) ||
      background_stream == background_picture ||
      cc->Inputs().NumEntries() != (background_stream ? 3 : 2) ||
      cc->InputSidePackets().NumEntries() != (background_picture ? 1 : 0)) {
    return absl::InvalidArgumentError(
        "MaskedBlendCalculator needs the input streams IMAGE_GPU and "
        "MASK_GPU and exactly one background: the input stream "
        "BACKGROUND_GPU or the input side packet BACKGROUND.");
  }
  if (!cc->Outputs().HasTag(kImageGpuTag) || cc->Outputs().NumEntries() != 1) {
    return absl::InvalidArgumentError(
        "MaskedBlendCalculator needs exactly one output stream, IMAGE_GPU.");
  }
  const auto& options = cc->Options<MaskedBlendCalculatorOptions>();
  if (options.mask_channel() != MaskedBlendCalculatorOptions::RED &&
      options.mask_channel() != MaskedBlendCalculatorOptions::ALPHA) {
    return absl::InvalidArgumentError(
        "MaskedBlendCalculator: mask_channel must be RED or ALPHA.");
  }
  cc->Inputs().Tag(kImageGpuTag).Set<GpuBuffer>();
  cc->Inputs().Tag(kMaskGpuTag).Set<GpuBuffer>();
  if (background_stream) {
    cc->Inputs().Tag(kBackgroundGpuTag).Set<GpuBuffer>();
  } else {
    cc->InputSidePackets().Tag(kBackgroundTag).Set<ImageFrame>();
  }
  cc->Outputs().Tag(kImageGpuTag).Set<GpuBuffer>();
  cc->UseService(kGpuService);
  return absl::OkStatus();
}

absl::Status MaskedBlendCalculator::Open(CalculatorContext* cc) {
  gpu_ = cc->Service(kGpuService);
  if (gpu_ == nullptr) {
    return absl::FailedPreconditionError(
        "MaskedBlendCalculator: no GPU context for its GPU ports.");
  }
  const auto& options = cc->Options<MaskedBlendCalculatorOptions>();
  blend_.invert_mask = options.invert_mask();
  mask_channel_ = options.mask_channel() == MaskedBlendCalculatorOptions::ALPHA
                      ? MaskChannel::kAlpha
                      : MaskChannel::kRed;
  if (cc->InputSidePackets().HasTag(kBackgroundTag)) {
    // Shares ownership of the picture, because CoveringPicture reads its pixels again whenever a
    // frame of another size arrives.
    VELMORA_ASSIGN_OR_RETURN(
        std::shared_ptr<const ImageFrame> picture,
        cc->InputSidePackets().Tag(kBackgroundTag).Share<ImageFrame>());
    picture_ = std::move(picture);
    if (picture_ == nullptr || picture_->PixelData() == nullptr) {
      return absl::InvalidArgumentError(
          "MaskedBlendCalculator: the background picture is empty.");
    }
    // Checking here lets CoveringPicture step through the picture at 4 bytes per pixel without
    // testing the format for every frame.
    VELMORA_RETURN_IF_ERROR(
        CheckBgra("background picture", picture_->format()));
  }
  return absl::OkStatus();
}

// Returns the picture cropped to the frame's aspect ratio and scaled to exactly width x height, so
// that it fills the frame without distortion or bars. One size is cached; a frame of another size
// replaces it, and frames that alternate between two sizes rescale the picture each time.
absl::StatusOr<GpuBuffer> MaskedBlendCalculator::CoveringPicture(int width,
                                                                 int height) {
  if (covering_ && covering_.width() == width && covering_.height() == height) {
    return covering_;
  }
  // The largest centred part of the picture with the frame's aspect ratio.
  const ConstBgraView whole = ViewOf(*picture_);
  // 64-bit, because the products below can exceed an int: 50000 * 50000 is 2.5 billion.
  const std::int64_t pw = whole.width;
  const std::int64_t ph = whole.height;
  ConstBgraView part = whole;
  // Compares pw / ph with width / height by cross-multiplying, which avoids rounding. A picture
  // relatively wider than the frame loses columns, otherwise it loses rows. For a 1920x1080
  // picture and a 720x1280 frame, 2457600 > 777600, so the width becomes 1080 * 720 / 1280 = 607.
  if (pw * height > ph * width) {
    part.width =
        static_cast<int>(std::max<std::int64_t>(1, ph * width / height));
    // Skips half of the surplus columns, 4 bytes each; (1920 - 607) / 2 = 656 columns is 2624
    // bytes. The row stride remains that of the whole picture, so later rows start at the same
    // column.
    part.data += 4 * ((pw - part.width) / 2);
  } else {
    // For a 4000x3000 picture and a 1280x720 frame, 2880000 is not above 3840000, so the height
    // becomes 4000 * 720 / 1280 = 2250 and the part starts (3000 - 2250) / 2 = 375 rows down.
    part.height =
        static_cast<int>(std::max<std::int64_t>(1, pw * height / width));
    part.data += ((ph - part.height) / 2) * whole.bytes_per_row;
  }
  VELMORA_ASSIGN_OR_RETURN(
      GpuBuffer scaled,
      gpu_->CreateBuffer(width, height, ImageFormat::kBGRA32));
  {
    const GpuBufferWriteView write = scaled.GetWriteView();
    VELMORA_RETURN_IF_ERROR(ScaleBgraBilinear(*gpu_, part, ViewOf(write)));
  }
  // Cached only after scaling has succeeded, so a failure leaves the previous entry and not a
  // half-written buffer.
  covering_ = scaled;
  return covering_;
}

absl::Status MaskedBlendCalculator::Process(CalculatorContext* cc) {
  const InputStreamShard& image = cc->Inputs().Tag(kImageGpuTag);
  if (image.IsEmpty()) return absl::OkStatus();
  const InputStreamShard& mask = cc->Inputs().Tag(kMaskGpuTag);
  const bool background_stream = cc->Inputs().HasTag(kBackgroundGpuTag);
  // Without a mask or a streamed background there is nothing to blend with, so the frame's own
  // packet goes out unchanged and the output keeps pace with the input. The frame's format is not
  // checked on this path.
  if (mask.IsEmpty() ||
      (background_stream && cc->Inputs().Tag(kBackgroundGpuTag).IsEmpty())) {
    cc->Outputs().Tag(kImageGpuTag).AddPacket(image.Value());
    return absl::OkStatus();
  }

  const GpuBuffer& frame = image.Get<GpuBuffer>();
  const GpuBuffer& mask_buffer = mask.Get<GpuBuffer>();
  if (!frame || !mask_buffer) {
    return absl::InvalidArgumentError(
        "MaskedBlendCalculator: the frame or the mask is empty.");
  }
  VELMORA_RETURN_IF_ERROR(CheckBgra("frame", frame.format()));
  // The size is checked here, but the mask's format is left to MaskViewOf, which accepts more than
  // BGRA.
  VELMORA_RETURN_IF_ERROR(
      CheckSize("mask", mask_buffer, frame.width(), frame.height()));

  GpuBuffer background;
  if (background_stream) {
    background = cc->Inputs().Tag(kBackgroundGpuTag).Get<GpuBuffer>();
    if (!background) {
      return absl::InvalidArgumentError(
          "MaskedBlendCalculator: the background is empty.");
    }
    VELMORA_RETURN_IF_ERROR(CheckBgra("background", background.format()));
    VELMORA_RETURN_IF_ERROR(
        CheckSize("background", background, frame.width(), frame.height()));
  } else {
    // Already at the frame's size and in BGRA, so the checks made on a streamed background are not
    // needed.
    VELMORA_ASSIGN_OR_RETURN(GpuBuffer covering,
                             CoveringPicture(frame.width(), frame.height()));
    background = std::move(covering);
  }

  VELMORA_ASSIGN_OR_RETURN(
      GpuBuffer output,
      gpu_->CreateBuffer(frame.width(), frame.height(), ImageFormat::kBGRA32));
  {
    // The views live in this block alone: they must last through the kernel call, which works on
    // pointers taken from them, and be gone before output is moved into the packet.
    const GpuBufferReadView frame_read = frame.GetReadView();
    const GpuBufferReadView mask_read = mask_buffer.GetReadView();
    const GpuBufferReadView background_read = background.GetReadView();
    const GpuBufferWriteView write = output.GetWriteView();
    VELMORA_ASSIGN_OR_RETURN(
        ConstMaskView mask_view,
        MaskViewOf(mask_read, mask_buffer.format(), mask_channel_));
    VELMORA_RETURN_IF_ERROR(BlendBgraByMask(*gpu_, ViewOf(frame_read),
                                            ViewOf(background_read), mask_view,
                                            blend_, ViewOf(write)));
  }
  cc->Outputs()
      .Tag(kImageGpuTag)
      .AddPacket(
          MakePacket<GpuBuffer>(std::move(output)).At(cc->InputTimestamp()));
  return absl::OkStatus();
}

REGISTER_CALCULATOR(MaskedBlendCalculator);

}  // namespace kit
