#include "kit/gpu/kernels/tensor_to_mask.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "absl/strings/str_cat.h"
#include "kit/gpu/kernels/bilinear_scale.h"
#include "kit/gpu/kernels/tensor_to_mask_row.h"
#include "kit/gpu/kernels/view_checks.h"
#include "platform/status_macros.h"

namespace kit {
namespace {

using kernels_internal::kScaleOne;
using kernels_internal::MaskColumns;

// A sample position: cells i0 and i0 + 1 weighted 128 - fraction and
// fraction (fraction is 0 where the position clamps to an edge).
struct Sample {
  int i0;
  int fraction;
};

// The sample positions of ScaleBgraBilinear (bilinear_scale.h) for indices
// first, first + 1, ... of one axis: t = floor(n / D) with
// n = ((2 index + 1) S - D) * 64, stepped without a division per index.
class SampleWalk {
 public:
  SampleWalk(int first, int output_size, int source_size)
      : source_size_(source_size),
        output_size_(output_size),
        numerator_(((2 * std::int64_t{first} + 1) * source_size - output_size) *
                   (kScaleOne / 2)),
        step_(std::int64_t{kScaleOne} * source_size),
        step_quotient_(step_ / output_size),
        step_remainder_(step_ % output_size) {}

  Sample Next() {
    Sample sample{0, 0};
    if (numerator_ > 0) {
      if (!started_) {
        t_ = numerator_ / output_size_;
        remainder_ = numerator_ % output_size_;
        started_ = true;
      }
      const int i0 =
          static_cast<int>(t_ >> kernels_internal::kScaleFractionBits);
      sample = i0 >= source_size_ - 1
                   ? Sample{source_size_ - 1, 0}
                   : Sample{i0, static_cast<int>(t_ & (kScaleOne - 1))};
    }
    numerator_ += step_;
    if (started_) {
      t_ += step_quotient_;
      remainder_ += step_remainder_;
      if (remainder_ >= output_size_) {
        remainder_ -= output_size_;
        ++t_;
      }
    }
    return sample;
  }

 private:
  const int source_size_;
  const std::int64_t output_size_;
  std::int64_t numerator_;
  const std::int64_t step_;
  const std::int64_t step_quotient_;
  const std::int64_t step_remainder_;
  bool started_ = false;
  std::int64_t t_ = 0;
  std::int64_t remainder_ = 0;
};

// An array on a 64-byte boundary, so that vector loads of aligned blocks do
// not straddle cache lines; zero-filled unless the owner writes it all.
template <typename T>
class AlignedArray {
 public:
  enum Fill { kZeroed, kUnfilled };
  AlignedArray(std::size_t size, Fill fill)
      : data_(static_cast<T*>(
            ::operator new (size * sizeof(T), std::align_val_t{kAlignment}))) {
    if (fill == kZeroed) std::memset(data_.get(), 0, size * sizeof(T));
  }
  T* get() const { return data_.get(); }
  T& operator[](std::size_t i) const { return data_.get()[i]; }

 private:
  static constexpr std::size_t kAlignment = 64;
  struct Free {
    void operator()(T* p) const {
      ::operator delete (p, std::align_val_t{kAlignment});
    }
  };
  std::unique_ptr<T, Free> data_;
};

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
  VELMORA_RETURN_IF_ERROR(kernels_internal::CheckView(
      "Tensor to mask output", output.data, output.width, output.height,
      output.bytes_per_row, 4));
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

// One form of the row passes, and the column block it works in (0 for the
// scalar form).
struct Passes {
  void (*quantize)(const float* values, int width, std::uint8_t* q);
  void (*quads)(const std::uint8_t* q0, const std::uint8_t* q1, int width,
                std::uint32_t* quads);
  void (*blend_columns)(const std::uint32_t* quads, const MaskColumns& columns,
                        std::uint32_t* blend, int width);
  void (*to_pixels)(const std::uint32_t* low_source,
                    const std::uint32_t* high_source, int low_weight,
                    std::uint8_t* out, int width);
  int block;
};

Passes PassesFor(KernelPath path) {
  namespace k = kernels_internal;
  switch (ResolveKernelPath(path)) {
    case KernelPath::kAvx512:
      // The quad pass has no AVX-512 form: it works on 16 bytes at a time.
      return {k::QuantizeRowAvx512, k::BuildQuadsAvx2, k::BlendColumnsAvx512,
              k::BlendToPixelsAvx512, 16};
    case KernelPath::kAvx2:
      return {k::QuantizeRowAvx2, k::BuildQuadsAvx2, k::BlendColumnsAvx2,
              k::BlendToPixelsAvx2, 8};
    default:
      return {
          [](const float* values, int width, std::uint8_t* q) {
            k::QuantizeRowScalar(values, 0, width, q);
          },
          [](const std::uint8_t* q0, const std::uint8_t* q1, int width,
             std::uint32_t* quads) {
            k::BuildQuadsScalar(q0, q1, 0, width, quads);
          },
          [](const std::uint32_t* quads, const MaskColumns& columns,
             std::uint32_t* blend, int width) {
            k::BlendColumnsScalar(quads, columns, blend, 0, width);
          },
          [](const std::uint32_t* low_source, const std::uint32_t* high_source,
             int low_weight, std::uint8_t* out, int width) {
            k::BlendToPixelsScalar(low_source, high_source, low_weight, out, 0,
                                   width);
          },
          0};
  }
}

// The column samples of one call, computed once and read by every band.
class ColumnPlan {
 public:
  ColumnPlan(int values_width, int output_width, int block)
      : i0_(output_width, kUnfilled),
        fraction_(output_width, kUnfilled),
        controls_(block > 0 ? output_width : 0, kUnfilled),
        block_base_(block > 0 ? output_width / block : 0, kUnfilled) {
    SampleWalk walk(0, output_width, values_width);
    for (int x = 0; x < output_width; ++x) {
      const Sample s = walk.Next();
      i0_[x] = s.i0;
      fraction_[x] = s.fraction;
    }
    if (block == 0) return;
    for (int b = 0; b < output_width / block; ++b) {
      const int first = b * block;
      const int last = first + block - 1;
      // Samples only grow with x, so the block spans i0[first]..i0[last].
      const bool near = i0_[last] - i0_[first] < block;
      block_base_[b] = near ? i0_[first] : -1;
      for (int x = first; x <= last; ++x) {
        const std::uint32_t lane = near ? i0_[x] - i0_[first] : 0;
        const std::uint32_t f = static_cast<std::uint32_t>(fraction_[x]);
        controls_[x] =
            static_cast<std::int32_t>(lane | f << 8 | (128 - f) << 16);
      }
    }
  }

  MaskColumns columns() const {
    return {i0_.get(), fraction_.get(), controls_.get(), block_base_.get()};
  }

 private:
  using Columns = AlignedArray<std::int32_t>;
  static constexpr Columns::Fill kUnfilled = Columns::kUnfilled;

  Columns i0_;
  Columns fraction_;
  // Written for the columns of whole blocks, the only ones the vector
  // forms read.
  Columns controls_;
  Columns block_base_;
};

// The blend rows of one band's row pairs (e, e + 1), e even, two at a time.
// A band's rows only move down, so each pair is built once.
class PairBlends {
 public:
  PairBlends(const ConstFloatPlaneView& values, MaskRows order,
             const Passes& passes, const ColumnPlan& plan, int output_width)
      : values_(values),
        flipped_(order == MaskRows::kFlipped),
        passes_(passes),
        columns_(plan.columns()),
        output_width_(output_width),
        q_stride_(static_cast<std::size_t>(values.width) +
                  kernels_internal::kMaskRowSlack),
        blend_stride_(static_cast<std::size_t>(output_width) +
                      kernels_internal::kMaskRowSlack),
        q_rows_(2 * q_stride_, Rows8::kZeroed),
        quads_(q_stride_, Rows32::kZeroed),
        blends_(2 * blend_stride_, Rows32::kZeroed) {}

  // The pixels of an output row whose vertical sample is `s`.
  void Pixels(const Sample& s, std::uint8_t* out) {
    const int j = s.i0;
    if (j % 2 == 0) {
      const std::uint32_t* pair = Blend(j, -1);
      passes_.to_pixels(pair, pair, kScaleOne - s.fraction, out, output_width_);
      return;
    }
    // Row j is the high half of pair j - 1, row j + 1 the low half of pair
    // j + 1; past the last row the weight of row j + 1 is 0.
    const std::uint32_t* above = Blend(j - 1, j + 1);
    const std::uint32_t* below =
        j + 1 < values_.height ? Blend(j + 1, j - 1) : above;
    passes_.to_pixels(below, above, s.fraction, out, output_width_);
  }

 private:
  using Rows8 = AlignedArray<std::uint8_t>;
  using Rows32 = AlignedArray<std::uint32_t>;

  // The blend row of pair e; the pair `keep` stays cached.
  const std::uint32_t* Blend(int e, int keep) {
    if (pair_[0] == e) return BlendSlot(0);
    if (pair_[1] == e) return BlendSlot(1);
    return Build(e, pair_[0] == keep ? 1 : 0);
  }

  const std::uint32_t* Build(int e, int slot) {
    const int next = e + 1 < values_.height ? e + 1 : e;
    std::uint8_t* q0 = q_rows_.get();
    std::uint8_t* q1 = q_rows_.get() + q_stride_;
    passes_.quantize(PlaneRow(e), values_.width, q0);
    passes_.quantize(PlaneRow(next), values_.width, q1);
    passes_.quads(q0, q1, values_.width, quads_.get());
    passes_.blend_columns(quads_.get(), columns_, BlendSlot(slot),
                          output_width_);
    pair_[slot] = e;
    // The next pair's rows, read while this pair's output rows are written.
    for (int j = e + 2; j < e + 4 && j < values_.height; ++j) {
      const char* row = reinterpret_cast<const char*>(PlaneRow(j));
      for (int byte = 0; byte < 4 * values_.width; byte += 64) {
        __builtin_prefetch(row + byte);
      }
    }
    return BlendSlot(slot);
  }

  const float* PlaneRow(int j) const {
    return values_.row(flipped_ ? values_.height - 1 - j : j);
  }
  std::uint32_t* BlendSlot(int slot) {
    return blends_.get() + slot * blend_stride_;
  }

  const ConstFloatPlaneView values_;
  const bool flipped_;
  const Passes passes_;
  const MaskColumns columns_;
  const int output_width_;
  const std::size_t q_stride_;
  const std::size_t blend_stride_;
  Rows8 q_rows_;
  Rows32 quads_;
  Rows32 blends_;
  int pair_[2] = {-1, -1};
};

// Output rows [row_begin, row_end) of checked views.
void MaskRowsBand(const ConstFloatPlaneView& values, MaskRows order,
                  const BgraView& output, const Passes& passes,
                  const ColumnPlan& plan, int row_begin, int row_end) {
  PairBlends pairs(values, order, passes, plan, output.width);
  SampleWalk walk(row_begin, output.height, values.height);
  for (int y = row_begin; y < row_end; ++y) {
    pairs.Pixels(walk.Next(), output.row(y));
  }
}

}  // namespace

absl::Status TensorToMaskBgra(const ConstFloatPlaneView& values, MaskRows rows,
                              const BgraView& output, KernelPath path) {
  if (!KernelPathAvailable(path)) {
    return absl::FailedPreconditionError(
        "Tensor to mask: the CPU cannot run the requested kernel path");
  }
  VELMORA_RETURN_IF_ERROR(CheckArguments(values, output));
  const Passes passes = PassesFor(path);
  const ColumnPlan plan(values.width, output.width, passes.block);
  MaskRowsBand(values, rows, output, passes, plan, 0, output.height);
  return absl::OkStatus();
}

absl::Status TensorToMaskBgra(GpuContext& context,
                              const ConstFloatPlaneView& values, MaskRows rows,
                              const BgraView& output) {
  VELMORA_RETURN_IF_ERROR(CheckArguments(values, output));
  const Passes passes = PassesFor(KernelPath::kAuto);
  const ColumnPlan plan(values.width, output.width, passes.block);
  context.RunInRowBands(output.width, output.height, [&](int begin, int end) {
    MaskRowsBand(values, rows, output, passes, plan, begin, end);
  });
  return absl::OkStatus();
}

absl::Status TensorToMaskBgraReference(const ConstFloatPlaneView& values,
                                       MaskRows rows, const BgraView& output) {
  VELMORA_RETURN_IF_ERROR(CheckArguments(values, output));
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
