#include "kit/gpu/kernels/tensor_to_mask.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "absl/strings/str_cat.h"
#include "kit/gpu/kernels/bilinear_scale.h"
#include "kit/gpu/kernels/tensor_to_mask_row.h"
#include "kit/gpu/kernels/view_checks.h"

namespace kit {
namespace {

using kernels_internal::kScaleOne;
using kernels_internal::MaskColumns;

// Pairs of slack after a pair row's last column (the AVX2 horizontal pass
// loads 8 pairs from any column).
constexpr int kSlackPairs = 8;

struct Sample {
  int i0;
  int i1;
  int fraction;  // Weight of i1, 0..127.

  friend bool operator==(const Sample&, const Sample&) = default;
};

// The sample positions of ScaleBgraBilinear, as bilinear_scale.h defines
// them.
Sample SampleOf(int index, int output_size, int source_size) {
  const std::int64_t numerator =
      (2 * std::int64_t{index} + 1) * source_size - output_size;
  if (numerator <= 0) return {0, 0, 0};
  const std::int64_t t = numerator * (kScaleOne / 2) / output_size;
  const int i0 = static_cast<int>(t >> kernels_internal::kScaleFractionBits);
  if (i0 >= source_size - 1) return {source_size - 1, source_size - 1, 0};
  return {i0, i0 + 1, static_cast<int>(t & (kScaleOne - 1))};
}

absl::Status CheckArguments(const ConstFloatPlaneView& values,
                            const BgraView& output) {
  if (values.data == nullptr) {
    return absl::InvalidArgumentError("Tensor to mask: the values are null");
  }
  if (values.width <= 0 || values.height <= 0 ||
      values.width > kMaxMaskValuesSide || values.height > kMaxMaskValuesSide) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Tensor to mask: the values are ", values.width, "x", values.height,
        "; each side must be 1 to ", kMaxMaskValuesSide));
  }
  if (values.floats_per_row < values.width) {
    return absl::InvalidArgumentError(
        absl::StrCat("Tensor to mask: value rows of ", values.floats_per_row,
                     " floats are shorter than ", values.width, " values"));
  }
  if (absl::Status s = kernels_internal::CheckView(
          "Tensor to mask output", output.data, output.width, output.height,
          output.bytes_per_row, 4);
      !s.ok()) {
    return s;
  }
  const auto* value_bytes = reinterpret_cast<const std::uint8_t*>(values.data);
  if (kernels_internal::Overlap(
          kernels_internal::RangeOf(value_bytes, values.width, values.height,
                                    values.floats_per_row * 4, 4),
          kernels_internal::RangeOf(output.data, output.width, output.height,
                                    output.bytes_per_row, 4))) {
    return absl::InvalidArgumentError(
        "Tensor to mask: the output overlaps the values");
  }
  return absl::OkStatus();
}

// The column samples of one call, computed once and read by every band.
class ColumnPlan {
 public:
  ColumnPlan(int values_width, int output_width, KernelPath path) {
    const KernelPath resolved = ResolveKernelPath(path);
    // No AVX-512 form: that path runs the AVX2 one.
    avx2_ = resolved == KernelPath::kAvx2 || resolved == KernelPath::kAvx512;
    i0_.resize(output_width);
    fraction_.resize(output_width);
    for (int x = 0; x < output_width; ++x) {
      const Sample s = SampleOf(x, output_width, values_width);
      i0_[x] = s.i0;
      fraction_[x] = s.fraction;
    }
    if (!avx2_) return;
    packed_.resize(output_width);
    lanes_.resize(output_width);
    block_base_.resize(output_width / 8);
    for (int x = 0; x < output_width; ++x) {
      packed_[x] = (kScaleOne - fraction_[x]) | (fraction_[x] << 16);
    }
    for (int block = 0; block < output_width / 8; ++block) {
      const int first = 8 * block;
      // Samples only grow with x, so the block spans i0[first]..i0[first+7].
      const bool near = i0_[first + 7] - i0_[first] < 8;
      block_base_[block] = near ? i0_[first] : -1;
      for (int x = first; x < first + 8; ++x) {
        lanes_[x] = near ? i0_[x] - i0_[first] : i0_[x];
      }
    }
  }

  bool avx2() const { return avx2_; }
  MaskColumns columns() const {
    return {i0_.data(), fraction_.data(), packed_.data(), lanes_.data(),
            block_base_.data()};
  }

 private:
  bool avx2_ = false;
  std::vector<std::int32_t> i0_;
  std::vector<std::int32_t> fraction_;
  std::vector<std::int32_t> packed_;
  std::vector<std::int32_t> lanes_;
  std::vector<std::int32_t> block_base_;
};

// The quantised pair rows of the two plane rows a band blends last; the
// rows of a band only move down, so two slots quantise each row once.
class PairRows {
 public:
  PairRows(const ConstFloatPlaneView& values, MaskRows order, bool avx2)
      : values_(values),
        flipped_(order == MaskRows::kFlipped),
        avx2_(avx2),
        stride_(2 * (static_cast<std::size_t>(values.width) + kSlackPairs)),
        storage_(2 * stride_) {}

  // Small-mask row j, quantised; the row `keep` stays cached.
  const std::int16_t* Row(int j, int keep) {
    for (int slot = 0; slot < 2; ++slot) {
      if (index_[slot] == j) return Slot(slot);
    }
    const int slot = index_[0] == keep ? 1 : 0;
    const float* source = values_.row(flipped_ ? values_.height - 1 - j : j);
    if (avx2_) {
      kernels_internal::QuantizePairsAvx2(source, values_.width, Slot(slot));
    } else {
      kernels_internal::QuantizePairsScalar(source, 0, values_.width,
                                            Slot(slot));
    }
    index_[slot] = j;
    return Slot(slot);
  }

 private:
  std::int16_t* Slot(int slot) { return storage_.data() + slot * stride_; }

  const ConstFloatPlaneView values_;
  const bool flipped_;
  const bool avx2_;
  const std::size_t stride_;
  std::vector<std::int16_t> storage_;
  int index_[2] = {-1, -1};
};

// Output rows [row_begin, row_end) of checked views.
void MaskRowsBand(const ConstFloatPlaneView& values, MaskRows order,
                  const BgraView& output, const ColumnPlan& plan, int row_begin,
                  int row_end) {
  PairRows rows(values, order, plan.avx2());
  const int count = 2 * values.width;
  std::vector<std::int16_t> sums(count + 2 * kSlackPairs);
  const MaskColumns columns = plan.columns();
  Sample previous{-1, -1, -1};
  for (int y = row_begin; y < row_end; ++y) {
    const Sample s = SampleOf(y, output.height, values.height);
    if (s != previous) {
      const std::int16_t* row0 = rows.Row(s.i0, s.i1);
      const std::int16_t* row1 = s.fraction == 0 ? row0 : rows.Row(s.i1, s.i0);
      if (plan.avx2()) {
        kernels_internal::VerticalPairsAvx2(row0, row1, s.fraction, sums.data(),
                                            count);
      } else {
        kernels_internal::VerticalPairsScalar(row0, row1, s.fraction,
                                              sums.data(), 0, count);
      }
      previous = s;
    }
    if (plan.avx2()) {
      kernels_internal::HorizontalAvx2(sums.data(), columns, output.row(y),
                                       output.width);
    } else {
      kernels_internal::HorizontalScalar(sums.data(), columns, output.row(y), 0,
                                         output.width);
    }
  }
}

}  // namespace

absl::Status TensorToMaskBgra(const ConstFloatPlaneView& values, MaskRows rows,
                              const BgraView& output, KernelPath path) {
  if (!KernelPathAvailable(path)) {
    return absl::FailedPreconditionError(
        "Tensor to mask: the CPU cannot run the requested kernel path");
  }
  if (absl::Status s = CheckArguments(values, output); !s.ok()) return s;
  const ColumnPlan plan(values.width, output.width, path);
  MaskRowsBand(values, rows, output, plan, 0, output.height);
  return absl::OkStatus();
}

absl::Status TensorToMaskBgra(GpuContext& context,
                              const ConstFloatPlaneView& values, MaskRows rows,
                              const BgraView& output) {
  if (absl::Status s = CheckArguments(values, output); !s.ok()) return s;
  const ColumnPlan plan(values.width, output.width, KernelPath::kAuto);
  context.RunInRowBands(output.width, output.height, [&](int begin, int end) {
    MaskRowsBand(values, rows, output, plan, begin, end);
  });
  return absl::OkStatus();
}

absl::Status TensorToMaskBgraReference(const ConstFloatPlaneView& values,
                                       MaskRows rows, const BgraView& output) {
  if (absl::Status s = CheckArguments(values, output); !s.ok()) return s;
  // The two steps as defined, sharing nothing with the fast path.
  const int width = values.width;
  const int height = values.height;
  std::vector<std::uint8_t> small(4 * static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    const float* row =
        values.row(rows == MaskRows::kFlipped ? height - 1 - y : y);
    for (int x = 0; x < width; ++x) {
      const float v = row[x];
      int q = 0;
      if (v >= 1.0f) {
        q = 255;
      } else if (v > 0.0f) {
        q = static_cast<int>(std::nearbyint(v * 255.0f));
      }
      std::uint8_t* pixel =
          small.data() + 4 * (static_cast<std::size_t>(width) * y + x);
      pixel[0] = 0;
      pixel[1] = 0;
      pixel[2] = static_cast<std::uint8_t>(q);
      pixel[3] = static_cast<std::uint8_t>(q);
    }
  }
  return ScaleBgraBilinearReference(
      ConstBgraView{small.data(), width, height, 4 * std::ptrdiff_t{width}},
      output);
}

}  // namespace kit
