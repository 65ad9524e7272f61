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

int Ramp(int m, int t, int w) {
  if (w == 0) return m >= t ? 255 : 0;
  const int numerator = (2 * m - 2 * t + w) * 255 + w;
  if (numerator <= 0) return 0;
  return std::min(255, numerator / (2 * w));
}

std::array<std::uint8_t, 256> RampTable(const ShapingOptions& options) {
  const int t = static_cast<int>(std::lround(255 * options.threshold));
  const int w = static_cast<int>(std::lround(255 * options.softness));
  std::array<std::uint8_t, 256> table;
  for (int m = 0; m < 256; ++m) {
    table[m] = static_cast<std::uint8_t>(Ramp(m, t, w));
  }
  return table;
}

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
  int length = static_cast<int>(in->size());
  int k = 1;
  while (2 * k <= n) {
    length -= k;
    op(in->data(), in->data() + k, scratch->data(), length);
    std::swap(*in, *scratch);
    k *= 2;
  }
  op(in->data(), in->data() + (n - k), out, count);
}

}  // namespace

bool ShapingIsIdentity(const ShapingOptions& options) {
  return options.feather == 0 && std::lround(255 * options.threshold) == 128 &&
         std::lround(255 * options.softness) == 255;
}

absl::Status ShapeMask(const ConstPlane& mask, const ShapingOptions& options,
                       const Plane& out, kit::KernelPath path) {
  VELMORA_RETURN_IF_ERROR(CheckArguments(mask, options, out));
  const rows::RowKernels& kernels = rows::RowsFor(path);
  const int width = mask.width;
  const int height = mask.height;
  const std::array<std::uint8_t, 256> table = RampTable(options);
  for (int y = 0; y < height; ++y) {
    kernels.lookup(mask.row(y), table.data(), out.row(y), width);
  }
  if (options.feather == 0) return absl::OkStatus();

  const bool minimum = options.feather < 0;
  const int r = std::abs(options.feather);
  const std::uint8_t neutral = minimum ? 255 : 0;
  // Across each row, into `across`.
  OwnedPlane across(width, height);
  std::vector<std::uint8_t> padded, scratch;
  for (int y = 0; y < height; ++y) {
    padded.assign(width + 2 * r, neutral);
    scratch.assign(width + 2 * r, neutral);
    std::memcpy(padded.data() + r, out.row(y), width);
    SlidingExtreme(kernels, minimum, &padded, &scratch, width, r,
                   across.view().row(y));
  }
  // Down the columns: the same doubling with whole rows as elements.
  const int padded_rows = height + 2 * r;
  std::vector<std::uint8_t> rows_in(
      static_cast<std::size_t>(padded_rows) * width, neutral);
  std::vector<std::uint8_t> rows_scratch(rows_in.size(), neutral);
  for (int y = 0; y < height; ++y) {
    std::memcpy(rows_in.data() + static_cast<std::size_t>(y + r) * width,
                across.view().row(y), width);
  }
  {
    const int n = 2 * r + 1;
    int length = padded_rows;
    int k = 1;
    const auto op = minimum ? kernels.min_of : kernels.max_of;
    while (2 * k <= n) {
      length -= k;
      for (int y = 0; y < length; ++y) {
        op(rows_in.data() + static_cast<std::size_t>(y) * width,
           rows_in.data() + static_cast<std::size_t>(y + k) * width,
           rows_scratch.data() + static_cast<std::size_t>(y) * width, width);
      }
      std::swap(rows_in, rows_scratch);
      k *= 2;
    }
    for (int y = 0; y < height; ++y) {
      op(rows_in.data() + static_cast<std::size_t>(y) * width,
         rows_in.data() + static_cast<std::size_t>(y + n - k) * width,
         across.view().row(y), width);
    }
  }

  // Box average: running sums across each row, then column sums down.
  const int radius = SoftenRadius(options.feather);
  const int n = 2 * radius + 1;
  OwnedPlane blurred(width, height);
  std::vector<std::uint32_t> sums(width);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = across.view().row(y);
    std::uint32_t sum = 0;
    for (int k = -radius; k <= radius; ++k) {
      sum += in[std::clamp(k, 0, width - 1)];
    }
    for (int x = 0; x < width; ++x) {
      sums[x] = sum;
      sum += in[std::min(x + radius + 1, width - 1)];
      sum -= in[std::max(x - radius, 0)];
    }
    kernels.divide(sums.data(), n, blurred.view().row(y), width);
  }
  std::fill(sums.begin(), sums.end(), 0);
  for (int k = -radius; k <= radius; ++k) {
    kernels.slide(blurred.view().row(std::clamp(k, 0, height - 1)), nullptr,
                  sums.data(), width);
  }
  for (int y = 0; y < height; ++y) {
    kernels.divide(sums.data(), n, out.row(y), width);
    kernels.slide(blurred.view().row(std::min(y + radius + 1, height - 1)),
                  blurred.view().row(std::max(y - radius, 0)), sums.data(),
                  width);
  }
  return absl::OkStatus();
}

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
