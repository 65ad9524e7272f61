/*
 * Mixes a frame and a background into an output with a mask value as the frame's share. Each
 * public function first passes its views through CheckArguments, and no pixel is written before
 * that succeeds. Both BlendBgraByMask overloads then hand rows to BlendRows, which picks the AVX2
 * or the scalar row function; one overload passes the whole image, the other a row band at a time.
 * BlendBgraByMaskReference does the sums itself, without row functions or a layout code, so its
 * results can be held against theirs.
 */
#include "kit/gpu/kernels/mask_blend.h"

#include "absl/strings/str_cat.h"
#include "kit/gpu/kernels/mask_blend_row.h"
#include "kit/gpu/kernels/view_checks.h"
#include "platform/status_macros.h"

namespace kit {
namespace {

using kernels_internal::ByteRange;
using kernels_internal::CheckView;
using kernels_internal::Overlap;
using kernels_internal::RangeOf;
using kernels_internal::RecolorMaskLayout;

// `layout` has no value until MaskLayoutOf accepts the pair of pixel size and channel, so it is
// read only in that branch.
absl::StatusOr<RecolorMaskLayout> LayoutOf(const ConstMaskView& mask) {
  RecolorMaskLayout layout;
  if (kernels_internal::MaskLayoutOf(mask.bytes_per_pixel, mask.channel,
                                     &layout)) {
    return layout;
  }
  return absl::InvalidArgumentError(
      absl::StrCat("MaskBlend: unsupported mask layout: channel ", mask.channel,
                   " of ", mask.bytes_per_pixel, "-byte pixels"));
}

ByteRange RangeOfBgra(const std::uint8_t* data, int width, int height,
                      std::ptrdiff_t bytes_per_row) {
  return RangeOf(data, width, height, bytes_per_row, 4);
}

// Checks each view alone, then the sizes, then the memory ranges, and last the mask layout.
// Callers rely on that last step: after an OK status they dereference LayoutOf(mask) without
// testing it again.
absl::Status CheckArguments(const ConstBgraView& frame,
                            const ConstBgraView& background,
                            const ConstMaskView& mask, const BgraView& out) {
  VELMORA_RETURN_IF_ERROR(CheckView("MaskBlend frame", frame));
  VELMORA_RETURN_IF_ERROR(CheckView("MaskBlend background", background));
  VELMORA_RETURN_IF_ERROR(CheckView("MaskBlend mask", mask));
  VELMORA_RETURN_IF_ERROR(CheckView("MaskBlend output", out));
  const auto same_size = [&](int width, int height) {
    return width == frame.width && height == frame.height;
  };
  if (!same_size(background.width, background.height) ||
      !same_size(mask.width, mask.height) ||
      !same_size(out.width, out.height)) {
    return absl::InvalidArgumentError(
        absl::StrCat("MaskBlend: frame ", frame.width, "x", frame.height,
                     ", background ", background.width, "x", background.height,
                     ", mask ", mask.width, "x", mask.height, " and output ",
                     out.width, "x", out.height, " differ in size"));
  }
  const ByteRange out_bytes =
      RangeOfBgra(out.data, out.width, out.height, out.bytes_per_row);
  // An input may share the output's memory only with the same start and the same stride, because
  // each output pixel then lands on the very pixel it is computed from. With an input stride of
  // 400 and an output stride of 416, output row 1 would begin on pixel 4 of input row 1 and
  // overwrite it before it is read.
  const auto clashes = [&](const ConstBgraView& input) {
    const bool in_place =
        out.data == input.data && out.bytes_per_row == input.bytes_per_row;
    return !in_place &&
           Overlap(out_bytes, RangeOfBgra(input.data, input.width, input.height,
                                          input.bytes_per_row));
  };
  // The range spans whole mask pixels, not just the channel byte, and has no in-place exception. A
  // mask taken from the frame's own alpha channel therefore rules out writing over that frame.
  const ByteRange mask_bytes =
      RangeOf(mask.data, mask.width, mask.height, mask.bytes_per_row,
              mask.bytes_per_pixel);
  if (clashes(frame) || clashes(background) || Overlap(out_bytes, mask_bytes)) {
    return absl::InvalidArgumentError(
        "MaskBlend: the output overlaps the mask or part of the frame or the "
        "background");
  }
  return LayoutOf(mask).status();
}

// Expects views that passed CheckArguments; they may be one band of the image, so y counts from
// the band's first row.
void BlendRows(const ConstBgraView& frame, const ConstBgraView& background,
               const ConstMaskView& mask, RecolorMaskLayout layout, bool invert,
               const BgraView& out, KernelPath path) {
  const KernelPath resolved = ResolveKernelPath(path);
  // This kernel has no AVX-512 row function, so that path takes the AVX2 one.
  const bool avx2 =
      resolved == KernelPath::kAvx2 || resolved == KernelPath::kAvx512;
  for (int y = 0; y < frame.height; ++y) {
    // Points at pixel 0 of the row, not at its channel byte; `layout` tells the row function which
    // byte to take.
    const std::uint8_t* mask_row = mask.data + y * mask.bytes_per_row;
    if (avx2) {
      kernels_internal::BlendRowAvx2(frame.row(y), background.row(y), mask_row,
                                     layout, invert, out.row(y), frame.width);
    } else {
      kernels_internal::BlendRowScalar(frame.row(y), background.row(y),
                                       mask_row, layout, invert, out.row(y), 0,
                                       frame.width);
    }
  }
}

}  // namespace

absl::Status BlendBgraByMask(const ConstBgraView& frame,
                             const ConstBgraView& background,
                             const ConstMaskView& mask,
                             const MaskBlendOptions& options,
                             const BgraView& out, KernelPath path) {
  // Comes before any row runs, since executing instructions the CPU lacks would end the process
  // instead of giving a status.
  if (!KernelPathAvailable(path)) {
    return absl::FailedPreconditionError(
        "MaskBlend: the CPU cannot run the requested kernel path");
  }
  VELMORA_RETURN_IF_ERROR(CheckArguments(frame, background, mask, out));
  BlendRows(frame, background, mask, *LayoutOf(mask), options.invert_mask, out,
            path);
  return absl::OkStatus();
}

absl::Status BlendBgraByMask(GpuContext& context, const ConstBgraView& frame,
                             const ConstBgraView& background,
                             const ConstMaskView& mask,
                             const MaskBlendOptions& options,
                             const BgraView& out) {
  VELMORA_RETURN_IF_ERROR(CheckArguments(frame, background, mask, out));
  const RecolorMaskLayout layout = *LayoutOf(mask);
  // The band callback returns nothing, so every error has to be found before this call. Rows()
  // moves each view by the same `begin`, which keeps the four views aligned, and kAuto needs no
  // availability check.
  context.RunInRowBands(frame.width, frame.height, [&](int begin, int end) {
    BlendRows(frame.Rows(begin, end), background.Rows(begin, end),
              mask.Rows(begin, end), layout, options.invert_mask,
              out.Rows(begin, end), KernelPath::kAuto);
  });
  return absl::OkStatus();
}

absl::Status BlendBgraByMaskReference(const ConstBgraView& frame,
                                      const ConstBgraView& background,
                                      const ConstMaskView& mask,
                                      const MaskBlendOptions& options,
                                      const BgraView& out) {
  VELMORA_RETURN_IF_ERROR(CheckArguments(frame, background, mask, out));
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      int m = mask.at(x, y);
      if (options.invert_mask) m = 255 - m;
      const std::uint8_t* f = frame.row(y) + 4 * x;
      const std::uint8_t* b = background.row(y) + 4 * x;
      std::uint8_t* o = out.row(y) + 4 * x;
      for (int c = 0; c < 3; ++c) {
        // Adding 127 before the truncating division rounds to nearest. With m = 64, f = 200 and b
        // = 100 the sum is 12800 + 19100 = 31900, and 32027 / 255 gives 125.
        o[c] = static_cast<std::uint8_t>((f[c] * m + b[c] * (255 - m) + 127) /
                                         255);
      }
      // Alpha comes from the frame even when the output is the background in place, whose own
      // alpha is then replaced.
      o[3] = f[3];
    }
  }
  return absl::OkStatus();
}

}  // namespace kit
