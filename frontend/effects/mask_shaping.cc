/*
 * Reshapes a mask in up to three stages: a ramp on each value, a square minimum or maximum that
 * shifts the edge, and a box average that softens it. The fast form writes the ramp into out,
 * reads it back into padded rows, then takes the extremes and the average, each across and then
 * down, before writing out again. A RunRows call returns only when its bands are done, so a pass
 * can rely on the whole result of the one before. Ramp and SoftenRadius serve both forms, and with
 * feather 0 both stop after the ramp.
 */
#include "frontend/effects/mask_shaping.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "frontend/effects/effect_checks.h"
#include "frontend/effects/effect_rows.h"
#include "platform/status_macros.h"

namespace velmora::effects {
namespace {

constexpr char kStage[] = "MaskShaping";

// Runs before either form writes a pixel, so a refused call leaves out as it was. The mask's own
// size is passed as the reference size, so the size check in effect compares out with the mask.
absl::Status CheckArguments(const ConstPlane& mask,
                            const ShapingOptions& options, const Plane& out) {
  VELMORA_RETURN_IF_ERROR(CheckPlane("MaskShaping mask", mask));
  VELMORA_RETURN_IF_ERROR(CheckPlane("MaskShaping output", AsConst(out)));
  VELMORA_RETURN_IF_ERROR(
      CheckSameSize(kStage, mask.width, mask.height, mask, AsConst(out)));
  VELMORA_RETURN_IF_ERROR(
      CheckRange(kStage, "threshold", options.threshold, 0.0, 1.0));
  VELMORA_RETURN_IF_ERROR(
      CheckRange(kStage, "softness", options.softness, 0.0, 1.0));
  return CheckRange(kStage, "feather", options.feather, -kMaxFeather,
                    kMaxFeather);
}

// The sign test comes before the division because integer division rounds towards zero, not down.
// With t = 128 and w = 51, m = 128 gives 13056 / 102 = 128, m = 100 gives a negative numerator and
// so 0, and m = 160 gives 288, capped at 255.
int Ramp(int m, int t, int w) {
  // A hard cut needs its own case, since w is part of the divisor below.
  if (w == 0) return m >= t ? 255 : 0;
  const int numerator = (2 * m - 2 * t + w) * 255 + w;
  if (numerator <= 0) return 0;
  return std::min(255, numerator / (2 * w));
}

// The ramp depends on the byte value alone, so 256 entries cover every pixel. lround takes halves
// away from zero: threshold 0.5 becomes 128, not 127.
std::array<std::uint8_t, 256> RampTable(const ShapingOptions& options) {
  const int t = static_cast<int>(std::lround(255 * options.threshold));
  const int w = static_cast<int>(std::lround(255 * options.softness));
  std::array<std::uint8_t, 256> table;
  for (int m = 0; m < 256; ++m) {
    table[m] = static_cast<std::uint8_t>(Ramp(m, t, w));
  }
  return table;
}

// Half the feather's size, rounded up and without its sign: 1 and 2 give 1, 3 gives 2, 100 gives
// 50.
int SoftenRadius(int feather) { return (std::abs(feather) + 1) / 2; }

// Min or max of `in` over windows of n = 2r + 1 elements centred on each
// of `count` outputs, where in[i] for i in [0, count + 2r) is the padded
// sequence (window of output x: in[x .. x + n)). Doubling: windows of
// length k, then 2k, up to the largest power of two K <= n, and the output
// as the op of two windows of length K that cover n.
void SlidingExtreme(const rows::RowKernels& kernels, bool minimum,
                    std::vector<std::uint8_t>* in,
                    std::vector<std::uint8_t>* scratch, int count, int r,
                    std::uint8_t* out) {
  const auto op = minimum ? kernels.min_of : kernels.max_of;
  const int n = 2 * r + 1;
  // The count of valid elements. Each doubling uses up k of them, which leaves count + n - k, just
  // what the last op reads. For r = 2 and count = 10 it goes 14, 13, 11 while k ends at 4.
  int length = static_cast<int>(in->size());
  int k = 1;
  while (2 * k <= n) {
    length -= k;
    op(in->data(), in->data() + k, scratch->data(), length);
    // The longer windows become the next input. The caller's vectors trade contents here, so
    // scratch must be as large as in, and neither keeps its old data.
    std::swap(*in, *scratch);
    k *= 2;
  }
  // The two windows may overlap, which a minimum or maximum does not notice. For n = 5 and k = 4
  // they are x..x+3 and x+1..x+4.
  op(in->data(), in->data() + (n - k), out, count);
}

}  // namespace

// Compares the rounded values the ramp really uses. With T = 128 and W = 255 the numerator is (2m
// - 1) 255 + 255 = 510 m, and dividing by 510 gives back m.
bool ShapingIsIdentity(const ShapingOptions& options) {
  return options.feather == 0 && std::lround(255 * options.threshold) == 128 &&
         std::lround(255 * options.softness) == 255;
}

// Box averages of up to this many taps add shifted rows instead of
// keeping a running sum.
constexpr int kTapsAsRows = 15;

absl::Status ShapeMask(const ConstPlane& mask, const ShapingOptions& options,
                       const Plane& out, kit::KernelPath path,
                       const RowBands* bands) {
  VELMORA_RETURN_IF_ERROR(CheckArguments(mask, options, out));
  const rows::RowKernels& kernels = rows::RowsFor(path);
  const int width = mask.width;
  const int height = mask.height;
  const std::array<std::uint8_t, 256> table = RampTable(options);
  // Each output byte depends only on the input byte at the same place, so this works in place. The
  // later passes read out, not mask.
  RunRows(bands, width, height, [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      kernels.lookup(mask.row(y), table.data(), out.row(y), width);
    }
  });
  if (options.feather == 0) return absl::OkStatus();

  const bool minimum = options.feather < 0;
  const auto op = minimum ? kernels.min_of : kernels.max_of;
  const int r = std::abs(options.feather);
  const int n = 2 * r + 1;
  // The value that can never win the comparison, so padding has the same effect as clipping the
  // window to the plane.
  const std::uint8_t neutral = minimum ? 255 : 0;
  // Kept per calling thread between calls (fresh allocations of this size
  // cost more in page faults than the work); the bands reach them through
  // these references.
  static thread_local std::vector<std::uint8_t> own_rows, own_scratch,
      own_blurred;
  // A thread_local named inside a band's function would mean the copy of the thread running that
  // band, not the caller's.
  std::vector<std::uint8_t>& rows_in = own_rows;
  std::vector<std::uint8_t>& rows_scratch = own_scratch;
  std::vector<std::uint8_t>& blurred = own_blurred;
  const int padded_rows = height + 2 * r;
  const std::size_t stride = width;
  // Refilled on each call, as old data may remain; the r rows above and below the picture must be
  // neutral.
  rows_in.assign(static_cast<std::size_t>(padded_rows) * stride, neutral);
  rows_scratch.assign(rows_in.size(), neutral);
  blurred.resize(static_cast<std::size_t>(height) * stride);

  // Across each row, into row y + r of the padded rows.
  RunRows(bands, width, height, [&](int begin, int end) {
    static thread_local std::vector<std::uint8_t> padded, scratch;
    for (int y = begin; y < end; ++y) {
      // Refilled for each row, because SlidingExtreme overwrites and swaps both vectors.
      padded.assign(width + 2 * r, neutral);
      scratch.assign(width + 2 * r, neutral);
      std::memcpy(padded.data() + r, out.row(y), width);
      SlidingExtreme(kernels, minimum, &padded, &scratch, width, r,
                     rows_in.data() + (y + r) * stride);
    }
  });
  // Down the columns: the same doubling with whole rows as elements.
  int length = padded_rows;
  int k = 1;
  while (2 * k <= n) {
    length -= k;
    // Bands read rows_in and write only their own rows of rows_scratch, so the swap has to wait
    // for RunRows to return. The pass covers length rows, not height, since the next step also
    // reads the rows further down.
    RunRows(bands, width, length, [&](int begin, int end) {
      for (int y = begin; y < end; ++y) {
        op(rows_in.data() + y * stride, rows_in.data() + (y + k) * stride,
           rows_scratch.data() + y * stride, width);
      }
    });
    std::swap(rows_in, rows_scratch);
    k *= 2;
  }
  // The extremes into `rows_scratch`'s first rows.
  RunRows(bands, width, height, [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      op(rows_in.data() + y * stride, rows_in.data() + (y + n - k) * stride,
         rows_scratch.data() + y * stride, width);
    }
  });
  const std::uint8_t* moved = rows_scratch.data();

  // Box average: running sums across each row, then column sums down, each
  // band starting its sums afresh.
  const int radius = SoftenRadius(options.feather);
  // The largest feather, 100, gives 101 taps, within the 255 that divide allows.
  const int taps = 2 * radius + 1;
  RunRows(bands, width, height, [&](int begin, int end) {
    static thread_local std::vector<std::uint32_t> sums;
    static thread_local std::vector<std::uint8_t> padded;
    sums.resize(width);
    for (int y = begin; y < end; ++y) {
      const std::uint8_t* in = moved + y * stride;
      // Feather 14 gives 15 taps and comes this way; feather 15 gives 17 and takes the running
      // sum.
      if (taps <= kTapsAsRows) {
        // A few taps: whole shifted rows added up, which vectorises, where
        // a running sum waits on every pixel.
        padded.resize(width + 2 * radius);
        std::memset(padded.data(), in[0], radius);
        std::memcpy(padded.data() + radius, in, width);
        std::memset(padded.data() + radius + width, in[width - 1], radius);
        std::fill(sums.begin(), sums.end(), 0);
        // Shift t adds in[x + t - radius] to sums[x]; the padding supplies the repeated edge
        // pixels.
        for (int t = 0; t < taps; ++t) {
          kernels.slide(padded.data() + t, nullptr, sums.data(), width);
        }
        kernels.divide(sums.data(), taps, blurred.data() + y * stride, width);
        continue;
      }
      std::uint32_t sum = 0;
      // The window of pixel 0, where the taps left of the row all read in[0].
      for (int t = -radius; t <= radius; ++t) {
        sum += in[std::clamp(t, 0, width - 1)];
      }
      for (int x = 0; x < width; ++x) {
        sums[x] = sum;
        sum += in[std::min(x + radius + 1, width - 1)];
        sum -= in[std::max(x - radius, 0)];
      }
      kernels.divide(sums.data(), taps, blurred.data() + y * stride, width);
    }
  });
  RunRows(bands, width, height, [&](int begin, int end) {
    static thread_local std::vector<std::uint32_t> sums;
    sums.assign(width, 0);
    // The full window of the band's first row, so no band needs another's sums. With radius 1 and
    // begin = 4 it holds rows 3, 4 and 5; after row 4 is written, row 6 enters and row 3 leaves.
    for (int t = begin - radius; t <= begin + radius; ++t) {
      kernels.slide(blurred.data() + std::clamp(t, 0, height - 1) * stride,
                    nullptr, sums.data(), width);
    }
    for (int y = begin; y < end; ++y) {
      kernels.divide(sums.data(), taps, out.row(y), width);
      kernels.slide(
          blurred.data() + std::min(y + radius + 1, height - 1) * stride,
          blurred.data() + std::max(y - radius, 0) * stride, sums.data(),
          width);
    }
  });
  return absl::OkStatus();
}

// Each stage fills a plane of its own, and out is written only after the last read of mask, so the
// two may be the same memory.
absl::Status ShapeMaskReference(const ConstPlane& mask,
                                const ShapingOptions& options,
                                const Plane& out) {
  VELMORA_RETURN_IF_ERROR(CheckArguments(mask, options, out));
  const int width = mask.width;
  const int height = mask.height;
  const int t = static_cast<int>(std::lround(255 * options.threshold));
  const int w = static_cast<int>(std::lround(255 * options.softness));
  OwnedPlane ramp(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      ramp.view().at(x, y) =
          static_cast<std::uint8_t>(Ramp(mask.at(x, y), t, w));
    }
  }
  if (options.feather == 0) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) out.at(x, y) = ramp.view().at(x, y);
    }
    return absl::OkStatus();
  }
  const int r = std::abs(options.feather);
  OwnedPlane moved(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int value = options.feather < 0 ? 255 : 0;
      for (int v = std::max(0, y - r); v <= std::min(height - 1, y + r); ++v) {
        for (int u = std::max(0, x - r); u <= std::min(width - 1, x + r); ++u) {
          value = options.feather < 0
                      ? std::min<int>(value, ramp.view().at(u, v))
                      : std::max<int>(value, ramp.view().at(u, v));
        }
      }
      moved.view().at(x, y) = static_cast<std::uint8_t>(value);
    }
  }
  const int radius = SoftenRadius(options.feather);
  const int n = 2 * radius + 1;
  OwnedPlane across(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int sum = 0;
      for (int k = -radius; k <= radius; ++k) {
        sum += moved.view().at(std::clamp(x + k, 0, width - 1), y);
      }
      // Rounding to a byte between the two directions is part of the result; carrying the exact
      // sum into the vertical pass would give other bytes than ShapeMask. For n = 3, a sum of 4
      // gives 11 / 6 = 1 and a sum of 5 gives 13 / 6 = 2.
      across.view().at(x, y) =
          static_cast<std::uint8_t>((2 * sum + n) / (2 * n));
    }
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int sum = 0;
      for (int k = -radius; k <= radius; ++k) {
        sum += across.view().at(x, std::clamp(y + k, 0, height - 1));
      }
      out.at(x, y) = static_cast<std::uint8_t>((2 * sum + n) / (2 * n));
    }
  }
  return absl::OkStatus();
}

}  // namespace velmora::effects
