// The three custom operators that segmentation models built for GPU
// inference use, and the placeholders that let the interpreter accept them.
// They have no reference kernel: only a delegate runs them, and invoking one
// on the reference path fails with a message naming it.
//
// Their options are stored in Operator.custom_options as little-endian int32
// fields in the layout of TensorFlow Lite's C parameter structs (not
// FlexBuffers). Padding there uses 1 = SAME, 2 = VALID (0 is refused).
//
// "MaxPoolingWithArgmax2D" (version 1)
//   options: TfLitePoolParams layout: padding, stride_w, stride_h, filter_w,
//            filter_h[, activation] (at least 20 bytes; activation must be
//            NONE when present).
//   input 0: x [N, H, W, C] float32.
//   output 0: values [N, OH, OW, C]: the maximum of each window, OH and OW by
//            the SAME/VALID pooling rule; padded positions never win.
//   output 1: indices [N, OH, OW, C] float32: the flat position of that
//            maximum inside its image, (y * W + x) * C + c, as an exact
//            integer value (the batch is not counted). Ties go to the first
//            position in column-major window order (x outer, y inner).
//            H * W * C must not exceed 2^24 so that every index is exact in
//            float32.
//
// "MaxUnpooling2D" (version 1)
//   options: as for MaxPoolingWithArgmax2D (the pooling that is undone).
//   input 0: values [N, IH, IW, C]; input 1: indices [N, IH, IW, C] float32,
//            as produced above.
//   output 0: [N, H, W, C], shaped by the output tensor, where pooling
//            [H, W] with the options gives [IH, IW]. Every element is 0
//            except that value (n, y, x, c) is written at flat position
//            indices(n, y, x, c) of image n. Indices outside [0, H * W * C)
//            are ignored. Where windows overlap and two values target one
//            position, which of them lands is unspecified.
//
// "Convolution2DTransposeBias" (version 1)
//   options: TfLiteTransposeConvParams layout: padding, stride_w, stride_h
//            (at least 12 bytes).
//   input 0: x [N, H, W, Cin]; input 1: weights [Cout, KH, KW, Cin]
//            (constant); input 2: bias [Cout] (constant).
//   output 0: [N, OH, OW, Cout], shaped by the output tensor; exactly
//            TRANSPOSE_CONV with bias and no activation: every input pixel
//            scatters x * weights into the output at stride s, with the
//            padding that a forward convolution of the output to the input
//            would use (SAME needs H == ceil(OH / s); VALID needs
//            H == (OH - KH) / s + 1, and rows or columns the filter never
//            reaches hold the bias alone).
//
// The interpreter parses the options into the operator's params in the
// ModelGraph: Pool2DParams for the two pooling operators,
// TransposeConvParams for the convolution.
#ifndef VELMORA_TFLITE_CUSTOM_OPS_H_
#define VELMORA_TFLITE_CUSTOM_OPS_H_

#include <cstdint>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "tflite/model_graph.h"
#include "tflite/op_resolver.h"

namespace tflite {

inline constexpr char kMaxPoolingWithArgmax2D[] = "MaxPoolingWithArgmax2D";
inline constexpr char kMaxUnpooling2D[] = "MaxUnpooling2D";
inline constexpr char kConvolution2DTransposeBias[] =
    "Convolution2DTransposeBias";

// Registers the three operators at version 1 as placeholders whose prepare
// checks shapes and options as described above and which have no invoke.
void AddGpuOnlyCustomOps(MutableOpResolver* resolver);

// True for the three names above.
bool IsGpuOnlyCustomOp(const std::string& name);

// Options of the two pooling operators.
std::vector<uint8_t> EncodePoolCustomOptions(const Pool2DParams& params);
absl::StatusOr<Pool2DParams> DecodePoolCustomOptions(
    absl::Span<const uint8_t> bytes);

// Options of Convolution2DTransposeBias (activation is not stored).
std::vector<uint8_t> EncodeTransposeConvCustomOptions(
    const TransposeConvParams& params);
absl::StatusOr<TransposeConvParams> DecodeTransposeConvCustomOptions(
    absl::Span<const uint8_t> bytes);

}  // namespace tflite

#endif  // VELMORA_TFLITE_CUSTOM_OPS_H_
