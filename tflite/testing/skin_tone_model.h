// A small hand-designed segmentation network: a skin-tone detector in a
// chroma space followed by smoothing. It is deterministic (fixed weights, no
// training), so tests can rely on what it outputs: high (near 1) on
// skin-coloured regions, low (near 0) on grey, blue or green ones.
//
// Input 0: [1, height, width, 4] float32, red, green and blue in 0..1 in
// channels 0..2 (channel 3 is ignored). Output 0: [1, height, width, 1], the
// mask value in 0..1. Height and width must be even.
//
// The graph, per pixel and then over the image:
//   chroma:   u = (Cr - 0.11) / 0.06, v = (Cb + 0.10) / 0.07 with
//             Cr = 0.5 R - 0.4187 G - 0.0813 B, Cb = -0.1687 R - 0.3313 G
//             + 0.5 B (1x1 CONV_2D)
//   score:    s = max(0, 2 (1 - u^2 - v^2)) (MUL, then 1x1 CONV_2D, RELU)
//   pooled:   p, indices = MaxPoolingWithArgmax2D(s), 2x2 windows, stride 2
//   smoothed: a = AVERAGE_POOL_2D(p), 5x5, stride 1, SAME
//   upsampled: t = Convolution2DTransposeBias(a), 4x4 bilinear taps,
//             stride 2, SAME
//   detail:   d = 3x3 DEPTHWISE_CONV_2D of MaxUnpooling2D(p, indices)
//   mask:     LOGISTIC(10 (0.6 t + d) - 5) (ADD, 1x1 CONV_2D, LOGISTIC)
// The three custom operators have no reference kernel: the network runs on
// the GPU delegate only.
#ifndef VELMORA_TFLITE_TESTING_SKIN_TONE_MODEL_H_
#define VELMORA_TFLITE_TESTING_SKIN_TONE_MODEL_H_

#include <string>

namespace tflite::testing {

// The model file's bytes.
std::string BuildSkinToneModel(int width, int height);

}  // namespace tflite::testing

#endif  // VELMORA_TFLITE_TESTING_SKIN_TONE_MODEL_H_
