// Window geometry of the custom operators "MaxPoolingWithArgmax2D" and
// "MaxUnpooling2D" (semantics in tflite/custom_ops.h), and the translation
// between XNNPACK's in-window offsets and the flat indices the graph sees.
//
// XNNPACK's argmax pooling reports, for each output element, the offset
// k = dx * window_h + dy of the maximum inside its window, where padded
// window slots stand for the nearest pixel inside the image, and ties go to
// the first maximum in column-major window order.
//
// Pure functions over caller-owned arrays; safe from any thread.
#ifndef VELMORA_TFLITE_DELEGATES_GPU_ARGMAX_POOLING_H_
#define VELMORA_TFLITE_DELEGATES_GPU_ARGMAX_POOLING_H_

#include <cstdint>

#include "absl/status/statusor.h"
#include "tflite/model_graph.h"

namespace tflite::gpu {

// Where the windows of a 2D pooling fall over an image of height x width.
struct PoolWindow {
  int height = 0, width = 0;          // the image being pooled
  int out_height = 0, out_width = 0;  // the grid of windows
  int filter_h = 1, filter_w = 1;
  int stride_h = 1, stride_w = 1;
  int pad_top = 0, pad_left = 0, pad_bottom = 0, pad_right = 0;

  bool operator==(const PoolWindow&) const = default;
  // XNNPACK's argmax pooling and unpooling need non-overlapping windows that
  // tile the padded image.
  bool FitsXnnpack() const;
};

// The windows of pooling an image of in_h x in_w with `params` into
// out_h x out_w by the SAME/VALID rule; an error when the sizes disagree with
// the rule or the parameters are unusable.
absl::StatusOr<PoolWindow> ComputePoolWindow(const Pool2DParams& params,
                                             int in_h, int in_w, int out_h,
                                             int out_w);

// The windows of a "MaxPoolingWithArgmax2D" operator (over its input) and of
// a "MaxUnpooling2D" operator (over its output, the image it restores).
absl::StatusOr<PoolWindow> ArgmaxPoolWindow(const ModelGraph& graph,
                                            const GraphOperator& op);
absl::StatusOr<PoolWindow> UnpoolWindow(const ModelGraph& graph,
                                        const GraphOperator& op);

// Rewrites XNNPACK's window offsets (`raw`, [batch, out_h, out_w, channels])
// as flat indices (y * width + x) * channels + c, exact in float32.
void RawToFlatIndices(const PoolWindow& window, int batch, int channels,
                      const uint32_t* raw, float* flat);

}  // namespace tflite::gpu

#endif  // VELMORA_TFLITE_DELEGATES_GPU_ARGMAX_POOLING_H_
