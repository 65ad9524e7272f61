/*
 * Scalar loops for max pooling that also records where each maximum was, for the scatter that puts
 * such values back, and for transposed convolution with a bias. The pooling writes positions as
 * floats relative to one image, and the unpooling reads them in that form, adding the image's
 * offset itself. For the transposed convolution, the shape function must succeed first: it checks
 * the graph's tensors and derives the padding per axis, and the loop then runs on that result
 * without further checks.
 */
#include "tflite/delegates/gpu/custom_op_loops.h"

#include <algorithm>
#include <cstring>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "platform/status_macros.h"

namespace tflite::gpu {

void ArgmaxPool(const PoolWindow& w, int batch, int channels,
                const float* input, float* values, float* indices) {
  for (int n = 0; n < batch; ++n) {
    const float* image = input + int64_t{n} * w.height * w.width * channels;
    for (int oy = 0; oy < w.out_height; ++oy) {
      // The window is clipped to the image, so padding never competes for the maximum. With stride
      // 2, pad 1 and filter 3, output row 0 scans input rows 0 and 1.
      const int y0 = std::max(oy * w.stride_h - w.pad_top, 0);
      const int y1 =
          std::min(oy * w.stride_h - w.pad_top + w.filter_h, w.height);
      for (int ox = 0; ox < w.out_width; ++ox) {
        const int x0 = std::max(ox * w.stride_w - w.pad_left, 0);
        const int x1 =
            std::min(ox * w.stride_w - w.pad_left + w.filter_w, w.width);
        const int64_t out =
            ((int64_t{n} * w.out_height + oy) * w.out_width + ox) * channels;
        for (int c = 0; c < channels; ++c) {
          // Column-major scan: the first maximum wins, as in XNNPACK.
          int64_t best = (int64_t{y0} * w.width + x0) * channels + c;
          // The loop order decides ties. In a one-channel image of width 4, equal maxima at
          // indices 1 (row 0, column 1) and 4 (row 1, column 0) yield 4, since column 0 is scanned
          // first.
          for (int x = x0; x < x1; ++x) {
            for (int y = y0; y < y1; ++y) {
              const int64_t at = (int64_t{y} * w.width + x) * channels + c;
              // A NaN fails this test, so it is kept only when it is the window's first element,
              // and then nothing replaces it.
              if (image[at] > image[best]) best = at;
            }
          }
          values[out + c] = image[best];
          indices[out + c] = static_cast<float>(best);
        }
      }
    }
  }
}

void Unpool(int batch, int64_t image_size, int64_t count, const float* values,
            const float* indices, float* output) {
  // Positions that no index names stay zero. When an index repeats within an image, the later
  // value overwrites the earlier one.
  std::memset(output, 0, sizeof(float) * batch * image_size);
  for (int n = 0; n < batch; ++n) {
    for (int64_t i = 0; i < count; ++i) {
      const float at = indices[n * count + i];
      // The range test also rejects NaN before the conversion.
      if (!(at >= 0.0f && at < static_cast<float>(image_size))) continue;
      const int64_t index = static_cast<int64_t>(at);
      // Drops fractional indices rather than rounding them to a neighbouring element.
      if (static_cast<float>(index) != at) continue;
      output[n * image_size + index] = values[n * count + i];
    }
  }
}

// Finds one axis's padding by treating the transposed convolution as the reverse of a forward one:
// `out` must shrink to `in` under the same kernel, stride and padding. Several output sizes can
// pass, which is why the caller supplies `out`.
absl::StatusOr<TransposeAxis> TransposePadding(Padding padding, int in, int out,
                                               int kernel, int stride) {
  if (in < 1 || out < 1 || kernel < 1 || stride < 1) {
    return absl::InvalidArgumentError("sizes and stride must be positive");
  }
  const int forward = padding == Padding::kSame
                          ? (out + stride - 1) / stride
                          : (out >= kernel ? (out - kernel) / stride + 1 : 0);
  if (forward != in) {
    return absl::InvalidArgumentError(absl::StrCat(
        "output size ", out, " does not follow from input size ", in));
  }
  TransposeAxis a;
  // The extent the kernel covers before cropping. For in 3, stride 2 and kernel 3 it is 7; a SAME
  // output of 5 crops one element on each side, while an output of 6 crops one, at the end.
  const int full = (in - 1) * stride + kernel;
  if (padding == Padding::kSame) {
    const int total = std::max(full - out, 0);
    a.before = total / 2;
    a.after = total - a.before;
  }
  // What the cropped extent still lacks at the far end. With VALID padding, in 3, stride 2, kernel
  // 3 and out 8, it is 8 - 7 = 1.
  a.adjustment = out - (full - a.before - a.after);
  if (a.adjustment < 0 || a.adjustment >= stride) {
    return absl::InvalidArgumentError(
        "the output needs an adjustment beyond the stride");
  }
  return a;
}

absl::StatusOr<TransposeConvShape> TransposeConvBiasShape(
    const ModelGraph& graph, const GraphOperator& op) {
  const auto* p = std::get_if<TransposeConvParams>(&op.params);
  if (p == nullptr || op.inputs.size() != 3 || op.outputs.size() != 1) {
    return absl::InvalidArgumentError(
        "Convolution2DTransposeBias needs options, three inputs, one output");
  }
  // The sign test must come first, since a negative index marks an absent input and cannot index
  // the tensors.
  for (int t : op.inputs) {
    if (t < 0 || graph.tensors[t].type != kTfLiteFloat32) {
      return absl::InvalidArgumentError("an input is absent or not float32");
    }
  }
  const GraphTensor& x = graph.tensors[op.inputs[0]];
  const GraphTensor& w = graph.tensors[op.inputs[1]];
  const GraphTensor& b = graph.tensors[op.inputs[2]];
  const GraphTensor& y = graph.tensors[op.outputs[0]];
  // The rank tests come first so that the subscripts after them are valid. Weights are laid out as
  // output channels, height, width, input channels, and both weights and bias must have constant
  // float data.
  if (x.shape.size() != 4 || w.shape.size() != 4 || y.shape.size() != 4 ||
      x.is_constant || w.float_data == nullptr || b.float_data == nullptr ||
      w.shape[3] != x.shape[3] || y.shape[3] != w.shape[0] ||
      b.num_elements() != static_cast<size_t>(w.shape[0]) ||
      y.shape[0] != x.shape[0]) {
    return absl::InvalidArgumentError(
        "Convolution2DTransposeBias shapes do not agree");
  }
  VELMORA_ASSIGN_OR_RETURN(
      auto ah, TransposePadding(p->padding, x.shape[1], y.shape[1], w.shape[1],
                                p->stride_h));
  VELMORA_ASSIGN_OR_RETURN(
      auto aw, TransposePadding(p->padding, x.shape[2], y.shape[2], w.shape[2],
                                p->stride_w));
  TransposeConvShape s;
  s.batch = x.shape[0];
  s.in_h = x.shape[1];
  s.in_w = x.shape[2];
  s.in_c = x.shape[3];
  s.out_h = y.shape[1];
  s.out_w = y.shape[2];
  s.out_c = y.shape[3];
  s.kernel_h = w.shape[1];
  s.kernel_w = w.shape[2];
  s.stride_h = p->stride_h;
  s.stride_w = p->stride_w;
  // Only the leading pads are kept; the loop's bounds tests against out_h and out_w take care of
  // the far edge.
  s.pad_top = ah.before;
  s.pad_left = aw.before;
  return s;
}

void TransposeConvBias(const TransposeConvShape& s, const float* x,
                       const float* weights, const float* bias, float* y) {
  const int64_t pixels = int64_t{s.batch} * s.out_h * s.out_w;
  // The bias goes in once per output pixel before any accumulation, because overlapping kernels
  // add to the same pixel several times.
  for (int64_t p = 0; p < pixels; ++p) {
    std::copy(bias, bias + s.out_c, y + p * s.out_c);
  }
  for (int n = 0; n < s.batch; ++n) {
    for (int iy = 0; iy < s.in_h; ++iy) {
      for (int ix = 0; ix < s.in_w; ++ix) {
        const float* in =
            x + ((int64_t{n} * s.in_h + iy) * s.in_w + ix) * s.in_c;
        for (int ky = 0; ky < s.kernel_h; ++ky) {
          // Each input pixel spreads over a kernel-sized patch of output. With stride 2, kernel 3
          // and pad 1, input row 0 aims at rows -1 to 1 and loses the first, while rows 1 and 2
          // both add to output row 3. Splitting the input rows across threads would therefore race
          // on shared outputs.
          const int oy = iy * s.stride_h + ky - s.pad_top;
          if (oy < 0 || oy >= s.out_h) continue;
          for (int kx = 0; kx < s.kernel_w; ++kx) {
            const int ox = ix * s.stride_w + kx - s.pad_left;
            if (ox < 0 || ox >= s.out_w) continue;
            float* out =
                y + ((int64_t{n} * s.out_h + oy) * s.out_w + ox) * s.out_c;
            for (int co = 0; co < s.out_c; ++co) {
              const float* w =
                  weights +
                  ((int64_t{co} * s.kernel_h + ky) * s.kernel_w + kx) * s.in_c;
              float acc = 0;
              for (int ci = 0; ci < s.in_c; ++ci) acc += in[ci] * w[ci];
              out[co] += acc;
            }
          }
        }
      }
    }
  }
}

}  // namespace tflite::gpu
