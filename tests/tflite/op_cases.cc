/*
 * Builds a list of small models, each bundled with its input values and hand-worked expected
 * outputs, for checking operator arithmetic. A local helper feeds two things at once: a model
 * builder that receives tensors and operators, and a case record that receives the values a test
 * must supply and compare. Tensors are added first, because the indices they return are what the
 * operators take as inputs and outputs; finishing the case serialises the model and gives the
 * record away. The functions below each append one family of operators to a shared vector, which
 * is built on first use and then handed out by reference.
 */
#include "tests/tflite/op_cases.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "tflite/custom_ops.h"
#include "tflite/float16.h"
#include "tflite/testing/model_builder.h"

namespace tflite::testing {
namespace {

// Writes one case: graph inputs with their values, constants, graph outputs
// with their expected values, then the operators.
class Case {
 public:
  explicit Case(std::string name) { c_.name = std::move(name); }

  // Values are stored in call order, the same order in which the builder receives the graph
  // inputs, so entry i of the record belongs to graph input i. This order can differ from an
  // operator's own input order.
  int In(std::vector<int> shape, std::vector<float> values) {
    c_.inputs.push_back(std::move(values));
    return b_.AddInput(std::move(shape));
  }
  // The values go into the model only. Nothing is added to the recorded inputs, so a constant does
  // not shift the position of later graph inputs.
  int Const(std::vector<int> shape, const std::vector<float>& values) {
    return b_.AddConstant(std::move(shape), values);
  }
  int Int(std::vector<int> shape, const std::vector<int32_t>& values) {
    return b_.AddInt32Constant(std::move(shape), values);
  }
  // Registers a graph output together with its expected values and shape, which stay parallel by
  // position. The shape is passed to AddTensor by name and moved only afterwards; moving it
  // earlier would leave the record with an empty shape.
  int Out(std::vector<int> shape, std::vector<float> expected) {
    const int t = b_.AddTensor(shape);
    b_.AddOutput(t);
    c_.outputs.push_back(std::move(expected));
    c_.output_shapes.push_back(std::move(shape));
    return t;
  }
  // Operators are added in call order, so one that produces an intermediate tensor must be added
  // before the one that reads it. Returning the case allows the chain that ends in Done().
  Case& Op(BuiltinOperator op, std::vector<int> inputs,
           std::vector<int> outputs, OperatorParams params = {},
           int version = 1) {
    b_.AddOperator(op, std::move(inputs), std::move(outputs), std::move(params),
                   version);
    return *this;
  }
  Case& Custom(const char* name, std::vector<int> inputs,
               std::vector<int> outputs, std::vector<uint8_t> options) {
    b_.AddCustomOperator(name, std::move(inputs), std::move(outputs),
                         std::move(options));
    // The flag is derived from the operator name, so a case does not set it by hand. A further
    // Custom call on the same case would overwrite it.
    c_.gpu_only = IsGpuOnlyCustomOp(name);
    return *this;
  }
  Case& Tolerance(float t) {
    c_.tolerance = t;
    return *this;
  }
  // Gives direct access for tensors the helpers above do not cover, such as quantised, float16 or
  // int64 constants and intermediate tensors. Nothing added this way is recorded as an input or
  // expected output.
  ModelBuilder& builder() { return b_; }
  // Must be the last call on a case, and made once: the record is moved out, leaving the name and
  // value lists in an unspecified state.
  OpCase Done() {
    c_.model = b_.Build();
    return std::move(c_);
  }

 private:
  ModelBuilder b_;
  OpCase c_;
};

// Counts up in steps of one, so Iota(4) is 1, 2, 3, 4. In a single-channel image of width W this
// makes pixel (y, x) equal W * y + x + 1, which the worked sums below rely on.
std::vector<float> Iota(int n, float start = 1.0f) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

// Uses one stride and one dilation for both height and width.
Conv2DParams Conv(Padding padding, int stride,
                  Activation act = Activation::kNone, int dilation = 1) {
  return Conv2DParams{padding, stride, stride, act, dilation, dilation};
}

void AddConvolutionCases(std::vector<OpCase>& cases) {
  {
    Case c("CONV_2D VALID 2x2 with bias");
    const int x = c.In({1, 3, 3, 1}, Iota(9));
    const int w = c.Const({1, 2, 2, 1}, {1, 2, 3, 4});
    const int b = c.Const({1}, {0.5f});
    // 1*1+2*2+4*3+5*4 = 37, then 47, 67, 77, each plus the bias.
    const int y = c.Out({1, 2, 2, 1}, {37.5f, 47.5f, 67.5f, 77.5f});
    cases.push_back(
        c.Op(BuiltinOperator_CONV_2D, {x, w, b}, {y}, Conv(Padding::kValid, 1))
            .Done());
  }
  {
    // SAME with stride 2 on 4x4: one pixel of padding, all of it at the
    // bottom and the right. Window sums 54, 45, 72, 54, minus 50, RELU.
    Case c("CONV_2D SAME stride 2 asymmetric padding RELU");
    // The output side is ceil(4 / 2) = 2, so the total padding is (2 - 1) * 2 + 3 - 4 = 1. If that
    // pixel were put at the top and left, the first window would see only 1, 2, 5 and 6, a sum of
    // 14 instead of 54.
    const int x = c.In({1, 4, 4, 1}, Iota(16));
    const int w = c.Const({1, 3, 3, 1}, std::vector<float>(9, 1.0f));
    const int b = c.Const({1}, {-50.0f});
    // The second value is 45 - 50 = -5, which RELU raises to 0; the other three stay positive and
    // show the plain sums.
    const int y = c.Out({1, 2, 2, 1}, {4, 0, 22, 4});
    cases.push_back(c.Op(BuiltinOperator_CONV_2D, {x, w, b}, {y},
                         Conv(Padding::kSame, 2, Activation::kRelu))
                        .Done());
  }
  {
    // Taps at (y, x), (y, x+2), (y+2, x), (y+2, x+2): 4 * v + 24 for the
    // value v = 5y + x + 1 of the top-left tap.
    Case c("CONV_2D VALID dilation 2");
    const int x = c.In({1, 5, 5, 1}, Iota(25));
    // With dilation 2 the 2x2 filter spans 3 pixels, so the output side is 5 - 3 + 1 = 3. The
    // first output is 1 + 3 + 11 + 13 = 28.
    const int w = c.Const({1, 2, 2, 1}, {1, 1, 1, 1});
    const int b = c.Const({1}, {0});
    const int y = c.Out({1, 3, 3, 1}, {28, 32, 36, 48, 52, 56, 68, 72, 76});
    cases.push_back(c.Op(BuiltinOperator_CONV_2D, {x, w, b}, {y},
                         Conv(Padding::kValid, 1, Activation::kNone, 2))
                        .Done());
  }
  {
    // Two groups of two channels: output 0 sums channels 0 and 1, output 1
    // subtracts channel 3 from channel 2. No bias (input index -1).
    Case c("CONV_2D two groups, absent bias");
    const int x = c.In({1, 1, 1, 4}, {1, 2, 3, 4});
    // The group count follows from the shapes: 4 input channels over a filter depth of 2 gives two
    // groups. The outputs are 1 + 2 = 3 and 3 - 4 = -1.
    const int w = c.Const({2, 1, 1, 2}, {1, 1, 1, -1});
    const int y = c.Out({1, 1, 1, 2}, {3, -1});
    cases.push_back(
        c.Op(BuiltinOperator_CONV_2D, {x, w, -1}, {y}, Conv(Padding::kValid, 1))
            .Done());
  }
  {
    // Two output channels per input channel (c * 2 + m): sum of channel 0,
    // its top-left value, half the sum of channel 1, its bottom-right value
    // plus a bias of 1.
    Case c("DEPTHWISE_CONV_2D multiplier 2");
    // Channels are interleaved, so channel 0 is 1, 2, 3, 4 and channel 1 is 10, 20, 30, 40.
    const int x = c.In({1, 2, 2, 2}, {1, 10, 2, 20, 3, 30, 4, 40});
    // The last axis holds the four output channels, so every fourth weight belongs to the same
    // output. Output 2 reads the 0.5 entries: 0.5 * (10 + 20 + 30 + 40) = 50.
    const int w = c.Const({1, 2, 2, 4}, {1, 1, 0.5f, 0, 1, 0, 0.5f, 0,  //
                                         1, 0, 0.5f, 0, 1, 0, 0.5f, 1});
    const int b = c.Const({4}, {0, 0, 0, 1});
    const int y = c.Out({1, 1, 1, 4}, {10, 1, 50, 41});
    cases.push_back(c.Op(BuiltinOperator_DEPTHWISE_CONV_2D, {x, w, b}, {y},
                         DepthwiseConv2DParams{Padding::kValid, 1, 1, 2,
                                               Activation::kNone, 1, 1})
                        .Done());
  }
  {
    // A 2x2 filter dilated to 3x3 over ones with SAME padding (1 on each
    // side) counts the taps inside the input: 1, 2 or 4; plus 3, RELU6.
    Case c("DEPTHWISE_CONV_2D SAME dilation 2 RELU6");
    const int x = c.In({1, 3, 3, 1}, std::vector<float>(9, 1.0f));
    const int w = c.Const({1, 2, 2, 1}, {1, 1, 1, 1});
    const int b = c.Const({1}, {3});
    // Corners give 1 + 3 = 4 and edges 2 + 3 = 5. The centre reaches all four taps, and its 4 + 3
    // = 7 is clipped to 6.
    const int y = c.Out({1, 3, 3, 1}, {4, 5, 4, 5, 6, 5, 4, 5, 4});
    cases.push_back(c.Op(BuiltinOperator_DEPTHWISE_CONV_2D, {x, w, b}, {y},
                         DepthwiseConv2DParams{Padding::kSame, 1, 1, 1,
                                               Activation::kRelu6, 2, 2},
                         2)
                        .Done());
  }
  {
    // SAME with stride 2 and a 3x3 window on 4x4: TF pads nothing before and
    // one row and column after. Both channels hold v = 4y + x + 1. Channel
    // 0 sums its window (54, 45, 72, 54) and adds -50; channel 1 takes the
    // window's top-left tap plus 10 times its bottom-right one, which falls
    // into the padding for all outputs but the first: 1 + 10 * 11, 3, 9, 11,
    // plus 0.5. Padding one before would give 60 for the first instead.
    Case c("DEPTHWISE_CONV_2D SAME stride 2 asymmetric padding");
    std::vector<float> values;
    // Writes every pixel twice in a row, which gives two identical interleaved channels.
    // Differences between the output channels then come only from the weights and the bias.
    for (float v : Iota(16)) values.insert(values.end(), {v, v});
    const int x = c.In({1, 4, 4, 2}, values);
    std::vector<float> weights;
    // Taps run row by row, so tap 0 is the top-left corner and tap 8 the bottom-right one. Each
    // step adds the weight for channel 0, then the one for channel 1.
    for (int tap = 0; tap < 9; ++tap) {
      weights.insert(weights.end(), {1.0f, tap == 0   ? 1.0f
                                           : tap == 8 ? 10.0f
                                                      : 0.0f});
    }
    const int w = c.Const({1, 3, 3, 2}, weights);
    const int b = c.Const({2}, {-50.0f, 0.5f});
    // Without an activation the -5 from 45 - 50 stays visible. The two channels alternate in the
    // list.
    const int y =
        c.Out({1, 2, 2, 2}, {4, 111.5f, -5, 3.5f, 22, 9.5f, 4, 11.5f});
    cases.push_back(c.Op(BuiltinOperator_DEPTHWISE_CONV_2D, {x, w, b}, {y},
                         DepthwiseConv2DParams{Padding::kSame, 2, 2, 1,
                                               Activation::kNone, 1, 1})
                        .Done());
  }
}

void AddTransposeConvCases(std::vector<OpCase>& cases) {
  {
    // Each input pixel becomes a 2x2 block; the bias is added everywhere.
    Case c("TRANSPOSE_CONV VALID stride 2 with bias");
    // The output shape is an operand, and it comes first in the operator's inputs, followed by
    // weights, image and bias. Here it agrees with VALID: (2 - 1) * 2 + 2 = 4 on both axes.
    const int shape = c.Int({4}, {1, 4, 4, 1});
    const int w = c.Const({1, 2, 2, 1}, {1, 1, 1, 1});
    // The image is the third operand of the operator but the only graph input, so it is the only
    // entry in the recorded inputs.
    const int x = c.In({1, 2, 2, 1}, {1, 2, 3, 4});
    const int b = c.Const({1}, {0.5f});
    std::vector<float> expected = {1, 1, 2, 2, 1, 1, 2, 2,
                                   3, 3, 4, 4, 3, 3, 4, 4};
    for (float& v : expected) v += 0.5f;
    const int y = c.Out({1, 4, 4, 1}, expected);
    cases.push_back(
        c.Op(BuiltinOperator_TRANSPOSE_CONV, {shape, w, x, b}, {y},
             TransposeConvParams{Padding::kValid, 2, 2, Activation::kNone}, 3)
            .Done());
  }
  {
    // 3x3 ones, stride 2, SAME to 4x4: the forward convolution of the
    // output pads one row/column at the bottom/right, so input row 0 covers
    // output rows 0-2 and input row 1 rows 2-3. RELU6 clips 10 and 7.
    Case c("TRANSPOSE_CONV SAME stride 2 without bias RELU6");
    // The shape operand decides the size: with SAME and stride 2, a forward convolution maps both
    // 3 and 4 to ceil(n / 2) = 2, so the input alone could not tell them apart.
    const int shape = c.Int({4}, {1, 4, 4, 1});
    const int w = c.Const({1, 3, 3, 1}, std::vector<float>(9, 1.0f));
    const int x = c.In({1, 2, 2, 1}, {1, 2, 3, 4});
    // Overlapping blocks add up. Output (2,2) is touched by all four inputs, 1 + 2 + 3 + 4 = 10,
    // and (3,2) by the lower two, 3 + 4 = 7; both become 6. Output (2,3) is 2 + 4 = 6 without
    // clipping.
    const int y =
        c.Out({1, 4, 4, 1}, {1, 1, 3, 2, 1, 1, 3, 2, 4, 4, 6, 6, 3, 3, 6, 4});
    cases.push_back(
        c.Op(BuiltinOperator_TRANSPOSE_CONV, {shape, w, x}, {y},
             TransposeConvParams{Padding::kSame, 2, 2, Activation::kRelu6}, 4)
            .Done());
  }
  {
    // Impulses of 1 at (0,0) and 10 at (1,1), 3x3 weights 1..9, SAME with
    // stride 1 (one pixel of padding on each side): input (y, x) lands on
    // output (y - 1 + ky, x - 1 + kx), so out(0,0) = w(1,1) + 10 w(0,0) = 15,
    // out(0,1) = w(1,2) + 10 w(0,1) = 26, 8 + 40 = 48, 9 + 50 = 59.
    Case c("TRANSPOSE_CONV SAME stride 1 impulse response");
    const int shape = c.Int({4}, {1, 2, 2, 1});
    const int w = c.Const({1, 3, 3, 1}, Iota(9));
    const int x = c.In({1, 2, 2, 1}, {1, 0, 0, 10});
    const int y = c.Out({1, 2, 2, 1}, {15, 26, 48, 59});
    cases.push_back(
        c.Op(BuiltinOperator_TRANSPOSE_CONV, {shape, w, x}, {y},
             TransposeConvParams{Padding::kSame, 1, 1, Activation::kNone})
            .Done());
  }
  {
    // Weights [Cout, KH, KW, Cin]: output channel 2 sums both inputs.
    Case c("TRANSPOSE_CONV channel layout, bias -1");
    const int shape = c.Int({4}, {1, 1, 1, 3});
    // Read as one row of two weights per output channel: (1, 0), (0, 1) and (1, 1). With the input
    // (1, 2) they give 1, 2 and 3. Swapping the channel axes would mix these rows.
    const int w = c.Const({3, 1, 1, 2}, {1, 0, 0, 1, 1, 1});
    const int x = c.In({1, 1, 1, 2}, {1, 2});
    const int y = c.Out({1, 1, 1, 3}, {1, 2, 3});
    // The absent bias is written as a fourth input of -1 here, whereas the two cases above leave
    // the input out altogether.
    cases.push_back(
        c.Op(BuiltinOperator_TRANSPOSE_CONV, {shape, w, x, -1}, {y},
             TransposeConvParams{Padding::kValid, 1, 1, Activation::kNone}, 3)
            .Done());
  }
}

void AddFullyConnectedCases(std::vector<OpCase>& cases) {
  // Rows [1,2,3] and [4,5,6] times W = [[1,0,-1],[1,1,1]] plus [0,1].
  for (bool keep : {true, false}) {
    Case c(keep ? "FULLY_CONNECTED keep_num_dims RELU"
                : "FULLY_CONNECTED flattened rows");
    const int x = c.In({1, 2, 3}, Iota(6));
    const int w = c.Const({2, 3}, {1, 0, -1, 1, 1, 1});
    const int b = c.Const({2}, {0, 1});
    // The first row gives 1 - 3 = -2 and 6 + 1 = 7, the second 4 - 6 = -2 and 15 + 1 = 16. Keeping
    // the dimensions retains the leading 1 and, with RELU, turns both -2 into 0; otherwise the
    // rows are flattened to [2, 2] and the negatives remain.
    const int y =
        keep ? c.Out({1, 2, 2}, {0, 7, 0, 16}) : c.Out({2, 2}, {-2, 7, -2, 16});
    cases.push_back(
        c.Op(BuiltinOperator_FULLY_CONNECTED, {x, w, b}, {y},
             FullyConnectedParams{keep ? Activation::kRelu : Activation::kNone,
                                  keep})
            .Done());
  }
  {
    // int8 weights with per-row scales 0.5 and 0.25 and zero points 0 and
    // 2 behind DEQUANTIZE: W = [[1,-2],[1,1.5]].
    Case c("FULLY_CONNECTED int8 per-axis weights via DEQUANTIZE");
    const int x = c.In({1, 2}, {3, 1});
    TensorDescription q;
    q.shape = {2, 2};
    q.type = TensorType::kInt8;
    // Row-major, one row per output. The second row becomes (6 - 2) * 0.25 = 1 and (8 - 2) * 0.25
    // = 1.5.
    const int8_t raw[] = {2, -4, 6, 8};
    q.buffer = c.builder().AddBuffer(
        std::string(reinterpret_cast<const char*>(raw), sizeof raw));
    q.has_quantization = true;
    q.quantization.scale = {0.5f, 0.25f};
    q.quantization.zero_point = {0, 2};
    // Axis 0 is the row axis, so the scale and zero point lists need one entry for each of the two
    // rows.
    q.quantization.quantized_dimension = 0;
    const int wq = c.builder().AddTensorDescription(q);
    // Added through the builder and not with Out, because this tensor only links the two operators
    // and has no expected value to compare.
    const int w = c.builder().AddTensor({2, 2});
    // With the input (3, 1) the rows give 3 - 2 = 1 and 3 + 1.5 = 4.5.
    const int y = c.Out({1, 2}, {1, 4.5f});
    c.Op(BuiltinOperator_DEQUANTIZE, {wq}, {w}, {}, 2);
    cases.push_back(
        c.Op(BuiltinOperator_FULLY_CONNECTED, {x, w, -1}, {y}).Done());
  }
  {
    Case c("FULLY_CONNECTED float16 weights via DEQUANTIZE");
    const int x = c.In({1, 2}, {4, 8});
    // Both weights are powers of two and exact in float16, so the conversion adds no error: 4 *
    // 0.5 + 8 * 0.25 = 4.
    const int wh = c.builder().AddFloat16Constant({1, 2}, {0.5f, 0.25f});
    const int w = c.builder().AddTensor({1, 2});
    const int y = c.Out({1, 1}, {4});
    c.Op(BuiltinOperator_DEQUANTIZE, {wh}, {w}, {}, 2);
    cases.push_back(
        c.Op(BuiltinOperator_FULLY_CONNECTED, {x, w, -1}, {y}).Done());
  }
}

void AddBinaryCases(std::vector<OpCase>& cases) {
  {
    Case c("ADD broadcast over the last axis RELU");
    const int a = c.In({1, 2, 2, 2}, {1, -2, 3, -4, 5, -6, 7, -8});
    // A shape of {2} lines up with the last axis, so even positions gain 10 and odd ones lose 10.
    // The odd sums, such as -2 - 10 = -12, are cut to 0 by RELU.
    const int b = c.Const({2}, {10, -10});
    const int y = c.Out({1, 2, 2, 2}, {11, 0, 13, 0, 15, 0, 17, 0});
    cases.push_back(c.Op(BuiltinOperator_ADD, {a, b}, {y},
                         ArithmeticParams{Activation::kRelu})
                        .Done());
  }
  {
    // a [1,2,1,2] - b [1,1,3,1]: both broadcast to [1,2,3,2].
    Case c("SUB broadcast of both inputs");
    const int a = c.In({1, 2, 1, 2}, {1, 2, 3, 4});
    const int b = c.In({1, 1, 3, 1}, {10, 20, 30});
    // Output (h, w, c) is a(h, c) - b(w): the first row starts 1 - 10, 2 - 10, then 1 - 20, 2 -
    // 20. Subtraction also shows whether the operands were swapped while broadcasting.
    const int y = c.Out({1, 2, 3, 2}, {-9, -8, -19, -18, -29, -28,  //
                                       -7, -6, -17, -16, -27, -26});
    cases.push_back(c.Op(BuiltinOperator_SUB, {a, b}, {y},
                         ArithmeticParams{Activation::kNone})
                        .Done());
  }
  {
    Case c("MUL elementwise RELU_N1_TO_1");
    const int a = c.In({4}, {0.5f, -3, 2, 0.25f});
    const int b = c.In({4}, {1, 0.5f, -0.25f, 2});
    // Only the second product, -3 * 0.5 = -1.5, leaves the range and is clamped to -1.
    const int y = c.Out({4}, {0.5f, -1, -0.5f, 0.5f});
    cases.push_back(c.Op(BuiltinOperator_MUL, {a, b}, {y},
                         ArithmeticParams{Activation::kReluN1To1})
                        .Done());
  }
  {
    Case c("MUL by a constant scalar RELU6");
    const int a = c.In({1, 1, 1, 3}, {-1, 2, 4});
    // An empty shape means a scalar, which still holds one value. The products -2, 4 and 8 hit the
    // lower bound, the inside and the upper bound of RELU6.
    const int b = c.Const({}, {2});
    const int y = c.Out({1, 1, 1, 3}, {0, 4, 6});
    cases.push_back(c.Op(BuiltinOperator_MUL, {a, b}, {y},
                         ArithmeticParams{Activation::kRelu6})
                        .Done());
  }
  {
    Case c("DIV by a broadcast scalar");
    const int a = c.In({3}, {1, -6, 9});
    // A one-element vector, in contrast to the empty shape used for the scalar above. Dividing by
    // 2 keeps the results exact in float.
    const int b = c.Const({1}, {2});
    const int y = c.Out({3}, {0.5f, -3, 4.5f});
    cases.push_back(c.Op(BuiltinOperator_DIV, {a, b}, {y},
                         ArithmeticParams{Activation::kNone})
                        .Done());
  }
  for (bool max : {true, false}) {
    Case c(max ? "MAXIMUM broadcast" : "MINIMUM broadcast");
    const int a = c.In({2, 2}, {1, 5, 3, -1});
    const int b = c.Const({2}, {2, 2});
    // The constant row (2, 2) is compared with both rows of the input, and the data holds values
    // on either side of 2, so maximum and minimum differ at each position.
    const int y =
        max ? c.Out({2, 2}, {2, 5, 3, 2}) : c.Out({2, 2}, {1, 2, 2, -1});
    cases.push_back(
        c.Op(max ? BuiltinOperator_MAXIMUM : BuiltinOperator_MINIMUM, {a, b},
             {y})
            .Done());
  }
  {
    Case c("PRELU per-channel alpha");
    const int x = c.In({1, 1, 2, 2}, {-1, 2, -3, 4});
    // Alpha has no batch axis and is broadcast over it and the width. The negatives are in channel
    // 0, giving -1 * 0.5 and -3 * 0.5; positive values pass through whatever the alpha.
    const int alpha = c.Const({1, 1, 2}, {0.5f, 0.25f});
    const int y = c.Out({1, 1, 2, 2}, {-0.5f, 2, -1.5f, 4});
    cases.push_back(c.Op(BuiltinOperator_PRELU, {x, alpha}, {y}).Done());
  }
}

void AddPoolingCases(std::vector<OpCase>& cases) {
  {
    // 2x2 windows, stride 2, SAME on 3x3: padding at the bottom/right is
    // left out of the divisor: avg(1,2,4,5), avg(3,6), avg(7,8), 9.
    Case c("AVERAGE_POOL_2D SAME excludes padding");
    const int x = c.In({1, 3, 3, 1}, Iota(9));
    // Dividing by the full window size of 4 would turn the last value from 9 into 2.25.
    const int y = c.Out({1, 2, 2, 1}, {3, 4.5f, 7.5f, 9});
    cases.push_back(
        c.Op(BuiltinOperator_AVERAGE_POOL_2D, {x}, {y},
             Pool2DParams{Padding::kSame, 2, 2, 2, 2, Activation::kNone})
            .Done());
  }
  {
    Case c("AVERAGE_POOL_2D VALID RELU");
    const int x = c.In({1, 2, 2, 2}, {1, -1, 3, -3, 5, -5, 7, -7});
    // Channel 0 averages to 16 / 4 = 4. Channel 1 averages to -4, which RELU turns into 0, so the
    // activation is applied after the average.
    const int y = c.Out({1, 1, 1, 2}, {4, 0});
    cases.push_back(
        c.Op(BuiltinOperator_AVERAGE_POOL_2D, {x}, {y},
             Pool2DParams{Padding::kValid, 1, 1, 2, 2, Activation::kRelu})
            .Done());
  }
  {
    // All values negative: zero padding would win if it were counted.
    Case c("MAX_POOL_2D SAME ignores padding");
    const int x = c.In({1, 2, 3, 1}, {-1, -5, -3, -2, -4, -6});
    // One pixel of padding surrounds the image. The right-hand windows cover only columns 1 and 2,
    // so their maximum is -3, while the others reach the -1.
    const int y = c.Out({1, 2, 3, 1}, {-1, -1, -3, -1, -1, -3});
    cases.push_back(
        c.Op(BuiltinOperator_MAX_POOL_2D, {x}, {y},
             Pool2DParams{Padding::kSame, 1, 1, 3, 3, Activation::kNone})
            .Done());
  }
  {
    Case c("MAX_POOL_2D VALID stride 1");
    const int x = c.In({1, 2, 3, 1}, {-1, -5, -3, -2, -4, -6});
    // The same image without padding: the two windows hold -1, -5, -2, -4 and -5, -3, -4, -6.
    const int y = c.Out({1, 1, 2, 1}, {-1, -3});
    cases.push_back(
        c.Op(BuiltinOperator_MAX_POOL_2D, {x}, {y},
             Pool2DParams{Padding::kValid, 1, 1, 2, 2, Activation::kNone})
            .Done());
  }
}

void AddReductionAndShapeCases(std::vector<OpCase>& cases) {
  {
    Case c("MEAN over H and W keep_dims");
    const int x = c.In({1, 2, 2, 2}, {1, 10, 2, 20, 3, 30, 4, 40});
    const int axes = c.Int({2}, {1, 2});
    // Keeping the dimensions leaves H and W as size 1. Channel 0 is 10 / 4 = 2.5 and channel 1 is
    // 100 / 4 = 25.
    const int y = c.Out({1, 1, 1, 2}, {2.5f, 25});
    cases.push_back(
        c.Op(BuiltinOperator_MEAN, {x, axes}, {y}, ReducerParams{true}).Done());
  }
  {
    Case c("MEAN over a negative axis");
    const int x = c.In({1, 2, 2, 2}, {1, 10, 2, 20, 3, 30, 4, 40});
    // Counted from the end, -1 is axis 3 of this rank 4 input, the channels. The first pixel gives
    // (1 + 10) / 2 = 5.5, and the axis is dropped from the output shape.
    const int axes = c.Int({1}, {-1});
    const int y = c.Out({1, 2, 2}, {5.5f, 11, 16.5f, 22});
    cases.push_back(
        c.Op(BuiltinOperator_MEAN, {x, axes}, {y}, ReducerParams{false})
            .Done());
  }
  {
    Case c("SUM over axis 0");
    const int x = c.In({2, 2}, {1, 2, 3, 4});
    const int axes = c.Int({1}, {0});
    const int y = c.Out({2}, {4, 6});
    cases.push_back(
        c.Op(BuiltinOperator_SUM, {x, axes}, {y}, ReducerParams{false}).Done());
  }
  {
    Case c("REDUCE_MAX keep_dims");
    const int x = c.In({2, 2}, {1, -2, -3, -4});
    const int axes = c.Int({1}, {1});
    // The second row is all negative, so a maximum that started from 0 would give 0 instead of -3.
    const int y = c.Out({2, 1}, {1, -3});
    cases.push_back(
        c.Op(BuiltinOperator_REDUCE_MAX, {x, axes}, {y}, ReducerParams{true})
            .Done());
  }
  {
    Case c("CONCATENATION on axis -1 RELU");
    const int a = c.In({1, 1, 2, 1}, {-1, 2});
    const int b = c.In({1, 1, 2, 2}, {3, -4, 5, 6});
    // Axis -1 is the channel axis, so the inputs are interleaved pixel by pixel: (-1, 3, -4), then
    // (2, 5, 6). RELU acts on the joined values.
    const int y = c.Out({1, 1, 2, 3}, {0, 3, 0, 2, 5, 6});
    cases.push_back(c.Op(BuiltinOperator_CONCATENATION, {a, b}, {y},
                         ConcatenationParams{-1, Activation::kRelu})
                        .Done());
  }
  {
    Case c("CONCATENATION on axis 1");
    const int a = c.In({1, 1, 2}, {1, 2});
    // Mixes a constant with a graph input. The sizes may differ only on the joined axis, where 1 +
    // 2 = 3.
    const int b = c.Const({1, 2, 2}, {3, 4, 5, 6});
    const int y = c.Out({1, 3, 2}, {1, 2, 3, 4, 5, 6});
    cases.push_back(c.Op(BuiltinOperator_CONCATENATION, {a, b}, {y},
                         ConcatenationParams{1, Activation::kNone})
                        .Done());
  }
  {
    Case c("RESHAPE with an inferred dimension");
    const int x = c.In({1, 2, 3}, Iota(6));
    // The -1 is worked out from the element count: 6 / 2 = 3.
    const int shape = c.Int({2}, {-1, 2});
    const int y = c.Out({3, 2}, Iota(6));
    cases.push_back(c.Op(BuiltinOperator_RESHAPE, {x, shape}, {y}).Done());
  }
  {
    Case c("SQUEEZE all size-1 dimensions");
    const int x = c.In({1, 3, 1}, {7, 8, 9});
    const int y = c.Out({3}, {7, 8, 9});
    // The parameters name no dimension, which here removes both of size 1.
    cases.push_back(
        c.Op(BuiltinOperator_SQUEEZE, {x}, {y}, SqueezeParams{}).Done());
  }
  {
    Case c("EXPAND_DIMS at axis 0");
    const int x = c.In({2, 3}, Iota(6));
    const int axis = c.Int({}, {0});
    const int y = c.Out({1, 2, 3}, Iota(6));
    cases.push_back(c.Op(BuiltinOperator_EXPAND_DIMS, {x, axis}, {y}).Done());
  }
  {
    Case c("PAD rows above and columns to the right");
    const int x = c.In({1, 2, 2, 1}, {1, 2, 3, 4});
    // One (before, after) pair per dimension: one row above and two columns to the right, so 2x2
    // grows to 3x4.
    const int pads = c.Int({4, 2}, {0, 0, 1, 0, 0, 2, 0, 0});
    const int y = c.Out({1, 3, 4, 1}, {0, 0, 0, 0, 1, 2, 0, 0, 3, 4, 0, 0});
    cases.push_back(c.Op(BuiltinOperator_PAD, {x, pads}, {y}).Done());
  }
  {
    Case c("PAD with INT64 paddings on the channels");
    const int x = c.In({1, 1, 1, 2}, {5, 6});
    // Goes through the builder because the Int helper writes int32. The last pair adds one channel
    // before and two after, 2 + 3 = 5.
    const int pads =
        c.builder().AddInt64Constant({4, 2}, {0, 0, 0, 0, 0, 0, 1, 2});
    const int y = c.Out({1, 1, 1, 5}, {0, 5, 6, 0, 0});
    cases.push_back(c.Op(BuiltinOperator_PAD, {x, pads}, {y}).Done());
  }
  {
    Case c("PADV2 with a constant value");
    const int x = c.In({2}, {5, 6});
    // Two elements before and one after, so the length is 2 + 2 + 1 = 5. The fill of -1 cannot be
    // mistaken for the zero fill of PAD.
    const int pads = c.Int({1, 2}, {2, 1});
    const int value = c.Const({}, {-1});
    const int y = c.Out({5}, {-1, -1, 5, 6, -1});
    cases.push_back(c.Op(BuiltinOperator_PADV2, {x, pads, value}, {y}).Done());
  }
}

void AddResizeCases(std::vector<OpCase>& cases) {
  // x = [[0, 1], [2, 3]]: every output is 2 * t(y) + t(x) for the
  // interpolated source coordinate t of each axis.
  struct Resize {
    const char* name;
    BuiltinOperator op;
    // In the rows below the first flag is align_corners and the second half_pixel_centers.
    ResizeParams params;
    int out;
    std::vector<float> expected;
  };
  // With align_corners, t = i * (2 - 1) / (3 - 1), that is 0, 0.5, 1. The legacy form uses t = i *
  // 2 / 4 and clamps the last 1.5 to 1. Half-pixel centres use (i + 0.5) * 2 / 4 - 0.5, which runs
  // from -0.25 to 1.25 and is clamped to 0 and 1. Nearest neighbour rounds down: i * 2 / 3 gives
  // 0, 0, 1, and (i + 0.5) * 2 / 3 gives 0, 1, 1.
  const std::vector<Resize> resizes = {
      {"RESIZE_BILINEAR align_corners 2 to 3",
       BuiltinOperator_RESIZE_BILINEAR,
       {true, false},
       3,
       {0, 0.5f, 1, 1, 1.5f, 2, 2, 2.5f, 3}},
      {"RESIZE_BILINEAR legacy 2 to 4",  // t = 0, 0.5, 1, 1
       BuiltinOperator_RESIZE_BILINEAR,
       {false, false},
       4,
       {0, 0.5f, 1, 1, 1, 1.5f, 2, 2, 2, 2.5f, 3, 3, 2, 2.5f, 3, 3}},
      {"RESIZE_BILINEAR half_pixel_centers 2 to 4",  // t = 0, .25, .75, 1
       BuiltinOperator_RESIZE_BILINEAR,
       {false, true},
       4,
       {0, 0.25f, 0.75f, 1, 0.5f, 0.75f, 1.25f, 1.5f, 1.5f, 1.75f, 2.25f, 2.5f,
        2, 2.25f, 2.75f, 3}},
      {"RESIZE_NEAREST_NEIGHBOR legacy 2 to 3",  // t = 0, 0, 1
       BuiltinOperator_RESIZE_NEAREST_NEIGHBOR,
       {false, false},
       3,
       {0, 0, 1, 0, 0, 1, 2, 2, 3}},
      {"RESIZE_NEAREST_NEIGHBOR half_pixel_centers 2 to 3",  // t = 0, 1, 1
       BuiltinOperator_RESIZE_NEAREST_NEIGHBOR,
       {false, true},
       3,
       {0, 1, 1, 2, 3, 3, 2, 3, 3}},
  };
  for (const Resize& r : resizes) {
    Case c(r.name);
    const int x = c.In({1, 2, 2, 1}, {0, 1, 2, 3});
    const int size = c.Int({2}, {r.out, r.out});
    const int y = c.Out({1, r.out, r.out, 1}, r.expected);
    cases.push_back(c.Op(r.op, {x, size}, {y}, r.params).Done());
  }
}

void AddElementwiseCases(std::vector<OpCase>& cases) {
  // Logarithms make the exponentials come out as simple fractions: the logistic of ln 3 is 3 / (3
  // + 1) = 0.75, and tanh of ln 2 is (2 - 0.5) / (2 + 0.5) = 0.6.
  const float ln2 = std::log(2.0f);
  const float ln3 = std::log(3.0f);
  struct Unary {
    const char* name;
    BuiltinOperator op;
    OperatorParams params;
    std::vector<float> in;
    std::vector<float> out;
  };
  // HARD_SWISH is x * relu6(x + 3) / 6, so -1 gives -1 * 2 / 6 = -1/3, and for 4 the inner 7 is
  // clipped to 6, leaving 4. LEAKY_RELU scales the negative input, -5 * 0.2 = -1.
  const std::vector<Unary> unary = {
      {"LOGISTIC",
       BuiltinOperator_LOGISTIC,
       {},
       {0, ln3, -ln3},
       {0.5f, 0.75f, 0.25f}},
      {"RELU", BuiltinOperator_RELU, {}, {-1, 0, 0.5f}, {0, 0, 0.5f}},
      {"RELU6", BuiltinOperator_RELU6, {}, {-1, 7, 3}, {0, 6, 3}},
      {"RELU_N1_TO_1",
       BuiltinOperator_RELU_N1_TO_1,
       {},
       {-2, 0.5f, 3},
       {-1, 0.5f, 1}},
      {"TANH", BuiltinOperator_TANH, {}, {0, ln2, -ln2}, {0, 0.6f, -0.6f}},
      {"HARD_SWISH",
       BuiltinOperator_HARD_SWISH,
       {},
       {-4, -1, 1, 4},
       {0, -1.0f / 3, 2.0f / 3, 4}},
      {"EXP", BuiltinOperator_EXP, {}, {0, ln2}, {1, 2}},
      {"LEAKY_RELU",
       BuiltinOperator_LEAKY_RELU,
       LeakyReluParams{0.2f},
       {-5, 5},
       {-1, 5}},
  };
  for (const Unary& u : unary) {
    Case c(u.name);
    const int n = static_cast<int>(u.in.size());
    const int x = c.In({1, n}, u.in);
    const int y = c.Out({1, n}, u.out);
    // The logarithms and several expected fractions are rounded in float, so these cases set a
    // small tolerance.
    cases.push_back(c.Op(u.op, {x}, {y}, u.params).Tolerance(1e-6f).Done());
  }
  {
    Case c("SOFTMAX over the last axis");
    // The second row is shifted by 5, which cancels in the quotient: 3 / (3 + 1) = 0.75 again.
    // Normalising over the wrong axis would give other values.
    const int x = c.In({2, 2}, {0, ln3, ln3 + 5, 5});
    const int y = c.Out({2, 2}, {0.25f, 0.75f, 0.75f, 0.25f});
    cases.push_back(c.Op(BuiltinOperator_SOFTMAX, {x}, {y}, SoftmaxParams{1})
                        .Tolerance(1e-6f)
                        .Done());
  }
  {
    Case c("SOFTMAX with beta 2");
    // Beta multiplies the input before the exponential, so 2 * ln3 / 2 = ln3 and the result
    // matches the first row of the case above.
    const int x = c.In({1, 2}, {0, ln3 / 2});
    const int y = c.Out({1, 2}, {0.25f, 0.75f});
    cases.push_back(c.Op(BuiltinOperator_SOFTMAX, {x}, {y}, SoftmaxParams{2})
                        .Tolerance(1e-6f)
                        .Done());
  }
}

void AddGpuOnlyCases(std::vector<OpCase>& cases) {
  // Channel 0 rows [1,5,2,0] and [3,4,8,6]; channel 1 all negative.
  const std::vector<float> x = {1, -1, 5, -2, 2, -3, 0, -4,
                                3, -5, 4, -6, 8, -7, 6, -8};
  // Shared by the pooling and unpooling cases, so the second can take the first one's results as
  // its input.
  const Pool2DParams pool{Padding::kValid, 2, 2, 2, 2, Activation::kNone};
  {
    // Maxima 5 at (0,1,c0), -1 at (0,0,c1), 8 at (1,2,c0), -3 at (0,2,c1);
    // flat indices (y * 4 + x) * 2 + c.
    Case c("MaxPoolingWithArgmax2D 2x2 stride 2");
    const int in = c.In({1, 2, 4, 2}, x);
    const int values = c.Out({1, 1, 2, 2}, {5, -1, 8, -3});
    // Expected indices are written as floats like other outputs. For the 8 the formula gives (1 *
    // 4 + 2) * 2 + 0 = 12. The outputs are registered with values first, matching the operator's
    // output order.
    const int indices = c.Out({1, 1, 2, 2}, {2, 1, 12, 5});
    cases.push_back(c.Custom(kMaxPoolingWithArgmax2D, {in}, {values, indices},
                             EncodePoolCustomOptions(pool))
                        .Done());
  }
  {
    Case c("MaxUnpooling2D 2x2 stride 2");
    const int values = c.In({1, 1, 2, 2}, {5, -1, 8, -3});
    const int indices = c.In({1, 1, 2, 2}, {2, 1, 12, 5});
    // One slot per element of the 1x2x4x2 output. Positions that no index points to must stay 0,
    // so the maxima return to their places and the other pixels are not restored.
    std::vector<float> expected(16, 0.0f);
    expected[2] = 5;
    expected[1] = -1;
    expected[12] = 8;
    expected[5] = -3;
    const int y = c.Out({1, 2, 4, 2}, expected);
    cases.push_back(c.Custom(kMaxUnpooling2D, {values, indices}, {y},
                             EncodePoolCustomOptions(pool))
                        .Done());
  }
  {
    // The TRANSPOSE_CONV VALID case, in this operator's input order.
    Case c("Convolution2DTransposeBias VALID stride 2");
    // The order is image, weights, bias, with no shape operand. The declared 4x4 output matches
    // VALID: (2 - 1) * 2 + 2 = 4.
    const int in = c.In({1, 2, 2, 1}, {1, 2, 3, 4});
    const int w = c.Const({1, 2, 2, 1}, {1, 1, 1, 1});
    const int b = c.Const({1}, {0.5f});
    std::vector<float> expected = {1, 1, 2, 2, 1, 1, 2, 2,
                                   3, 3, 4, 4, 3, 3, 4, 4};
    for (float& v : expected) v += 0.5f;
    const int y = c.Out({1, 4, 4, 1}, expected);
    cases.push_back(c.Custom(kConvolution2DTransposeBias, {in, w, b}, {y},
                             EncodeTransposeConvCustomOptions(
                                 {Padding::kValid, 2, 2, Activation::kNone}))
                        .Done());
  }
}

}  // namespace

const std::vector<OpCase>& OpCases() {
  // The list is built on the first call, and the language makes this initialisation thread-safe.
  // It is not deleted, so references to it stay valid even while other static objects are
  // destroyed at exit.
  static const std::vector<OpCase>* cases = [] {
    auto* all = new std::vector<OpCase>;
    // The order of these calls fixes the position of the cases in the list.
    AddConvolutionCases(*all);
    AddTransposeConvCases(*all);
    AddFullyConnectedCases(*all);
    AddBinaryCases(*all);
    AddPoolingCases(*all);
    AddReductionAndShapeCases(*all);
    AddResizeCases(*all);
    AddElementwiseCases(*all);
    AddGpuOnlyCases(*all);
    return all;
  }();
  return *cases;
}

}  // namespace tflite::testing
