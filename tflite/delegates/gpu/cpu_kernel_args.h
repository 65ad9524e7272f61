// The arguments of the delegate's own CPU kernels, and their entry points in
// each instruction-set form. Each call computes one share of an operator
// (a range of pixels and output-channel panels, or a range of output rows),
// so shares can run on different threads at once: they write disjoint
// outputs and only read everything else.
//
// Layouts are NHWC. Packed weights and biases are made by cpu_ops.cc.
#ifndef VELMORA_TFLITE_DELEGATES_GPU_CPU_KERNEL_ARGS_H_
#define VELMORA_TFLITE_DELEGATES_GPU_CPU_KERNEL_ARGS_H_

namespace tflite::gpu {

// y[p][o] = clamp(bias[o] + sum_i x[p][i] * w[o][i] (+ residual[p][o])).
// The weights are packed in panels of `panel` output channels:
// weights[(n * cin + i) * panel + j] = w[n * panel + j][i], zero past cout;
// the bias is padded the same way.
//
// For an output of kLanes * m + kLanes / 2 channels (m <= 3), two pixels'
// outputs fill 2m + 1 whole vectors end to end; the form that computes
// them so (see PairTile in simd_kernels.h) reads the weights and bias laid
// out for two pixels: pair_weights[k * 2 * cout + i] = w[i % cout][k],
// pair_bias[i] = bias[i % cout], i < 2 * cout. Null: not that form.
struct PointwiseArgs {
  const float* x = nullptr;
  const float* residual = nullptr;  // null: no residual
  float* y = nullptr;
  const float* weights = nullptr;
  const float* bias = nullptr;
  const float* pair_weights = nullptr;
  const float* pair_bias = nullptr;
  int cin = 0, cout = 0, panel = 0;
  float min = 0, max = 0;
};

// Depthwise convolution with multiplier 1 and explicit zero padding:
// y[n][oy][ox][c] = clamp(bias[c] + sum_{ky,kx} x[n][oy*s-pad_top+ky]
//                         [ox*s-pad_left+kx][c] * w[ky*k+kx][c]),
// taps outside the input skipped. Weights and bias are padded to
// `channels_padded` (a multiple of 16) with zeros.
struct DepthwiseArgs {
  const float* x = nullptr;
  float* y = nullptr;
  const float* weights = nullptr;
  const float* bias = nullptr;
  int batch = 0, in_h = 0, in_w = 0, channels = 0, channels_padded = 0;
  int out_h = 0, out_w = 0, kernel = 0, stride = 0, pad_top = 0, pad_left = 0;
  float min = 0, max = 0;
};

// A k x k convolution (k <= 7, any stride, groups 1, dilation 1) with
// explicit zero padding; weights packed per panel and tap:
// weights[((n * k * k + ky * k + kx) * cin + i) * panel + j] =
// w[n * panel + j][ky][kx][i]; the bias padded as for PointwiseArgs.
struct ConvArgs {
  const float* x = nullptr;
  float* y = nullptr;
  const float* weights = nullptr;
  const float* bias = nullptr;
  int batch = 0, in_h = 0, in_w = 0, cin = 0;
  int out_h = 0, out_w = 0, cout = 0;
  int kernel = 0, stride = 0, pad_top = 0, pad_left = 0, panel = 0;
  float min = 0, max = 0;
};
constexpr int kMaxConvKernel = 7;
constexpr int kMaxConvTaps = kMaxConvKernel * kMaxConvKernel;

// Bilinear resize along precomputed taps (one per output row and column):
// top = tl + (tr - tl) * col.weight, bottom likewise,
// y = top + (bottom - top) * row.weight (+ residual), per channel.
struct ResizeTap {
  int lo, hi;
  float weight;
};
struct ResizeArgs {
  const float* x = nullptr;
  const float* residual = nullptr;  // null: no residual
  float* y = nullptr;
  const ResizeTap* rows = nullptr;  // out_h of them
  const ResizeTap* cols = nullptr;  // out_w of them
  // The columns' taps again, one array per field, for images of one
  // channel (vectors along the row).
  const int* col_lo = nullptr;
  const int* col_hi = nullptr;
  const float* col_weight = nullptr;
  // Whether col_lo and col_hi never decrease along the row, so the taps of
  // a vector of outputs lie between its first lo and its last hi.
  bool cols_ascending = false;
  int batch = 0, in_h = 0, in_w = 0, channels = 0, out_h = 0, out_w = 0;
};

// Output panel width each form packs for.
constexpr int kPointwisePanelAvx512 = 32;
constexpr int kPointwisePanelAvx2 = 16;
constexpr int kPointwisePanelPlain = 16;

// Pixels [p0, p1) and panels [n0, n1).
void PointwiseAvx512(const PointwiseArgs& a, int p0, int p1, int n0, int n1);
void PointwiseAvx2(const PointwiseArgs& a, int p0, int p1, int n0, int n1);
void PointwisePlain(const PointwiseArgs& a, int p0, int p1, int n0, int n1);

// Output rows [r0, r1) of the batch * out_h rows and panels [n0, n1).
void ConvAvx512(const ConvArgs& a, int r0, int r1, int n0, int n1);
void ConvAvx2(const ConvArgs& a, int r0, int r1, int n0, int n1);
void ConvPlain(const ConvArgs& a, int r0, int r1, int n0, int n1);

// Output rows [r0, r1) of the batch * out_h rows.
void ResizeAvx512(const ResizeArgs& a, int r0, int r1);
void ResizeAvx2(const ResizeArgs& a, int r0, int r1);
void ResizePlain(const ResizeArgs& a, int r0, int r1);

// Output rows [r0, r1) of the batch * out_h rows. The vector forms take
// kernel 3 or 5 and stride 1 or 2; the plain form any.
void DepthwiseAvx512(const DepthwiseArgs& a, int r0, int r1);
void DepthwiseAvx2(const DepthwiseArgs& a, int r0, int r1);
void DepthwisePlain(const DepthwiseArgs& a, int r0, int r1);

}  // namespace tflite::gpu

#endif  // VELMORA_TFLITE_DELEGATES_GPU_CPU_KERNEL_ARGS_H_
