/*
 * Blurs BGRA images with repeated box averages, each pass running horizontally into a scratch
 * image and then vertically from scratch into the output. Later passes read the output of the one
 * before, so the steps must finish in order although rows within a step can run in bands. Both
 * public kernels share the pass loop and differ in how they run bands. The reference works on
 * private copies with integer arithmetic and needs no scratch image.
 */
#include "kit/gpu/kernels/box_blur.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "absl/strings/str_cat.h"
#include "kit/gpu/kernels/box_blur_row.h"
#include "kit/gpu/kernels/view_checks.h"
#include "platform/status_macros.h"

namespace kit {
namespace {

using kernels_internal::ByteRange;
using kernels_internal::CheckView;
using kernels_internal::ClampIndex;
using kernels_internal::Overlap;
using kernels_internal::RangeOf;

ByteRange RangeOfView(const ConstBgraView& view) {
  return RangeOf(view.data, view.width, view.height, view.bytes_per_row, 4);
}

ConstBgraView ConstOf(const BgraView& view) { return AsConst(view); }

// The lower bound on passes matters because, for a non-zero radius, the output is written only
// inside the pass loop.
absl::Status CheckOptions(const BoxBlurOptions& options) {
  if (options.radius < 0 || options.radius > kMaxBoxBlurRadius) {
    return absl::InvalidArgumentError(
        absl::StrCat("BoxBlur: radius ", options.radius, " is outside 0..",
                     kMaxBoxBlurRadius));
  }
  if (options.passes < 1 || options.passes > kMaxBoxBlurPasses) {
    return absl::InvalidArgumentError(
        absl::StrCat("BoxBlur: passes ", options.passes, " is outside 1..",
                     kMaxBoxBlurPasses));
  }
  return absl::OkStatus();
}

// Holds the checks that the kernels and the reference have in common; the reference calls it
// directly because it takes no scratch image.
absl::Status CheckSourceAndOutput(const ConstBgraView& source,
                                  const BoxBlurOptions& options,
                                  const BgraView& out) {
  VELMORA_RETURN_IF_ERROR(CheckOptions(options));
  VELMORA_RETURN_IF_ERROR(CheckView("BoxBlur source", source));
  VELMORA_RETURN_IF_ERROR(CheckView("BoxBlur output", out));
  if (out.width != source.width || out.height != source.height) {
    return absl::InvalidArgumentError(absl::StrCat(
        "BoxBlur: source ", source.width, "x", source.height, " and output ",
        out.width, "x", out.height, " differ in size"));
  }
  // Full in-place use is allowed: the horizontal step reads the source and writes only scratch, so
  // the source has been consumed before the output is touched. The row strides must match too, or
  // a row of one view would lie across different rows of the other.
  const bool in_place =
      out.data == source.data && out.bytes_per_row == source.bytes_per_row;
  if (!in_place && Overlap(RangeOfView(ConstOf(out)), RangeOfView(source))) {
    return absl::InvalidArgumentError(
        "BoxBlur: the output overlaps part of the source");
  }
  return absl::OkStatus();
}

absl::Status CheckArguments(const ConstBgraView& source,
                            const BoxBlurOptions& options,
                            const BgraView& scratch, const BgraView& out) {
  VELMORA_RETURN_IF_ERROR(CheckSourceAndOutput(source, options, out));
  VELMORA_RETURN_IF_ERROR(CheckView("BoxBlur scratch", scratch));
  if (scratch.width != source.width || scratch.height != source.height) {
    return absl::InvalidArgumentError(absl::StrCat(
        "BoxBlur: scratch ", scratch.width, "x", scratch.height, " and source ",
        source.width, "x", source.height, " differ in size"));
  }
  // Scratch must be separate from both images. Sharing with the source would overwrite pixels not
  // yet averaged, and sharing with the output would change rows that the vertical step still needs
  // for its neighbours.
  const ByteRange scratch_bytes = RangeOfView(ConstOf(scratch));
  if (Overlap(scratch_bytes, RangeOfView(source)) ||
      Overlap(scratch_bytes, RangeOfView(ConstOf(out)))) {
    return absl::InvalidArgumentError(
        "BoxBlur: the scratch image overlaps the source or the output");
  }
  return absl::OkStatus();
}

void CopyRows(const ConstBgraView& source, const BgraView& out) {
  // Equal pointers mean equal strides here, since CheckSourceAndOutput turned down the other
  // combinations, so there is nothing to copy.
  if (out.data == source.data) return;
  for (int y = 0; y < source.height; ++y) {
    std::memcpy(out.row(y), source.row(y), 4 * std::size_t(source.width));
  }
}

// Each row depends only on itself, so bands can run in any order. The AVX2 form takes rows in
// pairs and finishes an odd band with a single row: a band 0..5 runs (0, 1), (2, 3) and then 4.
void HorizontalRows(const ConstBgraView& in, const BgraView& out, int begin,
                    int end, int radius, float inverse, bool avx2) {
  int y = begin;
  if (avx2) {
    for (; y + 2 <= end; y += 2) {
      kernels_internal::BoxBlurRowPairAvx2(in.row(y), in.row(y + 1), out.row(y),
                                           out.row(y + 1), in.width, radius,
                                           inverse);
    }
  }
  for (; y < end; ++y) {
    if (avx2) {
      kernels_internal::BoxBlurRowAvx2(in.row(y), out.row(y), in.width, radius,
                                       inverse);
    } else {
      kernels_internal::BoxBlurRowScalar(in.row(y), out.row(y), in.width,
                                         radius, inverse);
    }
  }
}

void VerticalRows(const ConstBgraView& in, const BgraView& out, int begin,
                  int end, int radius, float inverse, bool avx2) {
  // Working space of one 32-bit sum per channel and column, allocated per call so that concurrent
  // bands do not share it.
  std::vector<std::int32_t> sums(4 * std::size_t(in.width));
  if (avx2) {
    // The whole image is passed along with the band limits, because averages near a band edge
    // reach past it: with radius 3, rows 10 to 19 need input rows 7 to 22.
    kernels_internal::BoxBlurColumnsAvx2(
        in.data, in.bytes_per_row, out.data, out.bytes_per_row, in.width,
        in.height, begin, end, radius, inverse, sums.data());
  } else {
    kernels_internal::BoxBlurColumnsScalar(
        in.data, in.bytes_per_row, out.data, out.bytes_per_row, in.width,
        in.height, begin, end, radius, inverse, sums.data());
  }
}

// `run_bands(fn)` runs fn(begin, end) over row bands covering the image and
// returns when all have run.
template <typename RunBands>
void BlurPasses(const ConstBgraView& source, const BoxBlurOptions& options,
                const BgraView& scratch, const BgraView& out, bool avx2,
                RunBands&& run_bands) {
  // A radius of 0 averages each pixel with itself, so one copy replaces all passes. It runs on the
  // calling thread without bands and leaves scratch untouched.
  if (options.radius == 0) {
    CopyRows(source, out);
    return;
  }
  // Multiplying by the reciprocal of the window size replaces a division per channel; radius 2
  // gives 1 / 5.
  const float inverse = 1.0f / static_cast<float>(2 * options.radius + 1);
  // Refers to the source for the first pass and to the output afterwards. The lambdas capture it
  // by reference, so it may change only once both band runs of a pass have returned.
  ConstBgraView in = source;
  for (int pass = 0; pass < options.passes; ++pass) {
    run_bands([&](int begin, int end) {
      HorizontalRows(in, scratch, begin, end, options.radius, inverse, avx2);
    });
    // Starts only after the whole horizontal step is done, since a vertical band also reads
    // scratch rows that neighbouring bands wrote.
    run_bands([&](int begin, int end) {
      VerticalRows(ConstOf(scratch), out, begin, end, options.radius, inverse,
                   avx2);
    });
    in = ConstOf(out);
  }
}

// The AVX-512 path has no kernel of its own here and takes the AVX2 one.
bool UseAvx2(KernelPath path) {
  const KernelPath resolved = ResolveKernelPath(path);
  return resolved == KernelPath::kAvx2 || resolved == KernelPath::kAvx512;
}

}  // namespace

absl::Status BoxBlurBgra(const ConstBgraView& source,
                         const BoxBlurOptions& options, const BgraView& scratch,
                         const BgraView& out, KernelPath path) {
  // Only this overload lets the caller name a path, so only it has to refuse one the CPU lacks.
  if (!KernelPathAvailable(path)) {
    return absl::FailedPreconditionError(
        "BoxBlur: the CPU cannot run the requested kernel path");
  }
  VELMORA_RETURN_IF_ERROR(CheckArguments(source, options, scratch, out));
  BlurPasses(source, options, scratch, out, UseAvx2(path),
             [&](const auto& fn) { fn(0, source.height); });
  return absl::OkStatus();
}

absl::Status BoxBlurBgra(GpuContext& context, const ConstBgraView& source,
                         const BoxBlurOptions& options, const BgraView& scratch,
                         const BgraView& out) {
  VELMORA_RETURN_IF_ERROR(CheckArguments(source, options, scratch, out));
  // Scratch and output are shared by all bands; each band writes just its own rows of them.
  BlurPasses(source, options, scratch, out, UseAvx2(KernelPath::kAuto),
             [&](const std::function<void(int, int)>& fn) {
               context.RunInRowBands(source.width, source.height, fn);
             });
  return absl::OkStatus();
}

absl::Status BoxBlurBgraReference(const ConstBgraView& source,
                                  const BoxBlurOptions& options,
                                  const BgraView& out) {
  VELMORA_RETURN_IF_ERROR(CheckSourceAndOutput(source, options, out));
  const int width = source.width;
  const int height = source.height;
  const int r = options.radius;
  const int n = 2 * r + 1;
  // A tightly packed copy without row padding. Because the source is read completely before the
  // output is written, in-place calls work here as well.
  std::vector<std::uint8_t> image(4 * std::size_t(width) * height);
  for (int y = 0; y < height; ++y) {
    std::memcpy(&image[4 * std::size_t(width) * y], source.row(y),
                4 * std::size_t(width));
  }
  std::vector<std::uint8_t> horizontal(image.size());
  auto at = [width](std::vector<std::uint8_t> & v, int x, int y,
                    int c) -> auto& {
    return v[(std::size_t(y) * width + x) * 4 + c];
  };
  // The radius test skips the averaging, so a radius of 0 returns the copied pixels unchanged.
  for (int pass = 0; pass < options.passes && r > 0; ++pass) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        for (int c = 0; c < 4; ++c) {
          int sum = 0;
          for (int k = -r; k <= r; ++k) {
            // ClampIndex keeps the position inside the row, so the window holds n samples even at
            // the edges and the divisor stays constant.
            sum += at(image, ClampIndex(x + k, width), y, c);
          }
          // Rounds sum / n to nearest in integers. With n = 5, a sum of 12 gives 29 / 10 = 2 and a
          // sum of 13 gives 31 / 10 = 3. As n is odd, no exact half can occur.
          at(horizontal, x, y, c) =
              static_cast<std::uint8_t>((2 * sum + n) / (2 * n));
        }
      }
    }
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        for (int c = 0; c < 4; ++c) {
          int sum = 0;
          for (int k = -r; k <= r; ++k) {
            // Reads the horizontal averages after they were rounded to bytes. Rounding therefore
            // happens twice per pass, and merging the two steps into one square window could
            // change results.
            sum += at(horizontal, x, ClampIndex(y + k, height), c);
          }
          at(image, x, y, c) =
              static_cast<std::uint8_t>((2 * sum + n) / (2 * n));
        }
      }
    }
  }
  for (int y = 0; y < height; ++y) {
    // Copies just the pixel bytes of each row, leaving any padding in the output as it was.
    std::memcpy(out.row(y), &image[4 * std::size_t(width) * y],
                4 * std::size_t(width));
  }
  return absl::OkStatus();
}

}  // namespace kit
