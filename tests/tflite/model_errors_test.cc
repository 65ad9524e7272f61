// Models the interpreter must refuse, each with a clear reason: operators
// the resolver lacks, faulty operator shapes and options, and graphs whose
// types, inputs, outputs or dataflow the runtime cannot run safely.
#include <functional>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/tflite/test_util.h"
#include "tflite/custom_ops.h"
#include "tflite/interpreter_builder.h"
#include "tflite/kernels/register.h"
#include "tflite/testing/model_builder.h"

namespace tflite::testing {
namespace {

using ::testing::HasSubstr;

// One row of the table: `build` fills an empty ModelBuilder with a faulty model, and `name` labels
// the row in failure output. `reason` has to be specific enough that a refusal for some other
// fault does not match it.
struct RefusedCase {
  std::string name;
  std::function<void(ModelBuilder&)> build;
  std::string reason;  // a part of the error message
};

// VALID padding, the same stride both ways, no fused activation and no dilation, so a case that
// uses it varies just the shapes.
Conv2DParams Conv(int stride) {
  return Conv2DParams{Padding::kValid, stride, stride, Activation::kNone, 1, 1};
}

// A 1x4x4x2 input convolved by `filter` into `out`, with its own options.
void ConvModel(ModelBuilder& b, std::vector<int> filter, std::vector<int> out,
               Conv2DParams params, std::vector<int> bias = {}) {
  // The output shape is taken as given, not computed, so a case can declare one that the operands
  // do not produce.
  const int x = b.AddInput({1, 4, 4, 2});
  int count = 1;
  // The constant needs one value per element, so {3, 3, 3, 2} takes 54 ones. The values do not
  // matter for these checks, only the shapes.
  for (int d : filter) count *= d;
  const int w = b.AddConstant(filter, std::vector<float>(count, 1.0f));
  int bias_count = 1;
  for (int d : bias) bias_count *= d;
  // An empty `bias` means no bias tensor, passed to the operator as index -1.
  const int bt = bias.empty()
                     ? -1
                     : b.AddConstant(bias, std::vector<float>(bias_count, 0));
  const int y = b.AddTensor(out);
  b.AddOutput(y);
  b.AddOperator(BuiltinOperator_CONV_2D, {x, w, bt}, {y}, params);
}

// Each case aims at a single fault and keeps the rest of the model plausible, so that the expected
// message is the one reported. Tensor indices follow the order of the Add calls, which matters
// where a reason quotes an index. The table is allocated once and deliberately not freed, so no
// destructor runs at exit.
const std::vector<RefusedCase>& RefusedCases() {
  static const auto* kCases = new std::vector<RefusedCase>{
      {"builtin operator missing from the resolver",
       [](ModelBuilder& b) {
         const int x = b.AddInput({2});
         const int y = b.AddTensor({2});
         b.AddOutput(y);
         // Name and version both appear in the message; with no version given, the operator is at
         // version 1.
         b.AddOperator(BuiltinOperator_GELU, {x}, {y});
       },
       "builtin operator GELU version 1"},
      {"builtin operator at an unknown version",
       [](ModelBuilder& b) {
         const int x = b.AddInput({2});
         const int y = b.AddTensor({2});
         b.AddOutput(y);
         // RELU itself is known to the resolver, so the version, the last argument, is the one
         // thing wrong. The empty braces stand in for the options.
         b.AddOperator(BuiltinOperator_RELU, {x}, {y}, {}, 99);
       },
       "builtin operator RELU version 99"},
      {"custom operator missing from the resolver",
       [](ModelBuilder& b) {
         const int x = b.AddInput({2});
         const int y = b.AddTensor({2});
         b.AddOutput(y);
         b.AddCustomOperator("SomeoneElsesOp", {x}, {y});
       },
       "custom operator \"SomeoneElsesOp\" version 1"},
      {"GPU-only custom operator at version 2",
       [](ModelBuilder& b) {
         const int x = b.AddInput({1, 2, 2, 1});
         const int v = b.AddTensor({1, 1, 1, 1});
         const int i = b.AddTensor({1, 1, 1, 1});
         b.SetOutputs({v, i});
         // The options are well formed and a 2x2 window with stride 2 does turn 2x2 into 1x1,
         // which leaves version 2 as the reason to refuse.
         b.AddCustomOperator(kMaxPoolingWithArgmax2D, {x}, {v, i},
                             EncodePoolCustomOptions({Padding::kValid, 2, 2, 2,
                                                      2, Activation::kNone}),
                             2);
       },
       "\"MaxPoolingWithArgmax2D\" version 2"},
      {"GPU-only custom operator with short options",
       [](ModelBuilder& b) {
         const int x = b.AddInput({1, 2, 2, 1});
         const int v = b.AddTensor({1, 1, 1, 1});
         const int i = b.AddTensor({1, 1, 1, 1});
         b.SetOutputs({v, i});
         // The shapes match the previous case, but the options are just three bytes, too few to
         // decode.
         b.AddCustomOperator(kMaxPoolingWithArgmax2D, {x}, {v, i}, {1, 0, 0});
       },
       "too short"},
      {"GPU-only unpooling whose output does not pool to its input",
       [](ModelBuilder& b) {
         const int v = b.AddInput({1, 2, 2, 1});
         const int i = b.AddInput({1, 2, 2, 1});
         // A 2x2 window with stride 2 pools 6x4 to 3x2, while the values and indices are 2x2. An
         // output of 4x4 would pool back correctly.
         const int y = b.AddTensor({1, 6, 4, 1});
         b.AddOutput(y);
         b.AddCustomOperator(kMaxUnpooling2D, {v, i}, {y},
                             EncodePoolCustomOptions({Padding::kValid, 2, 2, 2,
                                                      2, Activation::kNone}));
       },
       "not the input shape"},
      {"convolution with stride 0 (options table absent)",
       [](ModelBuilder& b) {
         const int x = b.AddInput({1, 4, 4, 2});
         const int w = b.AddConstant({1, 1, 1, 2}, {1, 1});
         const int y = b.AddTensor({1, 4, 4, 1});
         b.AddOutput(y);
         // No options are passed, so the strides read as 0, the default of an absent field. Output
         // sizes divide by the stride, so this must be refused before any shape is computed.
         b.AddOperator(BuiltinOperator_CONV_2D, {x, w, -1}, {y});
       },
       "stride 0"},
      {"VALID convolution window larger than the input",
       [](ModelBuilder& b) {
         // Without padding, a 5x5 window has no position at all on a 4x4 input.
         ConvModel(b, {1, 5, 5, 2}, {1, 1, 1, 1}, Conv(1));
       },
       "does not fit"},
      {"convolution output shape that the inputs do not give",
       [](ModelBuilder& b) {
         // A 3x3 window at stride 1 fits a 4x4 input in 4 - 3 + 1 = 2 places each way, and 3
         // filters give 3 channels. The declared 3x3 output is therefore wrong.
         ConvModel(b, {3, 3, 3, 2}, {1, 3, 3, 3}, Conv(1));
       },
       "the inputs give [1,2,2,3]"},
      {"convolution filter channels that do not divide the input's",
       [](ModelBuilder& b) {
         // The filter's channel count must divide the input's, which allows grouped convolution. 2
         // input channels cannot be split into groups of 3.
         ConvModel(b, {1, 1, 1, 3}, {1, 4, 4, 1}, Conv(1));
       },
       "does not divide"},
      {"convolution bias of the wrong size",
       [](ModelBuilder& b) {
         // There is one bias value per filter, so 2 filters need 2 values, not 3. The output shape
         // is right.
         ConvModel(b, {2, 1, 1, 2}, {1, 4, 4, 2}, Conv(1), {3});
       },
       "the bias has 3 values"},
      {"convolution with a sign-bit activation",
       [](ModelBuilder& b) {
         // The shapes fit, so only the activation is at fault. It is a valid member of the enum,
         // but not one that a convolution accepts.
         ConvModel(b, {1, 1, 1, 2}, {1, 4, 4, 1},
                   {Padding::kValid, 1, 1, Activation::kSignBit, 1, 1});
       },
       "fused activation 5"},
      {"convolution with an unknown padding",
       [](ModelBuilder& b) {
         // The cast forces a number that is not a padding mode into the model, and the message
         // must quote it.
         ConvModel(b, {1, 1, 1, 2}, {1, 4, 4, 1},
                   {static_cast<Padding>(7), 1, 1, Activation::kNone, 1, 1});
       },
       "padding 7"},
      {"convolution dilation beyond any sane window",
       [](ModelBuilder& b) {
         // With 3 taps, the dilated window spans (3 - 1) * 2^30 + 1 = 2^31 + 1 elements, which
         // overflows a 32-bit int. SAME padding is used so that the case does not turn into a
         // VALID window that fails to fit.
         ConvModel(b, {1, 3, 3, 2}, {1, 4, 4, 1},
                   {Padding::kSame, 1, 1, Activation::kNone, 1 << 30, 1});
       },
       "is larger than"},
      {"depthwise multiplier option that disagrees with the shapes",
       [](ModelBuilder& b) {
         const int x = b.AddInput({1, 2, 2, 2});
         // 4 filter channels over 2 input channels mean a multiplier of 2, and the output's 4
         // channels agree. The option below says 3.
         const int w = b.AddConstant({1, 1, 1, 4}, {1, 1, 1, 1});
         const int y = b.AddTensor({1, 2, 2, 4});
         b.AddOutput(y);
         b.AddOperator(BuiltinOperator_DEPTHWISE_CONV_2D, {x, w, -1}, {y},
                       DepthwiseConv2DParams{Padding::kValid, 1, 1, 3,
                                             Activation::kNone, 1, 1});
       },
       "depth_multiplier 3"},
      {"transposed convolution output_shape the input cannot give",
       [](ModelBuilder& b) {
         // With SAME padding and stride 2, an output of 5 comes from ceil(5 / 2) = 3 input
         // elements, but the input has 2. The operand order is output shape, filter, then input.
         const int shape = b.AddInt32Constant({4}, {1, 5, 5, 1});
         const int w = b.AddConstant({1, 2, 2, 1}, {1, 1, 1, 1});
         const int x = b.AddInput({1, 2, 2, 1});
         const int y = b.AddTensor({1, 5, 5, 1});
         b.AddOutput(y);
         b.AddOperator(
             BuiltinOperator_TRANSPOSE_CONV, {shape, w, x}, {y},
             TransposeConvParams{Padding::kSame, 2, 2, Activation::kNone});
       },
       "needs 3 input elements, not 2"},
      {"transposed convolution with a float output_shape",
       [](ModelBuilder& b) {
         // The values are right, since VALID with stride 2 and a 2x2 filter gives (2 - 1) * 2 + 2
         // = 4. Only the float type of the shape tensor is wrong.
         const int shape = b.AddConstant({4}, {1, 4, 4, 1});
         const int w = b.AddConstant({1, 2, 2, 1}, {1, 1, 1, 1});
         const int x = b.AddInput({1, 2, 2, 1});
         const int y = b.AddTensor({1, 4, 4, 1});
         b.AddOutput(y);
         b.AddOperator(
             BuiltinOperator_TRANSPOSE_CONV, {shape, w, x}, {y},
             TransposeConvParams{Padding::kValid, 2, 2, Activation::kNone});
       },
       "constant INT32"},
      {"fully connected input that does not split into rows",
       [](ModelBuilder& b) {
         // The weights expect rows of 3 values, and 5 input values leave 2 over.
         const int x = b.AddInput({1, 5});
         const int w = b.AddConstant({2, 3}, std::vector<float>(6, 1.0f));
         const int y = b.AddTensor({1, 2});
         b.AddOutput(y);
         b.AddOperator(BuiltinOperator_FULLY_CONNECTED, {x, w, -1}, {y});
       },
       "does not split into rows of 3"},
      {"addition of shapes that do not broadcast",
       [](ModelBuilder& b) {
         const int x = b.AddInput({2, 3});
         // The last dimensions are 3 and 2; broadcasting needs them equal or one of them 1.
         const int z = b.AddInput({2, 2});
         const int y = b.AddTensor({2, 3});
         b.AddOutput(y);
         b.AddOperator(BuiltinOperator_ADD, {x, z}, {y}, ArithmeticParams{});
       },
       "do not broadcast"},
      {"concatenation of inputs that disagree off the axis",
       [](ModelBuilder& b) {
         const int x = b.AddInput({1, 2, 3});
         // Along axis 2 the sizes add up correctly, 3 + 3 = 6. The clash is in dimension 1, 2
         // against 3, which has to agree because it is not the concatenation axis.
         const int z = b.AddInput({1, 3, 3});
         const int y = b.AddTensor({1, 2, 6});
         b.AddOutput(y);
         b.AddOperator(BuiltinOperator_CONCATENATION, {x, z}, {y},
                       ConcatenationParams{2, Activation::kNone});
       },
       "does not fit input 0"},
      {"mean over an axis out of range",
       [](ModelBuilder& b) {
         const int x = b.AddInput({1, 2});
         // A rank-2 input has axes 0 and 1, so 2 is the first index past the end.
         const int axes = b.AddInt32Constant({1}, {2});
         const int y = b.AddTensor({1});
         b.AddOutput(y);
         b.AddOperator(BuiltinOperator_MEAN, {x, axes}, {y}, ReducerParams{});
       },
       "axis 2 is out of range"},
      {"mean with axes computed at run time",
       [](ModelBuilder& b) {
         const int x = b.AddInput({1, 2});
         // The axes are a graph input, so their values are not known when the interpreter is built
         // and the output shape cannot be checked then.
         const int axes = b.AddInput({1});
         const int y = b.AddTensor({1});
         b.AddOutput(y);
         b.AddOperator(BuiltinOperator_MEAN, {x, axes}, {y}, ReducerParams{});
       },
       "constant INT32"},
      {"negative padding",
       [](ModelBuilder& b) {
         const int x = b.AddInput({3});
         // The declared output is consistent with cropping, 3 - 1 + 0 = 2, so the negative amount
         // itself has to cause the refusal.
         const int pads = b.AddInt32Constant({1, 2}, {-1, 0});
         const int y = b.AddTensor({2});
         b.AddOutput(y);
         b.AddOperator(BuiltinOperator_PAD, {x, pads}, {y});
       },
       "negative padding"},
      {"resize with both align_corners and half_pixel_centers",
       [](ModelBuilder& b) {
         const int x = b.AddInput({1, 2, 2, 1});
         const int size = b.AddInt32Constant({2}, {4, 4});
         const int y = b.AddTensor({1, 4, 4, 1});
         b.AddOutput(y);
         // The two flags ask for different mappings from output to input pixels, so they exclude
         // each other. The sizes, 2x2 to 4x4, are fine.
         b.AddOperator(BuiltinOperator_RESIZE_BILINEAR, {x, size}, {y},
                       ResizeParams{true, true});
       },
       "cannot both be set"},
      {"reshape that changes the element count",
       [](ModelBuilder& b) {
         const int x = b.AddInput({2, 3});
         // The operator has neither options nor a shape input, so the target is the output
         // tensor's shape: 7 elements against 2 * 3 = 6.
         const int y = b.AddTensor({7});
         b.AddOutput(y);
         b.AddOperator(BuiltinOperator_RESHAPE, {x}, {y});
       },
       "does not hold the 6 input elements"},
      {"squeeze of a dimension that is not 1",
       [](ModelBuilder& b) {
         const int x = b.AddInput({1, 2});
         const int y = b.AddTensor({1});
         b.AddOutput(y);
         // Dimension 1 has size 2, and removing it would lose elements.
         b.AddOperator(BuiltinOperator_SQUEEZE, {x}, {y}, SqueezeParams{{1}});
       },
       "is not 1"},
      {"first input affine-quantised",
       [](ModelBuilder& b) {
         TensorDescription in;
         in.shape = {1, 2};
         in.type = TensorType::kUInt8;
         in.has_quantization = true;
         // These parameters are themselves well formed, mapping q to (q - 128) * 0.5. The model is
         // refused because a graph input is quantised at all.
         in.quantization.scale = {0.5f};
         in.quantization.zero_point = {128};
         b.SetInputs({b.AddTensorDescription(in)});
         // The quantised tensor is the first one added, so it has index 0 and serves as both input
         // and output; no operator is needed to trigger the refusal.
         b.SetOutputs({0});
       },
       "first input"},
      {"graph output of 5 dimensions",
       [](ModelBuilder& b) {
         const int x = b.AddInput({1, 1, 1, 1, 2});
         // RELU keeps the shape, so input and output agree and the rank is all there is to object
         // to.
         const int y = b.AddTensor({1, 1, 1, 1, 2});
         b.AddOutput(y);
         b.AddOperator(BuiltinOperator_RELU, {x}, {y});
       },
       "5 dimensions"},
      {"INT8 activation between operators",
       [](ModelBuilder& b) {
         const int x = b.AddInput({2});
         TensorDescription mid;
         mid.shape = {2};
         // Only the tensor between the two RELUs is INT8. The graph's input and output stay float,
         // so checks on those alone would miss it.
         mid.type = TensorType::kInt8;
         const int m = b.AddTensorDescription(mid);
         const int y = b.AddTensor({2});
         b.AddOutput(y);
         b.AddOperator(BuiltinOperator_RELU, {x}, {m});
         b.AddOperator(BuiltinOperator_RELU, {m}, {y});
       },
       "has type INT8"},
      {"float16 constant used without DEQUANTIZE",
       [](ModelBuilder& b) {
         const int x = b.AddInput({2});
         // The constant feeds ADD directly. Float16 weights are accepted only through a DEQUANTIZE
         // that turns them into float32.
         const int c = b.AddFloat16Constant({2}, {1, 2});
         const int y = b.AddTensor({2});
         b.AddOutput(y);
         b.AddOperator(BuiltinOperator_ADD, {x, c}, {y}, ArithmeticParams{});
       },
       "constant of type FLOAT16"},
      {"DEQUANTIZE of an activation",
       [](ModelBuilder& b) {
         const int x = b.AddInput({2});
         const int y = b.AddTensor({2});
         b.AddOutput(y);
         // The operator reads a graph input, whose values exist only at run time, not a constant
         // that can be converted while building.
         b.AddOperator(BuiltinOperator_DEQUANTIZE, {x}, {y});
       },
       "DEQUANTIZE is supported only on constant inputs"},
      {"operator reading a tensor no one wrote",
       [](ModelBuilder& b) {
         const int x = b.AddInput({2});
         // x is tensor 0, so this one is tensor 1; the message quotes both the index and this
         // name.
         const int orphan = b.AddTensor({2}, "orphan");
         const int y = b.AddTensor({2});
         b.AddOutput(y);
         b.AddOperator(BuiltinOperator_ADD, {x, orphan}, {y},
                       ArithmeticParams{});
       },
       "reads tensor 1 (\"orphan\") before any operator writes it"},
      {"operator writing a constant",
       [](ModelBuilder& b) {
         const int x = b.AddInput({2});
         const int c = b.AddConstant({2}, {1, 2});
         // The constant is also the graph output, so the model has an output and the write to it
         // is what gets refused.
         b.AddOutput(c);
         b.AddOperator(BuiltinOperator_RELU, {x}, {c});
       },
       "writes the constant"},
      {"operator writing the graph input",
       [](ModelBuilder& b) {
         const int x = b.AddInput({2});
         b.AddOutput(x);
         // A graph input has its value before the first operator runs, so writing x would give the
         // tensor a second writer.
         b.AddOperator(BuiltinOperator_RELU, {x}, {x});
       },
       "already holds"},
      {"graph output never written",
       [](ModelBuilder& b) {
         b.AddInput({2});
         // The model has no operators, so nothing could ever produce this output.
         b.AddOutput(b.AddTensor({2}));
       },
       "never written"},
      {"constant graph input",
       [](ModelBuilder& b) {
         const int c = b.AddConstant({2}, {1, 2});
         // The caller is meant to fill graph inputs, which would overwrite a constant's data.
         b.SetInputs({c});
         b.SetOutputs({c});
       },
       "is a constant"},
      {"INT64 side data out of the int32 range",
       [](ModelBuilder& b) {
         const int x = b.AddInput({2});
         // The low 32 bits of 2^40 are all zero. Plain narrowing would read this as no padding,
         // which fits the declared output of 2 elements, so the range must be checked before
         // converting.
         const int pads = b.AddInt64Constant({1, 2}, {int64_t{1} << 40, 0});
         const int y = b.AddTensor({2});
         b.AddOutput(y);
         b.AddOperator(BuiltinOperator_PAD, {x, pads}, {y});
       },
       "does not fit in int32"},
      {"zero-sized activation",
       [](ModelBuilder& b) {
         // One zero dimension makes the element count 0 * 2 = 0, though the shapes agree with each
         // other.
         const int x = b.AddInput({0, 2});
         const int y = b.AddTensor({0, 2});
         b.AddOutput(y);
         b.AddOperator(BuiltinOperator_RELU, {x}, {y});
       },
       "has no elements"},
  };
  return *kCases;
}

TEST(ModelErrorsTest, InterpreterRefusesWithAClearReason) {
  for (const RefusedCase& c : RefusedCases()) {
    SCOPED_TRACE(c.name);
    ModelBuilder builder;
    c.build(builder);
    absl::StatusOr<LoadedModel> loaded = LoadModel(builder.Build());
    // Every model in the table has to load, so that the refusal comes from building the
    // interpreter and not from parsing the file.
    ASSERT_TRUE(loaded.ok()) << loaded.status();

    ops::builtin::BuiltinOpResolver resolver;
    // With the GPU-only operators registered, their cases get past the lookup to the version,
    // option and shape checks instead of failing as missing.
    AddGpuOnlyCustomOps(&resolver);
    // A new reporter for each case keeps an earlier case's message from satisfying this one.
    RecordingErrorReporter reporter;
    std::unique_ptr<Interpreter> interpreter;
    EXPECT_EQ(
        InterpreterBuilder(*loaded->model, resolver, &reporter)(&interpreter),
        kTfLiteError);
    // A failed build must leave the caller's pointer null, not pointing at a half-built
    // interpreter.
    EXPECT_EQ(interpreter, nullptr);
    EXPECT_THAT(reporter.joined(), HasSubstr(c.reason));
  }
}

// The shape of the successful path for the same kind of model, so that the
// refusals above are not refusals of everything.
TEST(ModelErrorsTest, TheSameConvolutionWithConsistentShapesIsAccepted) {
  ModelBuilder builder;
  // The same operands as the refused output-shape case, but with the 2x2 output they really give,
  // and a bias of one value for each of the 3 filters.
  ConvModel(builder, {3, 3, 3, 2}, {1, 2, 2, 3}, Conv(1), {3});
  absl::StatusOr<LoadedModel> loaded = LoadModel(builder.Build());
  ASSERT_TRUE(loaded.ok()) << loaded.status();
  absl::StatusOr<std::unique_ptr<Interpreter>> interpreter =
      BuildReferenceInterpreter(*loaded->model);
  EXPECT_TRUE(interpreter.ok()) << interpreter.status();
}

}  // namespace
}  // namespace tflite::testing
