/*
 * Works out where pooling windows fall over an image and turns in-window offsets of maxima into
 * positions within the whole image. A PoolWindow is built from an operator's shapes and options:
 * the tensors are looked up first, then each axis has its size checked and its padding derived,
 * and a mismatch comes back as an error. Pooling and unpooling share that path. The finished
 * window then drives the index conversion, which does no checks of its own.
 */
#include "tflite/delegates/gpu/argmax_pooling.h"

#include <algorithm>
#include <cmath>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "platform/status_macros.h"

namespace tflite::gpu {
namespace {

// Output size and leading padding of one axis by the SAME/VALID rule.
absl::Status Axis(Padding padding, int in, int filter, int stride, int out,
                  int* before, int* after) {
  if (filter < 1 || stride < 1) {
    return absl::InvalidArgumentError(absl::StrCat("pooling filter ", filter,
                                                   " and stride ", stride,
                                                   " must be positive"));
  }
  // With in 5, filter 2 and stride 2, SAME expects 3 and pads 2 * 2 + 2 - 5 = 1, which goes after
  // the image because 1 / 2 is 0. VALID expects 3 / 2 + 1 = 2 and leaves the fifth row unread.
  int expected, total;
  if (padding == Padding::kSame) {
    expected = (in + stride - 1) / stride;
    total = std::max((expected - 1) * stride + filter - in, 0);
  } else {
    expected = in >= filter ? (in - filter) / stride + 1 : 0;
    total = 0;
  }
  if (expected != out || out < 1) {
    return absl::InvalidArgumentError(
        absl::StrCat("pooled size ", out, " does not follow from size ", in,
                     ", filter ", filter, " and stride ", stride));
  }
  *before = total / 2;
  *after = total - *before;
  return absl::OkStatus();
}

}  // namespace

bool PoolWindow::FitsXnnpack() const {
  // Under SAME, equal stride and filter already make the size tests hold. Under VALID they fail
  // when rows or columns are left over: 5 rows with a filter of 2 give 2 * 2, not 5.
  return stride_h == filter_h && stride_w == filter_w &&
         filter_h * filter_w > 1 &&
         out_height * filter_h == height + pad_top + pad_bottom &&
         out_width * filter_w == width + pad_left + pad_right;
}

absl::StatusOr<PoolWindow> ComputePoolWindow(const Pool2DParams& params,
                                             int in_h, int in_w, int out_h,
                                             int out_w) {
  PoolWindow w;
  w.height = in_h;
  w.width = in_w;
  w.out_height = out_h;
  w.out_width = out_w;
  w.filter_h = params.filter_h;
  w.filter_w = params.filter_w;
  w.stride_h = params.stride_h;
  w.stride_w = params.stride_w;
  VELMORA_RETURN_IF_ERROR(Axis(params.padding, in_h, params.filter_h,
                               params.stride_h, out_h, &w.pad_top,
                               &w.pad_bottom));
  VELMORA_RETURN_IF_ERROR(Axis(params.padding, in_w, params.filter_w,
                               params.stride_w, out_w, &w.pad_left,
                               &w.pad_right));
  return w;
}

namespace {

// The [N, H, W, C] shape of tensor `index`, or an error.
absl::StatusOr<const std::vector<int>*> Image(const ModelGraph& graph,
                                              const std::vector<int>& list,
                                              size_t at, const char* what) {
  // Checked before the lookup, so a bad index gives an error instead of an out-of-bounds read.
  if (at >= list.size() || list[at] < 0 ||
      list[at] >= static_cast<int>(graph.tensors.size())) {
    return absl::InvalidArgumentError(absl::StrCat(what, " is missing"));
  }
  const std::vector<int>& shape = graph.tensors[list[at]].shape;
  if (shape.size() != 4) {
    return absl::InvalidArgumentError(absl::StrCat(what, " is not 4D"));
  }
  // Points into the graph, so the result is good only while the graph's tensors stay in place.
  return &shape;
}

absl::StatusOr<PoolWindow> Window(const GraphOperator& op,
                                  const std::vector<int>& image,
                                  const std::vector<int>& pooled) {
  const Pool2DParams* p = std::get_if<Pool2DParams>(&op.params);
  if (p == nullptr) {
    return absl::InvalidArgumentError(
        absl::StrCat(op.display_name(), " has no pooling options"));
  }
  return ComputePoolWindow(*p, image[1], image[2], pooled[1], pooled[2]);
}

}  // namespace

absl::StatusOr<PoolWindow> ArgmaxPoolWindow(const ModelGraph& graph,
                                            const GraphOperator& op) {
  VELMORA_ASSIGN_OR_RETURN(auto image,
                           Image(graph, op.inputs, 0, "the pooling input"));
  VELMORA_ASSIGN_OR_RETURN(auto pooled,
                           Image(graph, op.outputs, 0, "the pooled values"));
  return Window(op, *image, *pooled);
}

absl::StatusOr<PoolWindow> UnpoolWindow(const ModelGraph& graph,
                                        const GraphOperator& op) {
  // Unpooling is described by the pooling it undoes, so here the output is the image and input 0
  // the grid.
  VELMORA_ASSIGN_OR_RETURN(auto image,
                           Image(graph, op.outputs, 0, "the unpooling output"));
  VELMORA_ASSIGN_OR_RETURN(auto pooled,
                           Image(graph, op.inputs, 0, "the pooled values"));
  return Window(op, *image, *pooled);
}

void RawToFlatIndices(const PoolWindow& w, int batch, int channels,
                      const uint32_t* raw, float* flat) {
  const int64_t count = int64_t{batch} * w.out_height * w.out_width * channels;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t pixel = i / channels;
    const int c = static_cast<int>(i % channels);
    const int ox = static_cast<int>(pixel % w.out_width);
    // The last modulo drops the batch, so positions restart at 0 in every image.
    const int oy = static_cast<int>(pixel / w.out_width % w.out_height);
    const int dy = static_cast<int>(raw[i] % w.filter_h);
    const int dx = static_cast<int>(raw[i] / w.filter_h);
    // The clamp moves a padded slot to the pixel it stands for. On a 4 x 4 image with 3 channels
    // and 2 x 2 windows, raw 3 at oy 1, ox 0, c 2 gives dy 1, dx 1, y 3, x 1 and flat (3 * 4 + 1)
    // * 3 + 2 = 41.
    const int y = std::clamp(oy * w.stride_h + dy - w.pad_top, 0, w.height - 1);
    const int x = std::clamp(ox * w.stride_w + dx - w.pad_left, 0, w.width - 1);
    flat[i] = static_cast<float>((int64_t{y} * w.width + x) * channels + c);
  }
}

}  // namespace tflite::gpu
