#include "tflite/testing/skin_tone_model.h"

#include <vector>

#include "tflite/custom_ops.h"
#include "tflite/testing/model_builder.h"

namespace tflite::testing {
namespace {

// Chroma of a colour in 0..1 and the skin-tone centre and spread in it.
constexpr float kCrCentre = 0.11f;
constexpr float kCrSpread = 0.06f;
constexpr float kCbCentre = -0.10f;
constexpr float kCbSpread = 0.07f;
// The score is kScoreGain (1 - u^2 - v^2), so skin tones away from the
// centre still score high.
constexpr float kScoreGain = 2.0f;
// The final sigmoid: LOGISTIC(kSharpness * (0.6 t + d) - kSharpness / 2).
constexpr float kSharpness = 10.0f;
constexpr float kSmoothWeight = 0.6f;
// Each 3x3 window over the unpooled map holds about 2.25 of the 2x2 cells'
// maxima; this weight gives their sum about 0.45 of the local value.
constexpr float kDetailWeight = 0.2f;

}  // namespace

std::string BuildSkinToneModel(int width, int height) {
  ModelBuilder b;
  b.set_description("Velmora skin-tone segmentation network");
  const int h2 = height / 2;
  const int w2 = width / 2;

  const int input = b.AddInput({1, height, width, 4}, "image");

  // u and v of the chroma, one 1x1 convolution over R, G, B (channel 3
  // weighs nothing).
  const int chroma_weights = b.AddConstant(
      {2, 1, 1, 4},
      {0.5f / kCrSpread, -0.4187f / kCrSpread, -0.0813f / kCrSpread, 0.0f,
       -0.1687f / kCbSpread, -0.3313f / kCbSpread, 0.5f / kCbSpread, 0.0f},
      "chroma/weights");
  const int chroma_bias = b.AddConstant(
      {2}, {-kCrCentre / kCrSpread, -kCbCentre / kCbSpread}, "chroma/bias");
  const int chroma = b.AddTensor({1, height, width, 2}, "chroma");
  b.AddOperator(BuiltinOperator_CONV_2D, {input, chroma_weights, chroma_bias},
                {chroma}, Conv2DParams{});

  const int squares = b.AddTensor({1, height, width, 2}, "squares");
  b.AddOperator(BuiltinOperator_MUL, {chroma, chroma}, {squares},
                ArithmeticParams{});

  const int score_weights =
      b.AddConstant({1, 1, 1, 2}, {-kScoreGain, -kScoreGain}, "score/weights");
  const int score_bias = b.AddConstant({1}, {kScoreGain}, "score/bias");
  const int score = b.AddTensor({1, height, width, 1}, "score");
  Conv2DParams relu;
  relu.activation = Activation::kRelu;
  b.AddOperator(BuiltinOperator_CONV_2D, {squares, score_weights, score_bias},
                {score}, relu);

  Pool2DParams halve;
  halve.padding = Padding::kValid;
  halve.stride_w = halve.stride_h = 2;
  halve.filter_w = halve.filter_h = 2;
  const int pooled = b.AddTensor({1, h2, w2, 1}, "pooled");
  const int indices = b.AddTensor({1, h2, w2, 1}, "pooled/indices");
  b.AddCustomOperator(kMaxPoolingWithArgmax2D, {score}, {pooled, indices},
                      EncodePoolCustomOptions(halve));

  Pool2DParams smooth;
  smooth.padding = Padding::kSame;
  smooth.filter_w = smooth.filter_h = 5;
  const int smoothed = b.AddTensor({1, h2, w2, 1}, "smoothed");
  b.AddOperator(BuiltinOperator_AVERAGE_POOL_2D, {pooled}, {smoothed}, smooth);

  // Bilinear upsampling by 2: taps 1/4, 3/4, 3/4, 1/4 along each axis.
  const float taps[4] = {0.25f, 0.75f, 0.75f, 0.25f};
  std::vector<float> bilinear;
  for (float ty : taps) {
    for (float tx : taps) bilinear.push_back(ty * tx);
  }
  const int up_weights = b.AddConstant({1, 4, 4, 1}, bilinear, "up/weights");
  const int up_bias = b.AddConstant({1}, {0.0f}, "up/bias");
  const int upsampled = b.AddTensor({1, height, width, 1}, "upsampled");
  TransposeConvParams up;
  up.padding = Padding::kSame;
  up.stride_w = up.stride_h = 2;
  b.AddCustomOperator(kConvolution2DTransposeBias,
                      {smoothed, up_weights, up_bias}, {upsampled},
                      EncodeTransposeConvCustomOptions(up));

  const int unpooled = b.AddTensor({1, height, width, 1}, "unpooled");
  b.AddCustomOperator(kMaxUnpooling2D, {pooled, indices}, {unpooled},
                      EncodePoolCustomOptions(halve));
  const int detail_weights = b.AddConstant(
      {1, 3, 3, 1}, std::vector<float>(9, kDetailWeight), "detail/weights");
  const int detail_bias = b.AddConstant({1}, {0.0f}, "detail/bias");
  const int detail = b.AddTensor({1, height, width, 1}, "detail");
  b.AddOperator(BuiltinOperator_DEPTHWISE_CONV_2D,
                {unpooled, detail_weights, detail_bias}, {detail},
                DepthwiseConv2DParams{});

  // 0.6 t + d, then the sigmoid's scale and offset in one 1x1 convolution.
  const int smooth_scale =
      b.AddConstant({1}, {kSmoothWeight}, "blend/smooth_weight");
  const int scaled = b.AddTensor({1, height, width, 1}, "blend/scaled");
  b.AddOperator(BuiltinOperator_MUL, {upsampled, smooth_scale}, {scaled},
                ArithmeticParams{});
  const int blended = b.AddTensor({1, height, width, 1}, "blend");
  b.AddOperator(BuiltinOperator_ADD, {scaled, detail}, {blended},
                ArithmeticParams{});
  const int logit_weights =
      b.AddConstant({1, 1, 1, 1}, {kSharpness}, "logit/weights");
  const int logit_bias = b.AddConstant({1}, {-kSharpness / 2}, "logit/bias");
  const int logits = b.AddTensor({1, height, width, 1}, "logits");
  b.AddOperator(BuiltinOperator_CONV_2D, {blended, logit_weights, logit_bias},
                {logits}, Conv2DParams{});
  const int mask = b.AddTensor({1, height, width, 1}, "mask");
  b.AddOperator(BuiltinOperator_LOGISTIC, {logits}, {mask});
  b.SetOutputs({mask});
  return b.Build();
}

}  // namespace tflite::testing
