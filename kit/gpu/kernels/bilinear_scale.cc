/*
 * Scales BGRA images in two passes per output row: two source rows are blended into a row of
 * 16-bit sums, then neighbouring sums are blended into output pixels. Arguments are checked first,
 * then the column samples are computed once, then rows are produced as one range or in bands.
 * Bands share the plan read-only and each allocates its own sum row, so they need no locking. The
 * reference routine computes its samples separately and blends all four source pixels directly.
 */
#include "kit/gpu/kernels/bilinear_scale.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "kit/gpu/kernels/bilinear_scale_row.h"
#include "kit/gpu/kernels/view_checks.h"
#include "platform/status_macros.h"

namespace kit {
namespace {

using kernels_internal::kScaleOne;

// The two source indices that one output coordinate blends. Both lie inside the source even at the
// edges, so callers can fetch either row without a further check.
struct Sample {
  int i0;
  int i1;
  int fraction;  // Weight of i1, 0..127.
};

// Maps an output index to its source pair, for rows and columns alike. Scaling 2 pixels to 4,
// index 1 has numerator 3 * 2 - 4 = 2 and t = 2 * 64 / 4 = 32, so it blends pixels 0 and 1 with
// fraction 32, a quarter. Index 0 has numerator -2 and clamps to pixel 0; index 3 has t = 160, so
// i0 = 1 and it clamps to the last pixel.
Sample SampleOf(int index, int output_size, int source_size) {
  const std::int64_t numerator =
      (2 * std::int64_t{index} + 1) * source_size - output_size;
  if (numerator <= 0) return {0, 0, 0};
  // Half of kScaleOne stands in for the 2 in the divisor. The product needs 64 bits: with sides of
  // 16384 it approaches 2^35.
  const std::int64_t t = numerator * (kScaleOne / 2) / output_size;
  const int i0 = static_cast<int>(t >> kernels_internal::kScaleFractionBits);
  if (i0 >= source_size - 1) return {source_size - 1, source_size - 1, 0};
  return {i0, i0 + 1, static_cast<int>(t & (kScaleOne - 1))};
}

absl::Status CheckArguments(const ConstBgraView& source,
                            const BgraView& output) {
  VELMORA_RETURN_IF_ERROR(
      kernels_internal::CheckView("Scale source", source.data, source.width,
                                  source.height, source.bytes_per_row, 4));
  VELMORA_RETURN_IF_ERROR(
      kernels_internal::CheckView("Scale output", output.data, output.width,
                                  output.height, output.bytes_per_row, 4));
  // Output rows are written while source rows are still to be read, so shared memory would feed
  // scaled pixels back into the blend.
  if (kernels_internal::Overlap(
          kernels_internal::RangeOf(source.data, source.width, source.height,
                                    source.bytes_per_row, 4),
          kernels_internal::RangeOf(output.data, output.width, output.height,
                                    output.bytes_per_row, 4))) {
    return absl::InvalidArgumentError("Scale: the output overlaps the source");
  }
  return absl::OkStatus();
}

// The column samples of one output width, computed once per call and read
// by every band.
struct ColumnPlan {
  // Both sizes must be positive, as SampleOf divides by the output width; callers therefore build
  // the plan after CheckArguments.
  ColumnPlan(int source_width, int output_width, KernelPath path) {
    const KernelPath resolved = ResolveKernelPath(path);
    // No AVX-512 form: that path runs the AVX2 one.
    avx2 = resolved == KernelPath::kAvx2 || resolved == KernelPath::kAvx512;
    offsets.resize(output_width);
    weights.resize(output_width);
    if (avx2) packed.resize(4 * static_cast<std::size_t>(output_width));
    for (int x = 0; x < output_width; ++x) {
      const Sample s = SampleOf(x, output_width, source_width);
      // Counted in channels, not pixels, because it indexes the sum row directly.
      offsets[x] = 4 * s.i0;
      weights[x] = s.fraction;
      if (avx2) {
        // Low half is the weight of i0 and high half that of i1, matching the interleaved pairs
        // the AVX2 multiply-add consumes. A fraction of 32 gives 96 in the low half and 32 in the
        // high half.
        const std::int32_t both = (kScaleOne - s.fraction) | (s.fraction << 16);
        for (int c = 0; c < 4; ++c) packed[4 * x + c] = both;
      }
    }
  }

  bool avx2 = false;
  std::vector<std::int32_t> offsets;
  std::vector<std::int32_t> weights;
  std::vector<std::int32_t> packed;
};

// Output rows [row_begin, row_end) of checked views.
void ScaleRows(const ConstBgraView& source, const BgraView& output,
               const ColumnPlan& plan, int row_begin, int row_end) {
  // One pixel more than the source row, a copy of the last (see the header).
  const int channels = 4 * source.width;
  std::vector<std::int16_t> sums(channels + 4);
  // No real sample has negative indices, so the first row of a band always runs the vertical pass
  // and fills the sums.
  Sample previous{-1, -1, -1};
  for (int y = row_begin; y < row_end; ++y) {
    const Sample s = SampleOf(y, output.height, source.height);
    // Output rows with an equal sample reuse the sums. Scaling 2 rows to 8, rows 0 and 1 both
    // clamp to source row 0, so row 1 needs only the horizontal pass.
    if (s.i0 != previous.i0 || s.i1 != previous.i1 ||
        s.fraction != previous.fraction) {
      if (plan.avx2) {
        kernels_internal::VerticalPassAvx2(source.row(s.i0), source.row(s.i1),
                                           s.fraction, sums.data(), channels);
      } else {
        kernels_internal::VerticalPassScalar(source.row(s.i0), source.row(s.i1),
                                             s.fraction, sums.data(), 0,
                                             channels);
      }
      // Has to follow each vertical pass, since it copies the last pixel's fresh sums into the
      // extra slot.
      std::memcpy(sums.data() + channels, sums.data() + channels - 4,
                  4 * sizeof(std::int16_t));
      previous = s;
    }
    if (plan.avx2) {
      kernels_internal::HorizontalPassAvx2(
          sums.data(), plan.offsets.data(), plan.weights.data(),
          plan.packed.data(), output.row(y), output.width);
    } else {
      kernels_internal::HorizontalPassScalar(sums.data(), plan.offsets.data(),
                                             plan.weights.data(), output.row(y),
                                             0, output.width);
    }
  }
}

}  // namespace

absl::Status ScaleBgraBilinear(const ConstBgraView& source,
                               const BgraView& output, KernelPath path) {
  if (!KernelPathAvailable(path)) {
    return absl::FailedPreconditionError(
        "Scale: the CPU cannot run the requested kernel path");
  }
  VELMORA_RETURN_IF_ERROR(CheckArguments(source, output));
  const ColumnPlan plan(source.width, output.width, path);
  ScaleRows(source, output, plan, 0, output.height);
  return absl::OkStatus();
}

absl::Status ScaleBgraBilinear(GpuContext& context, const ConstBgraView& source,
                               const BgraView& output) {
  VELMORA_RETURN_IF_ERROR(CheckArguments(source, output));
  const ColumnPlan plan(source.width, output.width, KernelPath::kAuto);
  // Capturing locals by reference works because RunInRowBands returns only after every band has
  // run.
  context.RunInRowBands(output.width, output.height, [&](int begin, int end) {
    ScaleRows(source, output, plan, begin, end);
  });
  return absl::OkStatus();
}

absl::Status ScaleBgraBilinearReference(const ConstBgraView& source,
                                        const BgraView& output) {
  VELMORA_RETURN_IF_ERROR(CheckArguments(source, output));
  // The definition, point by point, with nothing shared with the fast path.
  auto sample = [](int index, int out_size, int in_size, int* i0, int* i1,
                   int* f) {
    const long long num = (2LL * index + 1) * in_size - out_size;
    const long long t = num <= 0 ? 0 : num * 128 / (2LL * out_size);
    *i0 = static_cast<int>(t / 128);
    *f = static_cast<int>(t % 128);
    *i1 = *i0 + 1;
    // At the low edge both indices must be 0; the general rule above would have left i1 at 1.
    if (num <= 0) *i1 = 0;
    if (*i0 >= in_size - 1) {
      *i0 = *i1 = in_size - 1;
      *f = 0;
    }
  };
  for (int y = 0; y < output.height; ++y) {
    int j0, j1, g;
    sample(y, output.height, source.height, &j0, &j1, &g);
    for (int x = 0; x < output.width; ++x) {
      int i0, i1, f;
      sample(x, output.width, source.width, &i0, &i1, &f);
      for (int c = 0; c < 4; ++c) {
        const int p00 = source.row(j0)[4 * i0 + c];
        const int p01 = source.row(j1)[4 * i0 + c];
        const int p10 = source.row(j0)[4 * i1 + c];
        const int p11 = source.row(j1)[4 * i1 + c];
        // Adding 8192, half the divisor, rounds to nearest. The terms are non-negative, so integer
        // division rounds down as the definition asks.
        const int value = ((p00 * (128 - g) + p01 * g) * (128 - f) +
                           (p10 * (128 - g) + p11 * g) * f + 8192) /
                          16384;
        output.row(y)[4 * x + c] = static_cast<std::uint8_t>(value);
      }
    }
  }
  return absl::OkStatus();
}

}  // namespace kit
