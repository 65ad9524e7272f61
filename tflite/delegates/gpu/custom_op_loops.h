// Plain loops for the custom operators where XNNPACK's nodes cannot express
// them: argmax pooling with overlapping or gapped windows, unpooling of
// indices that did not come from XNNPACK's own pooling, and transposed
// convolutions whose output is smaller than their stride (where this
// XNNPACK's deconvolution fails). They follow the same rules as the XNNPACK
// path (argmax ties go to the first maximum in column-major window order), so
// both paths give identical results.
//
// Pure functions over caller-owned arrays; safe from any thread.
#ifndef VELMORA_TFLITE_DELEGATES_GPU_CUSTOM_OP_LOOPS_H_
#define VELMORA_TFLITE_DELEGATES_GPU_CUSTOM_OP_LOOPS_H_

#include <cstdint>

#include "absl/status/statusor.h"
#include "tflite/delegates/gpu/argmax_pooling.h"
#include "tflite/model_graph.h"

namespace tflite::gpu {

// values and flat indices: [batch, out_h, out_w, channels] each, from input
// [batch, height, width, channels].
void ArgmaxPool(const PoolWindow& window, int batch, int channels,
                const float* input, float* values, float* indices);

// Clears output [batch, height, width, channels] and writes each value at the
// flat index beside it in its own image; indices outside the image (or not
// integral) are skipped. `count` is the number of values per image.
void Unpool(int batch, int64_t image_size, int64_t count, const float* values,
            const float* indices, float* output);

// Padding and adjustment of one axis of a transposed convolution producing
// `out` from `in`: the padding a forward convolution of the output back to
// the input would use (`before` rows cropped at the top, `after` at the
// bottom); the adjustment adds the bottom rows that no filter tap reaches,
// which hold the bias alone. An error when `out` does not follow from `in`
// by the SAME/VALID rule or needs an adjustment of a whole stride or more.
struct TransposeAxis {
  int before = 0, after = 0, adjustment = 0;
};
absl::StatusOr<TransposeAxis> TransposePadding(Padding padding, int in, int out,
                                               int kernel, int stride);

// Shapes of a transposed convolution: x [batch, in_h, in_w, in_c], weights
// [out_c, kernel_h, kernel_w, in_c], y [batch, out_h, out_w, out_c].
struct TransposeConvShape {
  int batch, in_h, in_w, in_c;
  int out_h, out_w, out_c;
  int kernel_h, kernel_w;
  int stride_h, stride_w;
  int pad_top, pad_left;  // rows and columns cropped at the top and left
};

// The shapes of a "Convolution2DTransposeBias" operator (x, weights, bias).
absl::StatusOr<TransposeConvShape> TransposeConvBiasShape(
    const ModelGraph& graph, const GraphOperator& op);

// y = bias everywhere, then every input pixel scatters x * weights at the
// stride; taps that land outside y are dropped.
void TransposeConvBias(const TransposeConvShape& s, const float* x,
                       const float* weights, const float* bias, float* y);

}  // namespace tflite::gpu

#endif  // VELMORA_TFLITE_DELEGATES_GPU_CUSTOM_OP_LOOPS_H_
