/*
 * Blends one colour into a frame, weighted per pixel by a mask and, if asked, by the pixel's
 * luminance. Each public function runs CheckArguments before it writes anything. The RecolorBgra
 * overloads then reduce the mask to a layout code and the options to RecolorConstants, and
 * RecolorRows feeds both to the row function of the chosen path, over the whole image or over one
 * row band. RecolorBgraReference works straight from the views and options, so it shares only the
 * argument checks with the fast path.
 */
#include "kit/gpu/kernels/recolor.h"

#include "absl/strings/str_cat.h"
#include "kit/gpu/kernels/recolor_row.h"
#include "kit/gpu/kernels/view_checks.h"
#include "platform/status_macros.h"

namespace kit {
namespace {

using kernels_internal::ByteRange;
using kernels_internal::CheckView;
using kernels_internal::Overlap;
using kernels_internal::RangeOf;
using kernels_internal::RecolorConstants;
using kernels_internal::RecolorMaskLayout;

// Also the test for a usable mask: CheckArguments calls it for the status alone, and the entry
// points call it again for the value.
absl::StatusOr<RecolorMaskLayout> LayoutOf(const ConstMaskView& mask) {
  RecolorMaskLayout layout;
  if (kernels_internal::MaskLayoutOf(mask.bytes_per_pixel, mask.channel,
                                     &layout)) {
    return layout;
  }
  return absl::InvalidArgumentError(
      absl::StrCat("Recolor: unsupported mask layout: channel ", mask.channel,
                   " of ", mask.bytes_per_pixel, "-byte pixels"));
}

// The layout check at the end is what lets callers dereference LayoutOf(mask) after an OK status.
absl::Status CheckArguments(const ConstBgraView& frame,
                            const ConstMaskView& mask, const BgraView& out) {
  VELMORA_RETURN_IF_ERROR(CheckView("Recolor frame", frame));
  VELMORA_RETURN_IF_ERROR(CheckView("Recolor mask", mask));
  VELMORA_RETURN_IF_ERROR(CheckView("Recolor output", out));
  if (mask.width != frame.width || mask.height != frame.height ||
      out.width != frame.width || out.height != frame.height) {
    return absl::InvalidArgumentError(
        absl::StrCat("Recolor: frame ", frame.width, "x", frame.height,
                     ", mask ", mask.width, "x", mask.height, " and output ",
                     out.width, "x", out.height, " differ in size"));
  }
  const ByteRange frame_bytes =
      RangeOf(frame.data, frame.width, frame.height, frame.bytes_per_row, 4);
  const ByteRange mask_bytes =
      RangeOf(mask.data, mask.width, mask.height, mask.bytes_per_row,
              mask.bytes_per_pixel);
  const ByteRange out_bytes =
      RangeOf(out.data, out.width, out.height, out.bytes_per_row, 4);
  // Equal start and equal stride make every output pixel coincide with its own source pixel; any
  // other overlap could overwrite frame pixels that are still to be read. The mask gets no such
  // exception.
  const bool in_place =
      out.data == frame.data && out.bytes_per_row == frame.bytes_per_row;
  if ((!in_place && Overlap(out_bytes, frame_bytes)) ||
      Overlap(out_bytes, mask_bytes)) {
    return absl::InvalidArgumentError(
        "Recolor: the output overlaps the mask or part of the frame");
  }
  return LayoutOf(mask).status();
}

// The initialiser is positional, so its order must follow the fields of RecolorConstants. Swapping
// red and blue here would still compile.
RecolorConstants ConstantsOf(const RecolorOptions& options) {
  return {options.red, options.green, options.blue, options.invert_mask,
          options.adjust_with_luminance};
}

// Runs the rows of already checked views.
void RecolorRows(const ConstBgraView& frame, const ConstMaskView& mask,
                 RecolorMaskLayout layout, const RecolorConstants& k,
                 const BgraView& out, KernelPath path) {
  // Resolved once for all rows, so the switch sees a concrete path and `default` stands for the
  // scalar one.
  const KernelPath resolved = ResolveKernelPath(path);
  for (int y = 0; y < frame.height; ++y) {
    const std::uint8_t* mask_row = mask.data + y * mask.bytes_per_row;
    switch (resolved) {
      case KernelPath::kAvx512:
        kernels_internal::RecolorRowAvx512(frame.row(y), mask_row, layout,
                                           out.row(y), frame.width, k);
        break;
      case KernelPath::kAvx2:
        kernels_internal::RecolorRowAvx2(frame.row(y), mask_row, layout,
                                         out.row(y), frame.width, k);
        break;
      default:
        // The extra 0 is the first pixel: the scalar function takes a start column because the
        // AVX2 row function also uses it to finish the pixels left after its last full step of
        // eight.
        kernels_internal::RecolorRowScalar(frame.row(y), mask_row, layout,
                                           out.row(y), 0, frame.width, k);
        break;
    }
  }
}

}  // namespace

absl::Status RecolorBgra(const ConstBgraView& frame, const ConstMaskView& mask,
                         const RecolorOptions& options, const BgraView& out,
                         KernelPath path) {
  // Must precede RecolorRows, which runs the requested path without asking whether the CPU
  // supports it.
  if (!KernelPathAvailable(path)) {
    return absl::FailedPreconditionError(
        "Recolor: the CPU cannot run the requested kernel path");
  }
  VELMORA_RETURN_IF_ERROR(CheckArguments(frame, mask, out));
  RecolorRows(frame, mask, *LayoutOf(mask), ConstantsOf(options), out, path);
  return absl::OkStatus();
}

absl::Status RecolorBgra(GpuContext& context, const ConstBgraView& frame,
                         const ConstMaskView& mask,
                         const RecolorOptions& options, const BgraView& out) {
  VELMORA_RETURN_IF_ERROR(CheckArguments(frame, mask, out));
  const RecolorMaskLayout layout = *LayoutOf(mask);
  const RecolorConstants k = ConstantsOf(options);
  // Layout and constants are worked out once and only read by the bands. Each band writes its own
  // output rows, and an in-place band reads frame pixels from those same rows only.
  context.RunInRowBands(frame.width, frame.height, [&](int begin, int end) {
    RecolorRows(frame.Rows(begin, end), mask.Rows(begin, end), layout, k,
                out.Rows(begin, end), KernelPath::kAuto);
  });
  return absl::OkStatus();
}

absl::Status RecolorBgraReference(const ConstBgraView& frame,
                                  const ConstMaskView& mask,
                                  const RecolorOptions& options,
                                  const BgraView& out) {
  VELMORA_RETURN_IF_ERROR(CheckArguments(frame, mask, out));
  // In the frame's byte order B, G, R, so that colour[c] matches f[c].
  const int colour[3] = {options.blue, options.green, options.red};
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      const std::uint8_t* f = frame.row(y) + 4 * x;
      std::uint8_t* o = out.row(y) + 4 * x;
      int m = mask.at(x, y);
      if (options.invert_mask) m = 255 - m;
      int w = m;
      if (options.adjust_with_luminance) {
        // The weights add up to 256, so white gives (65280 + 128) / 256 = 255 and l stays within a
        // byte. This must be computed before the channel loop, which in place overwrites f.
        const int l = (77 * f[2] + 150 * f[1] + 29 * f[0] + 128) / 256;
        w = (m * l + 127) / 255;
      }
      for (int c = 0; c < 3; ++c) {
        // Example: B, G, R = 200, 50, 100 gives l = 21128 / 256 = 82; with m = 128, w = 10623 /
        // 255 = 41. A red option of 255 then turns the red byte into (100 * 214 + 255 * 41 + 127)
        // / 255 = 125.
        o[c] = static_cast<std::uint8_t>(
            (f[c] * (255 - w) + colour[c] * w + 127) / 255);
      }
      o[3] = f[3];
    }
  }
  return absl::OkStatus();
}

}  // namespace kit
