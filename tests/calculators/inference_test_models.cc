/*
 * Builds small TfLite models as serialized strings, runs such strings on the built-in kernels, and
 * moves float vectors into and out of kit Tensors. Each model builder adds tensors, wires
 * operators through the indices it gets back, names the outputs and serializes the result. Random
 * weights come from Values under fixed seeds, so a model built twice in one program carries the
 * same numbers. ReferenceOutputs returns plain float vectors, the same form FloatsOf gives for a
 * Tensor, so the two can be compared directly.
 */
#include "tests/calculators/inference_test_models.h"

#include <cstring>
#include <memory>
#include <random>

#include "absl/status/status.h"
#include "tflite/custom_ops.h"
#include "tflite/interpreter_builder.h"
#include "tflite/kernels/register.h"
#include "tflite/model.h"
#include "tflite/testing/model_builder.h"

namespace kit::testing {

using tflite::testing::ModelBuilder;
using tflite::testing::TensorDescription;
using tflite::testing::TensorType;

std::vector<float> Values(size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(count);
  for (float& x : v) x = dist(rng);
  return v;
}

std::string TwoOutputConvModel(int channels) {
  ModelBuilder b;
  const int x = b.AddInput({1, 16, 16, channels});
  // Filters are laid out as output channels, height, width, input channels, so 3 input channels
  // need 8 * 9 * 3 = 216 weights. The count must follow any change to the shape.
  const int w1 =
      b.AddConstant({8, 3, 3, channels}, Values(8 * 9 * channels, 1));
  const int b1 = b.AddConstant({8}, Values(8, 2));
  const int features = b.AddTensor({1, 16, 16, 8});
  tflite::Conv2DParams relu;
  relu.activation = tflite::Activation::kRelu;
  b.AddOperator(tflite::BuiltinOperator_CONV_2D, {x, w1, b1}, {features}, relu);
  const int w2 = b.AddConstant({1, 1, 1, 8}, Values(8, 3));
  const int b2 = b.AddConstant({1}, {0.1f});
  const int logits = b.AddTensor({1, 16, 16, 1});
  b.AddOperator(tflite::BuiltinOperator_CONV_2D, {features, w2, b2}, {logits},
                tflite::Conv2DParams{});
  const int mask = b.AddTensor({1, 16, 16, 1});
  b.AddOperator(tflite::BuiltinOperator_LOGISTIC, {logits}, {mask});
  // Callers index by this order: entry 0 holds 256 floats (16 * 16 * 1) and entry 1 holds 2048 (16
  // * 16 * 8).
  b.SetOutputs({mask, features});
  return b.Build();
}

std::string CustomOpsModel() {
  ModelBuilder b;
  const int x = b.AddInput({1, 8, 8, 4});
  tflite::Pool2DParams pool;
  // A 2x2 window with stride 2 halves 8x8 to 4x4. The unpooling step gets the same parameters,
  // which is what brings the size back to 8x8.
  pool.filter_w = pool.filter_h = 2;
  pool.stride_w = pool.stride_h = 2;
  const int values = b.AddTensor({1, 4, 4, 4});
  const int indices = b.AddTensor({1, 4, 4, 4});
  b.AddCustomOperator(tflite::kMaxPoolingWithArgmax2D, {x}, {values, indices},
                      tflite::EncodePoolCustomOptions(pool));
  const int unpooled = b.AddTensor({1, 8, 8, 4});
  b.AddCustomOperator(tflite::kMaxUnpooling2D, {values, indices}, {unpooled},
                      tflite::EncodePoolCustomOptions(pool));
  const int w = b.AddConstant({1, 3, 3, 4}, Values(36, 4));
  const int bias = b.AddConstant({1}, {0.25f});
  const int y = b.AddTensor({1, 8, 8, 1});
  b.AddCustomOperator(
      tflite::kConvolution2DTransposeBias, {unpooled, w, bias}, {y},
      tflite::EncodeTransposeConvCustomOptions(tflite::TransposeConvParams{}));
  b.SetOutputs({y});
  return b.Build();
}

std::string QuantizedInputModel() {
  ModelBuilder b;
  TensorDescription in;
  in.shape = {1, 2};
  in.type = TensorType::kUInt8;
  in.has_quantization = true;
  // An affine value is scale * (q - zero_point), so byte 0 stands for -64, 128 for 0 and 255 for
  // 63.5.
  in.quantization.scale = {0.5f};
  in.quantization.zero_point = {128};
  b.SetInputs({b.AddTensorDescription(in)});
  b.SetOutputs({0});
  return b.Build();
}

std::string FiveDimensionalOutputModel() {
  ModelBuilder b;
  const int x = b.AddInput({1, 1, 1, 2, 2});
  const int y = b.AddTensor({1, 1, 1, 2, 2});
  b.AddOperator(tflite::BuiltinOperator_RELU, {x}, {y});
  b.SetOutputs({y});
  return b.Build();
}

std::string TinyModel() {
  ModelBuilder b;
  const int x = b.AddInput({1, 2});
  // One element broadcasts over both values of x: {3, -1} gives {6, -2}.
  const int two = b.AddConstant({1}, {2.0f});
  const int y = b.AddTensor({1, 2});
  b.AddOperator(tflite::BuiltinOperator_MUL, {x, two}, {y},
                tflite::ArithmeticParams{});
  b.SetOutputs({y});
  return b.Build();
}

absl::StatusOr<std::vector<std::vector<float>>> ReferenceOutputs(
    const std::string& bytes, const std::vector<std::vector<float>>& inputs) {
  // The model reads from the caller's bytes without owning them, and the interpreter refers to the
  // model. Declaring the model first means it is destroyed after the interpreter.
  auto model = tflite::FlatBufferModel::VerifyAndBuildFromBuffer(bytes.data(),
                                                                 bytes.size());
  if (!model.ok()) return model.status();
  tflite::ops::builtin::BuiltinOpResolver resolver;
  auto interpreter = tflite::InterpreterBuilder(**model, resolver).Build();
  if (!interpreter.ok()) return interpreter.status();
  // Input tensors have no memory to copy into until allocation has succeeded.
  absl::Status s = (*interpreter)->TryAllocateTensors();
  if (!s.ok()) return s;
  for (size_t i = 0; i < inputs.size(); ++i) {
    TfLiteTensor* t = (*interpreter)->input_tensor(i);
    // Only byte counts are compared. The two-byte input of QuantizedInputModel can match no float
    // vector, so it ends here with an error.
    if (t == nullptr || t->bytes != inputs[i].size() * sizeof(float)) {
      return absl::InvalidArgumentError("input size mismatch");
    }
    std::memcpy(t->data.raw, inputs[i].data(), t->bytes);
  }
  s = (*interpreter)->TryInvoke();
  if (!s.ok()) return s;
  std::vector<std::vector<float>> outputs;
  for (size_t j = 0; j < (*interpreter)->outputs().size(); ++j) {
    const TfLiteTensor* t = (*interpreter)->output_tensor(j);
    // The values are copied because the tensor memory goes away with the interpreter on return.
    // They are read as float32 whatever the tensor's type, so the model's outputs must be float.
    outputs.emplace_back(t->data.f, t->data.f + t->bytes / sizeof(float));
  }
  return outputs;
}

Tensor FloatTensor(const Tensor::Shape& shape,
                   const std::vector<float>& values) {
  absl::StatusOr<Tensor> t =
      Tensor::Create(Tensor::ElementType::kFloat32, shape);
  if (!t.ok()) return Tensor();
  if (values.empty()) return *std::move(t);
  // The smaller size wins: six values for a four-float tensor copy 16 bytes, not 24. The temporary
  // write view lasts until the end of this statement, so it covers the whole copy.
  std::memcpy(t->GetCpuWriteView().data(), values.data(),
              std::min(t->bytes(), values.size() * sizeof(float)));
  return *std::move(t);
}

std::vector<float> FloatsOf(const Tensor& tensor) {
  // Held in a named variable so that the view outlives the copy made from its pointer below.
  const Tensor::CpuReadView view = tensor.GetCpuReadView();
  const float* f = view.buffer<float>();
  if (f == nullptr) return {};
  return std::vector<float>(f, f + tensor.bytes() / sizeof(float));
}

}  // namespace kit::testing
