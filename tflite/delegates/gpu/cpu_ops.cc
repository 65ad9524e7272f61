/*
 * Plans and runs convolutions, depthwise convolutions and bilinear resizes on the delegate's own
 * CPU kernels. Planning checks an operator against what the kernels take, copies its weights and
 * bias into padded, aligned buffers, and picks the kernel for the instruction set; a null plan
 * means the operator is not taken here. Each planned operator can then run whole, cut into items
 * for a worker pool, or a band of output rows at a time on the calling thread. Runs work on a
 * local copy of the stored arguments, so they leave the operator unchanged. Tensors must be set
 * before a residual is fused, since fusing appends to the input list.
 */
#include "tflite/delegates/gpu/cpu_ops.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "absl/strings/str_cat.h"
#include "tflite/delegates/gpu/aligned_buffer.h"
#include "tflite/delegates/gpu/cpu_kernel_args.h"
#include "tflite/delegates/gpu/xnnpack_node.h"
#include "tflite/kernels/bilinear_taps.h"

namespace tflite::gpu {
namespace {

// Stands for a missing bound: the range (-kInf, kInf) is how the operators below recognise that
// there is no activation.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Work items per thread: enough that a thread taken away by the machine,
// or one that starts late, leaves only small items for the others to wait
// on or take over.
constexpr int kItemsPerThread = 8;
// The least work an item is worth. Handing out a job costs about a
// microsecond once, and an item a few tens of nanoseconds more, so an item
// of about 1 us (100k multiply-adds of one core's GEMM) already pays; with
// fewer, a late thread's share is one large item that the others wait for.
// Smaller operators use fewer threads, the smallest the calling thread
// alone. Other kernels count their work in the same unit.
constexpr double kMinItemWork = 100e3;

// How many items `work` (in multiply-adds) is worth, at most `limit`.
int ItemsFor(double work, int limit) {
  // Work of 1e6 is worth 10 items, while 50e3 truncates to 0 and is raised to 1, so a small
  // operator still runs.
  return std::max(1, std::min(limit, static_cast<int>(work / kMinItemWork)));
}

int CeilDiv(int a, int b) { return (a + b - 1) / b; }

// A null pool means the calling thread does everything.
int Threads(const WorkerPool* pool) { return pool ? pool->threads() : 1; }

// Bands of rows an operator of `work` multiply-adds over `rows` output rows
// is worth on `threads` threads.
int RowBandsFor(double work, int threads, int rows) {
  if (threads <= 1) return 1;
  // A band holds at least one row, so a short image limits the count however much work there is.
  return std::max(1, std::min(rows, ItemsFor(work, threads * kItemsPerThread)));
}

// The input rows that output rows [r0, r1) of a window of `kernel` rows,
// `stride` and `pad` rows of padding above read, clamped to the image; rows
// are counted over the batch, and a band across images reads everything
// between its first and last row.
std::pair<int, int> WindowRows(int r0, int r1, int out_h, int in_h, int stride,
                               int pad, int kernel) {
  // With stride 2, no padding, kernel 3, 4 output rows and 8 input rows, the band [1, 3) starts at
  // 1 * 2 = 2 and ends at 2 * 2 + 3 = 7, giving {2, 7}. The modulo binds first, so the row is
  // taken inside its own image before it is scaled.
  if (r0 >= r1) return {0, 0};
  const int n0 = r0 / out_h, n1 = (r1 - 1) / out_h;
  const int lo = std::clamp(r0 % out_h * stride - pad, 0, in_h);
  const int hi = std::clamp((r1 - 1) % out_h * stride - pad + kernel, 0, in_h);
  // The windows lie wholly in padding, so nothing is read. Across images lo may exceed hi without
  // the range being empty, because the two belong to different images.
  if (n0 == n1 && lo >= hi) return {0, 0};
  return {n0 * in_h + lo, n1 * in_h + hi};
}

float* Floats(AlignedBuffer& b) { return static_cast<float*>(b.data()); }

// Weights w[o][t][i] (cout x taps x cin) in panels of `panel` output
// channels: packed[((n * taps + t) * cin + i) * panel + j] =
// w[n*panel+j][t][i], zero past cout.
AlignedBuffer PackPanels(const float* w, int cout, int taps, int cin,
                         int panel) {
  const int panels = CeilDiv(cout, panel);
  // The buffer starts out zeroed, so the slots past cout in the last panel need no filling. With
  // panel 16 and 24 outputs there are two panels; output 20 lands in panel 1 at slot 4, and slots
  // 8 to 15 stay zero.
  AlignedBuffer packed(static_cast<size_t>(panels) * panel * taps * cin *
                       sizeof(float));
  float* p = Floats(packed);
  for (int o = 0; o < cout; ++o) {
    const int n = o / panel, j = o % panel;
    for (int t = 0; t < taps; ++t) {
      for (int i = 0; i < cin; ++i) {
        // The indices are widened before they are multiplied, so large filters do not overflow
        // int.
        p[((static_cast<size_t>(n) * taps + t) * cin + i) * panel + j] =
            w[(static_cast<size_t>(o) * taps + t) * cin + i];
      }
    }
  }
  return packed;
}

// The bias padded to whole panels; zeros when there is none.
AlignedBuffer PadBias(const GraphTensor* bias, int cout, int panel) {
  AlignedBuffer padded(static_cast<size_t>(CeilDiv(cout, panel)) * panel *
                       sizeof(float));
  // Copies exactly cout floats, so a bias tensor must hold that many; the tail of the last panel
  // keeps its zeros.
  if (bias != nullptr) {
    std::memcpy(padded.data(), bias->float_data, cout * sizeof(float));
  }
  return padded;
}

struct Form {
  // Output channels per packed panel, and pixels per tile.
  int panel, rows;
  int lanes;  // of one vector: a tile computes whole vectors of channels
};

// The panel width, tile height and vector width of each form's GEMM tiles.
Form FormOf(KernelIsa isa) {
  // The panel width here and the kernel a constructor picks must come from the same isa, because
  // the kernel reads the weights in that packing.
  switch (isa) {
    case KernelIsa::kAvx512:
      return {kPointwisePanelAvx512, 12, 16};
    case KernelIsa::kAvx2:
      return {kPointwisePanelAvx2, 6, 8};
    default:
      return {kPointwisePanelPlain, 8, 1};
  }
}

// The output channels a tile computes for `cout` of them: whole vectors,
// so a narrow output (one channel) costs as much as a vector of them.
double ComputedChannels(int cout, const Form& form) {
  // One channel counts as 16 with AVX-512 and as 1 in the plain form; 24 channels count as 32 with
  // AVX-512.
  return double(CeilDiv(cout, form.lanes)) * form.lanes;
}

// How a GEMM-shaped operator of `units` pixels (or rows) and `panels`
// panels is cut into work items: units in chunks of whole tiles, panels
// split as well only when there are too few units for every thread.
struct Split {
  // Units per item, number of unit chunks, panels per item, and number of panel groups. Item i
  // covers chunk i / n_items and panel group i % n_items.
  int chunk, m_items, panels_per, n_items;
  int items() const { return m_items * n_items; }
};

// `work` is the whole operator's, in multiply-adds.
Split SplitWork(int units, int panels, int tile, int threads, double work) {
  // With 100 units, 4 panels, tiles of 12 and 4 threads on a large operator, target is 32. A chunk
  // would be 4 units but is rounded up to one tile of 12, giving 9 chunks. That is short of 32, so
  // the panels are split by min(4, 4) into groups of one, for 36 items in all.
  const int target = ItemsFor(work, threads * kItemsPerThread);
  Split s;
  // Whole tiles per chunk mean that only the last chunk can end in a partial tile.
  s.chunk = std::max(tile, CeilDiv(CeilDiv(units, target), tile) * tile);
  s.m_items = CeilDiv(units, s.chunk);
  s.panels_per =
      s.m_items >= target
          ? panels
          : CeilDiv(panels, std::min(panels, CeilDiv(target, s.m_items)));
  s.n_items = CeilDiv(panels, s.panels_per);
  return s;
}

using PointwiseFn = void (*)(const PointwiseArgs&, int, int, int, int);
using ConvFn = void (*)(const ConvArgs&, int, int, int, int);
using DepthwiseFn = void (*)(const DepthwiseArgs&, int, int);

// A 1x1 convolution treated as one matrix product over the pixels of the whole batch. It can
// absorb a following ADD, and for some channel counts it also packs its weights a second way for
// the pair form.
class PointwiseOp : public CpuOp {
 public:
  PointwiseOp(const GraphTensor& x, const GraphTensor& filter,
              const GraphTensor* bias, float min, float max, KernelIsa isa)
      : isa_(isa) {
    args_.cin = filter.shape[3];
    args_.cout = filter.shape[0];
    args_.min = min;
    args_.max = max;
    // Counts the pixels of all images together, since without a window there is nothing that
    // separates one image from the next.
    pixels_ = static_cast<int>(x.num_elements() / args_.cin);
    // Pixels per output row, which turns row bands into pixel ranges. An input that is not 4D has
    // one pixel per row.
    width_ = x.shape.size() == 4 ? std::max(1, x.shape[2]) : 1;
    const Form form = FormOf(isa);
    args_.panel = form.panel;
    rows_ = form.rows;
    computed_ = ComputedChannels(args_.cout, form);
    run_ = isa == KernelIsa::kAvx512 ? PointwiseAvx512
           : isa == KernelIsa::kAvx2 ? PointwiseAvx2
                                     : PointwisePlain;
    panels_ = CeilDiv(args_.cout, args_.panel);
    weights_ =
        PackPanels(filter.float_data, args_.cout, 1, args_.cin, args_.panel);
    bias_ = PadBias(bias, args_.cout, args_.panel);
    // These point into buffers owned by this object, and the copies of args_ made for a run share
    // them, so the buffers must not be replaced afterwards.
    args_.weights = Floats(weights_);
    args_.bias = Floats(bias_);
    // Half a vector past whole ones: the pair form fills every lane where
    // the panels would leave half the last vector empty.
    const int c = args_.cout;
    // With 24 channels, two pixels give 48 values, exactly three vectors of 16, where panels would
    // compute 32 channels for each pixel. The bound of 56 is 3 * 16 + 8, the widest output the
    // pair form handles.
    if (isa == KernelIsa::kAvx512 && c % 16 == 8 && c <= 56) {
      pair_weights_ = AlignedBuffer(size_t{2} * c * args_.cin * sizeof(float));
      pair_bias_ = AlignedBuffer(size_t{2} * c * sizeof(float));
      float* w = Floats(pair_weights_);
      for (int k = 0; k < args_.cin; ++k) {
        for (int i = 0; i < 2 * c; ++i) {
          // Each input channel's weights are stored twice in a row, once per pixel: with c 24, i
          // 30 reads output 6 again.
          w[size_t{2} * c * k + i] =
              filter.float_data[static_cast<size_t>(i % c) * args_.cin + k];
        }
      }
      for (int i = 0; i < 2 * c; ++i) {
        Floats(pair_bias_)[i] = bias != nullptr ? bias->float_data[i % c] : 0;
      }
      args_.pair_weights = Floats(pair_weights_);
      args_.pair_bias = Floats(pair_bias_);
      // The pair form wastes no lanes, so the work estimate drops from whole vectors to the real
      // channel count.
      computed_ = c;
    }
  }

  std::string Describe() const override {
    return absl::StrCat("1x1 convolution ", args_.cin, "->", args_.cout,
                        residual_ ? " + add " : " ", KernelIsaName(isa_),
                        args_.pair_weights != nullptr ? " pairs" : "");
  }

  // The kernel adds the residual before it clamps. A convolution with its own activation would
  // need the clamp first, so it cannot take one, and there is room for a single residual.
  bool CanFuseResidual() const override {
    return !residual_ && args_.min == -kInf && args_.max == kInf;
  }
  // The residual becomes input 1, the result goes to the ADD's output tensor, and the ADD's
  // activation range replaces the infinite one. Call it only while CanFuseResidual holds.
  void FuseResidual(int residual, int output, float min, float max) override {
    residual_ = true;
    inputs_.push_back(residual);
    output_ = output;
    args_.min = min;
    args_.max = max;
  }

  void Run(const float* const* inputs, float* output,
           WorkerPool* pool) const override {
    PointwiseArgs a = args_;
    a.x = inputs[0];
    a.residual = residual_ ? inputs[1] : nullptr;
    a.y = output;
    const int threads = Threads(pool);
    if (threads == 1) {
      run_(a, 0, pixels_, 0, panels_);
      return;
    }
    // The pair form takes all of a pixel's channels at once: its items
    // are pixels only.
    const bool pairs = args_.pair_weights != nullptr;
    // Passing one panel makes n_items 1, so in the pair form items differ in their pixels alone.
    const Split w = SplitWork(pixels_, pairs ? 1 : panels_, rows_, threads,
                              double(pixels_) * args_.cin * computed_);
    pool->Run(w.items(), [&](int item) {
      // Chunks and panel groups do not overlap, so items write separate parts of the output; the
      // min trims the last chunk to the pixels that exist.
      const int m = item / w.n_items, n = item % w.n_items;
      const int p0 = m * w.chunk, p1 = std::min(pixels_, (m + 1) * w.chunk);
      if (pairs) {
        run_(a, p0, p1, 0, panels_);
      } else {
        run_(a, p0, p1, n * w.panels_per,
             std::min(panels_, (n + 1) * w.panels_per));
      }
    });
  }

  int OutputRows() const override { return pixels_ / width_; }
  // A 1x1 window reads the row it writes, and the residual has the output's shape, so the same
  // range answers for both inputs.
  std::pair<int, int> InputRows(size_t, int r0, int r1) const override {
    return {r0, r1};
  }
  void RunRows(const float* const* inputs, float* output, int r0,
               int r1) const override {
    PointwiseArgs a = args_;
    a.x = inputs[0];
    a.residual = residual_ ? inputs[1] : nullptr;
    a.y = output;
    // The pointers are those of the whole tensors, not of the band; the pixel range alone selects
    // what is computed.
    run_(a, r0 * width_, r1 * width_, 0, panels_);
  }
  int RowBands(int threads) const override {
    return RowBandsFor(double(pixels_) * args_.cin * computed_, threads,
                       OutputRows());
  }

  // Replaces the input list, so calling it after FuseResidual would lose the residual.
  void SetTensors(int x, int y) {
    inputs_ = {x};
    output_ = y;
  }

 private:
  KernelIsa isa_;
  PointwiseArgs args_;
  PointwiseFn run_ = nullptr;
  // rows_ is the tile height in pixels, not a count of image rows; width_ is the pixels in one
  // output row.
  int rows_ = 1, pixels_ = 0, panels_ = 0, width_ = 1;
  double computed_ = 0;
  bool residual_ = false;
  AlignedBuffer weights_, bias_, pair_weights_, pair_bias_;
};

// A square convolution that reads its input through windows, either larger than 1x1 or with a
// stride above 1. Its unit of work is an output row counted over the batch.
class ConvOp : public CpuOp {
 public:
  // The caller fills in sizes, padding and clamp range; panel, weights and bias are set here
  // because they depend on the instruction set.
  ConvOp(const ConvArgs& shape, const GraphTensor& filter,
         const GraphTensor* bias, KernelIsa isa)
      : isa_(isa), args_(shape) {
    const Form form = FormOf(isa);
    args_.panel = form.panel;
    computed_ = ComputedChannels(args_.cout, form);
    panels_ = CeilDiv(args_.cout, args_.panel);
    weights_ = PackPanels(filter.float_data, args_.cout,
                          args_.kernel * args_.kernel, args_.cin, args_.panel);
    bias_ = PadBias(bias, args_.cout, args_.panel);
    args_.weights = Floats(weights_);
    args_.bias = Floats(bias_);
    run_ = isa == KernelIsa::kAvx512 ? ConvAvx512
           : isa == KernelIsa::kAvx2 ? ConvAvx2
                                     : ConvPlain;
  }

  std::string Describe() const override {
    return absl::StrCat("convolution ", args_.kernel, "x", args_.kernel, "/",
                        args_.stride, " ", args_.cin, "->", args_.cout, " ",
                        KernelIsaName(isa_));
  }

  void Run(const float* const* inputs, float* output,
           WorkerPool* pool) const override {
    ConvArgs a = args_;
    a.x = inputs[0];
    a.y = output;
    const int rows = a.batch * a.out_h;
    const int threads = Threads(pool);
    if (threads == 1) {
      run_(a, 0, rows, 0, panels_);
      return;
    }
    // The units are output rows, which need no rounding to a tile height, hence a tile of 1. An
    // image with few rows still feeds many threads because its panels are split too.
    const Split w = SplitWork(rows, panels_, 1, threads, Work());
    pool->Run(w.items(), [&](int item) {
      const int m = item / w.n_items, n = item % w.n_items;
      run_(a, m * w.chunk, std::min(rows, (m + 1) * w.chunk), n * w.panels_per,
           std::min(panels_, (n + 1) * w.panels_per));
    });
  }

  int OutputRows() const override { return args_.batch * args_.out_h; }
  std::pair<int, int> InputRows(size_t, int r0, int r1) const override {
    return WindowRows(r0, r1, args_.out_h, args_.in_h, args_.stride,
                      args_.pad_top, args_.kernel);
  }
  void RunRows(const float* const* inputs, float* output, int r0,
               int r1) const override {
    ConvArgs a = args_;
    a.x = inputs[0];
    a.y = output;
    run_(a, r0, r1, 0, panels_);
  }
  int RowBands(int threads) const override {
    return RowBandsFor(Work(), threads, OutputRows());
  }

  void SetTensors(int x, int y) {
    inputs_ = {x};
    output_ = y;
  }

 private:
  double Work() const {
    // Starting from a double keeps the product from overflowing int on large images.
    return double(args_.batch) * args_.out_h * args_.out_w * args_.kernel *
           args_.kernel * args_.cin * computed_;
  }

  KernelIsa isa_;
  ConvArgs args_;
  ConvFn run_ = nullptr;
  int panels_ = 0;
  double computed_ = 0;
  AlignedBuffer weights_, bias_;
};

// A bilinear resize driven by taps computed once at construction. It can absorb a following ADD,
// whose activation it applies itself because the resize kernels take no clamp range.
class ResizeOp : public CpuOp {
 public:
  ResizeOp(const ResizeArgs& shape, bool align_corners, bool half_pixel_centers,
           KernelIsa isa)
      : isa_(isa), args_(shape) {
    // Runs the same conversion for both axes: input height to output height into rows_, then
    // widths into cols_.
    for (const auto& taps :
         {std::make_pair(
              &rows_, kernels::BilinearTaps(args_.in_h, args_.out_h,
                                            align_corners, half_pixel_centers)),
          std::make_pair(&cols_, kernels::BilinearTaps(args_.in_w, args_.out_w,
                                                       align_corners,
                                                       half_pixel_centers))}) {
      for (const kernels::BilinearTap& t : taps.second) {
        taps.first->push_back({t.lo, t.hi, t.weight});
      }
    }
    for (const ResizeTap& t : cols_) {
      col_lo_.push_back(t.lo);
      col_hi_.push_back(t.hi);
      col_weight_.push_back(t.weight);
    }
    // Taken only after the vectors are complete, since growing a vector can move its storage and
    // leave these pointers dangling.
    args_.rows = rows_.data();
    args_.cols = cols_.data();
    args_.col_lo = col_lo_.data();
    args_.col_hi = col_hi_.data();
    args_.col_weight = col_weight_.data();
    // Checked on the actual taps, not assumed from the options, because the flag promises that a
    // vector's taps lie between its first lo and last hi.
    args_.cols_ascending = std::is_sorted(col_lo_.begin(), col_lo_.end()) &&
                           std::is_sorted(col_hi_.begin(), col_hi_.end());
    run_ = isa == KernelIsa::kAvx512 ? ResizeAvx512
           : isa == KernelIsa::kAvx2 ? ResizeAvx2
                                     : ResizePlain;
  }

  std::string Describe() const override {
    return absl::StrCat("bilinear resize ", args_.channels,
                        residual_ ? " + add " : " ", KernelIsaName(isa_));
  }

  // A resize has no activation of its own that would have to come before the add, so one free
  // residual slot is enough.
  bool CanFuseResidual() const override { return !residual_; }
  void FuseResidual(int residual, int output, float min, float max) override {
    residual_ = true;
    inputs_.push_back(residual);
    output_ = output;
    // Kept outside args_, for RunRows to apply after the kernel.
    min_ = min;
    max_ = max;
  }

  void Run(const float* const* inputs, float* output,
           WorkerPool* pool) const override {
    const int rows = OutputRows();
    const int threads = Threads(pool);
    if (threads == 1) {
      RunRows(inputs, output, 0, rows);
      return;
    }
    // Rounding up can leave fewer items than bands, so the count is derived again from per: 10
    // rows in 6 bands give 2 rows each and 5 items.
    const int per = CeilDiv(rows, RowBands(threads));
    pool->Run(CeilDiv(rows, per), [&](int item) {
      RunRows(inputs, output, item * per, std::min(rows, (item + 1) * per));
    });
  }

  int OutputRows() const override { return args_.batch * args_.out_h; }
  std::pair<int, int> InputRows(size_t input, int r0, int r1) const override {
    if (input > 0 || r0 >= r1) return {r0, r1};  // the residual
    const int n0 = r0 / args_.out_h, n1 = (r1 - 1) / args_.out_h;
    // A band inside one image scans just its own rows. One that crosses images scans every output
    // row, which may report more input than is needed but never less.
    const int y0 = n0 == n1 ? r0 % args_.out_h : 0;
    const int y1 = n0 == n1 ? (r1 - 1) % args_.out_h : args_.out_h - 1;
    int lo = args_.in_h, hi = 0;
    for (int y = y0; y <= y1; ++y) {
      // Takes both taps of each row without assuming which is larger; the + 1 makes the end
      // exclusive, so taps 2 and 3 give [2, 4).
      lo = std::min({lo, rows_[y].lo, rows_[y].hi});
      hi = std::max({hi, rows_[y].lo + 1, rows_[y].hi + 1});
    }
    return {n0 * args_.in_h + lo, n1 * args_.in_h + hi};
  }
  void RunRows(const float* const* inputs, float* output, int r0,
               int r1) const override {
    ResizeArgs a = args_;
    a.x = inputs[0];
    a.residual = residual_ ? inputs[1] : nullptr;
    a.y = output;
    run_(a, r0, r1);
    // The fused ADD's activation, when it has one.
    if (min_ != -kInf || max_ != kInf) {
      // Clamps only the rows of this band, so bands running at the same time do not touch each
      // other's output.
      const size_t row_size = static_cast<size_t>(a.out_w) * a.channels;
      for (float* v = output + r0 * row_size; v < output + r1 * row_size; ++v) {
        *v = std::min(std::max(*v, min_), max_);
      }
    }
  }
  // A resized value costs about as much as 40 multiply-adds of a GEMM.
  int RowBands(int threads) const override {
    return RowBandsFor(40.0 * OutputRows() * args_.out_w * args_.channels,
                       threads, OutputRows());
  }

  void SetTensors(int x, int y) {
    inputs_ = {x};
    output_ = y;
  }

 private:
  KernelIsa isa_;
  ResizeArgs args_;
  // These vectors back the pointers in args_ and must not change once the constructor has
  // finished.
  std::vector<ResizeTap> rows_, cols_;
  std::vector<int> col_lo_, col_hi_;
  std::vector<float> col_weight_;
  void (*run_)(const ResizeArgs&, int, int) = nullptr;
  bool residual_ = false;
  // The infinite defaults make RunRows skip its clamping pass.
  float min_ = -kInf, max_ = kInf;
};

// A depthwise convolution with one filter per channel. Work is split by output rows alone, and
// each item computes the channels in full.
class DepthwiseOp : public CpuOp {
 public:
  DepthwiseOp(const DepthwiseArgs& shape, const GraphTensor& filter,
              const GraphTensor* bias, KernelIsa isa)
      : isa_(isa), args_(shape) {
    const int k2 = args_.kernel * args_.kernel, c = args_.channels;
    weights_ = AlignedBuffer(static_cast<size_t>(k2) * args_.channels_padded *
                             sizeof(float));
    bias_ = AlignedBuffer(args_.channels_padded * sizeof(float));
    for (int t = 0; t < k2; ++t) {
      // Copies one tap at a time because source and destination rows differ in length: with 20
      // channels padded to 32, tap t moves from 20 * t to 32 * t, and the 12 slots after it stay
      // zero.
      std::memcpy(
          Floats(weights_) + static_cast<size_t>(t) * args_.channels_padded,
          filter.float_data + static_cast<size_t>(t) * c, c * sizeof(float));
    }
    if (bias != nullptr) {
      std::memcpy(bias_.data(), bias->float_data, c * sizeof(float));
    }
    args_.weights = Floats(weights_);
    args_.bias = Floats(bias_);
    run_ = isa == KernelIsa::kAvx512 ? DepthwiseAvx512
           : isa == KernelIsa::kAvx2 ? DepthwiseAvx2
                                     : DepthwisePlain;
  }

  std::string Describe() const override {
    return absl::StrCat("depthwise ", args_.kernel, "x", args_.kernel, "/",
                        args_.stride, " ", args_.channels, " ",
                        KernelIsaName(isa_));
  }

  void Run(const float* const* inputs, float* output,
           WorkerPool* pool) const override {
    const int rows = OutputRows();
    const int threads = Threads(pool);
    if (threads == 1) {
      RunRows(inputs, output, 0, rows);
      return;
    }
    // per is rounded up, so the last item may be shorter than the others.
    const int per = CeilDiv(rows, RowBands(threads));
    pool->Run(CeilDiv(rows, per), [&](int item) {
      RunRows(inputs, output, item * per, std::min(rows, (item + 1) * per));
    });
  }

  int OutputRows() const override { return args_.batch * args_.out_h; }
  std::pair<int, int> InputRows(size_t, int r0, int r1) const override {
    return WindowRows(r0, r1, args_.out_h, args_.in_h, args_.stride,
                      args_.pad_top, args_.kernel);
  }
  void RunRows(const float* const* inputs, float* output, int r0,
               int r1) const override {
    DepthwiseArgs a = args_;
    a.x = inputs[0];
    a.y = output;
    run_(a, r0, r1);
  }
  // A depthwise multiply-add costs about three of a GEMM's.
  int RowBands(int threads) const override {
    // Uses the padded channel count, so 20 channels are charged as 32.
    return RowBandsFor(3.0 * OutputRows() * args_.out_w *
                           args_.channels_padded * args_.kernel * args_.kernel,
                       threads, OutputRows());
  }

  void SetTensors(int x, int y) {
    inputs_ = {x};
    output_ = y;
  }

 private:
  KernelIsa isa_;
  DepthwiseArgs args_;
  DepthwiseFn run_ = nullptr;
  AlignedBuffer weights_, bias_;
};

const GraphTensor* OptionalTensor(const ModelGraph& graph,
                                  const GraphOperator& op, size_t i) {
  // An index that is absent or negative means the operator has no such input. For a bias the null
  // result leaves zeros in the packed copy.
  return i < op.inputs.size() && op.inputs[i] >= 0
             ? &graph.tensors[op.inputs[i]]
             : nullptr;
}

// A 1x1 convolution with stride 1 is one GEMM over all pixels; other
// square convolutions go through the tap lists of ConvOp.
std::unique_ptr<CpuOp> PlanConv(const ModelGraph& graph,
                                const GraphOperator& op, KernelIsa isa) {
  const auto* p = std::get_if<Conv2DParams>(&op.params);
  if (p == nullptr) return nullptr;
  const GraphTensor& x = graph.tensors[op.inputs[0]];
  const GraphTensor& filter = graph.tensors[op.inputs[1]];
  const GraphTensor& y = graph.tensors[op.outputs[0]];
  const int k = filter.shape[1];
  float min, max;
  // The filter depth must equal the input depth, which excludes grouped convolutions. ClampRange
  // also fills min and max here, so they are set whenever this test passes.
  if (filter.shape[2] != k || filter.shape[3] != x.shape[3] ||
      !ClampRange(p->activation, &min, &max) || p->stride_h != p->stride_w) {
    return nullptr;
  }
  // A 1x1 filter with a larger stride skips pixels, so it needs ConvOp as well. Dilation is
  // checked only for k > 1, because spreading a single tap changes nothing.
  if (k > 1 || p->stride_h != 1) {
    if (k > kMaxConvKernel ||
        (k > 1 && (p->dilation_h != 1 || p->dilation_w != 1))) {
      return nullptr;
    }
    ConvArgs a;
    a.batch = x.shape[0];
    a.in_h = x.shape[1];
    a.in_w = x.shape[2];
    a.cin = x.shape[3];
    a.out_h = y.shape[1];
    a.out_w = y.shape[2];
    a.cout = y.shape[3];
    a.kernel = k;
    a.stride = p->stride_h;
    a.min = min;
    a.max = max;
    const Pads pads = WindowPads(p->padding, a.in_h, a.in_w, a.out_h, a.out_w,
                                 k, k, a.stride, a.stride, 1, 1);
    a.pad_top = static_cast<int>(pads.top);
    a.pad_left = static_cast<int>(pads.left);
    auto result =
        std::make_unique<ConvOp>(a, filter, OptionalTensor(graph, op, 2), isa);
    result->SetTensors(op.inputs[0], op.outputs[0]);
    return result;
  }
  // With one tap and stride 1 neither SAME nor VALID adds padding, so input and output pixels
  // match one to one.
  auto result = std::make_unique<PointwiseOp>(
      x, filter, OptionalTensor(graph, op, 2), min, max, isa);
  result->SetTensors(op.inputs[0], op.outputs[0]);
  return result;
}

std::unique_ptr<CpuOp> PlanDepthwise(const ModelGraph& graph,
                                     const GraphOperator& op, KernelIsa isa) {
  const auto* p = std::get_if<DepthwiseConv2DParams>(&op.params);
  // Refuses strides and dilations that the vector kernels do not cover, even for the plain form,
  // so the choice of operators does not depend on the instruction set.
  if (p == nullptr || p->stride_h != p->stride_w ||
      (p->stride_h != 1 && p->stride_h != 2) || p->dilation_h != 1 ||
      p->dilation_w != 1) {
    return nullptr;
  }
  const GraphTensor& x = graph.tensors[op.inputs[0]];
  const GraphTensor& filter = graph.tensors[op.inputs[1]];
  const GraphTensor& y = graph.tensors[op.outputs[0]];
  const int k = filter.shape[1];
  // A channel multiplier above 1 would make the filter deeper than the input, so the last test
  // leaves only a multiplier of 1.
  if ((k != 3 && k != 5) || filter.shape[2] != k ||
      filter.shape[3] != x.shape[3]) {
    return nullptr;
  }
  DepthwiseArgs a;
  if (!ClampRange(p->activation, &a.min, &a.max)) return nullptr;
  a.batch = x.shape[0];
  a.in_h = x.shape[1];
  a.in_w = x.shape[2];
  a.channels = x.shape[3];
  // Rounds up to whole groups of 16, as the packed weights and bias require: 20 becomes 32, and 32
  // stays.
  a.channels_padded = CeilDiv(a.channels, 16) * 16;
  a.out_h = y.shape[1];
  a.out_w = y.shape[2];
  a.kernel = k;
  a.stride = p->stride_h;
  const Pads pads = WindowPads(p->padding, a.in_h, a.in_w, a.out_h, a.out_w, k,
                               k, a.stride, a.stride, 1, 1);
  a.pad_top = static_cast<int>(pads.top);
  a.pad_left = static_cast<int>(pads.left);
  auto result = std::make_unique<DepthwiseOp>(
      a, filter, OptionalTensor(graph, op, 2), isa);
  result->SetTensors(op.inputs[0], op.outputs[0]);
  return result;
}

std::unique_ptr<CpuOp> PlanResize(const ModelGraph& graph,
                                  const GraphOperator& op, KernelIsa isa) {
  const auto* p = std::get_if<ResizeParams>(&op.params);
  if (p == nullptr) return nullptr;
  const GraphTensor& x = graph.tensors[op.inputs[0]];
  const GraphTensor& y = graph.tensors[op.outputs[0]];
  ResizeArgs a;
  a.batch = x.shape[0];
  a.in_h = x.shape[1];
  a.in_w = x.shape[2];
  a.channels = x.shape[3];
  a.out_h = y.shape[1];
  a.out_w = y.shape[2];
  // Only sizes are passed in; the constructor derives the taps from them and the two alignment
  // options.
  auto result = std::make_unique<ResizeOp>(a, p->align_corners,
                                           p->half_pixel_centers, isa);
  result->SetTensors(op.inputs[0], op.outputs[0]);
  return result;
}

}  // namespace

// Expresses an activation as a lower and an upper bound. On false the outputs are left unwritten,
// so the caller must not read them.
bool ClampRange(Activation activation, float* min, float* max) {
  switch (activation) {
    case Activation::kNone:
      *min = -kInf, *max = kInf;
      return true;
    case Activation::kRelu:
      *min = 0, *max = kInf;
      return true;
    case Activation::kReluN1To1:
      *min = -1, *max = 1;
      return true;
    case Activation::kRelu6:
      *min = 0, *max = 6;
      return true;
    default:
      return false;
  }
}

// Filters by operator kind first, then runs the full check, and only then plans. That order
// matters: the Plan functions index shapes and inputs directly, without testing ranks or counts
// themselves.
std::unique_ptr<CpuOp> PlanCpuOp(const ModelGraph& graph,
                                 const GraphOperator& op, KernelIsa isa) {
  if (isa == KernelIsa::kNone) return nullptr;
  const bool conv = op.builtin_code == BuiltinOperator_CONV_2D;
  const bool depthwise = op.builtin_code == BuiltinOperator_DEPTHWISE_CONV_2D;
  const bool resize = op.builtin_code == BuiltinOperator_RESIZE_BILINEAR;
  if (!conv && !depthwise && !resize) return nullptr;
  // The XNNPACK mapping checks everything about the operator's tensors
  // (types, ranks, constant weights, shapes that follow the options); our
  // kernels take a subset of what it accepts.
  if (!PlanXnnpackNode(graph, op).ok()) return nullptr;
  if (resize) return PlanResize(graph, op, isa);
  return conv ? PlanConv(graph, op, isa) : PlanDepthwise(graph, op, isa);
}

}  // namespace tflite::gpu
