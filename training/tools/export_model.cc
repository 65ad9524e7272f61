// Writes a trained network as a .tflite file with the project's model
// builder, for one input size.
//
//   velmora_export_model --layers FILE --weights FILE --height H --width W
//                        --out FILE.tflite
//
// The layer list (written by the Python exporter) has one layer per line;
// layer n produces tensor n + 1, tensor 0 being the [1, H, W, C] input:
//   input C
//   conv IN OUT KERNEL STRIDE ACT WOFF BOFF    filter OHWI, SAME padding
//   dwconv IN KERNEL STRIDE ACT WOFF BOFF      filter 1HWC, SAME padding
//   add A B
//   resize IN REF                              bilinear to REF's height and
//                                              width, half-pixel centres
//   logistic IN
//   output IN
// ACT is "none", "relu" or "relu6"; WOFF and BOFF index float32 values in
// the weights file (little-endian). Shapes follow TFLite: SAME output size
// is ceil(size / stride).
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "tflite/model_graph.h"
#include "tflite/testing/model_builder.h"

namespace velmora::training {
namespace {

using Shape = std::array<int, 4>;

absl::StatusOr<tflite::Activation> ParseActivation(const std::string& s) {
  if (s == "none") return tflite::Activation::kNone;
  if (s == "relu") return tflite::Activation::kRelu;
  if (s == "relu6") return tflite::Activation::kRelu6;
  return absl::InvalidArgumentError(absl::StrCat("unknown activation ", s));
}

// Builds the model one line at a time: Line checks a layer against the shapes recorded so far,
// copies its weights out of weights_ and appends to the builder, and Finish serialises the result.
// Numbers in the layer list index shapes_ and tensors_, while the builder also hands out indices
// for constants, so the two numberings drift apart.
class Exporter {
 public:
  Exporter(std::vector<float> weights, int height, int width)
      : weights_(std::move(weights)), height_(height), width_(width) {}

  // Dispatches on the first word. Each error return comes before its branch touches the builder,
  // so a rejected line leaves the model as it was.
  absl::Status Line(int number, const std::string& line) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    if (op.empty()) return absl::OkStatus();
    const std::string where = absl::StrCat("line ", number, ": ");
    if (op == "input") {
      int c = 0;
      in >> c;
      // A missing or malformed field puts the stream in a failed state, so one test after the
      // reads covers them. A non-empty shapes_ means an input was already declared.
      if (!in || c <= 0 || !shapes_.empty()) {
        return absl::InvalidArgumentError(where + "bad input");
      }
      Shape s{1, height_, width_, c};
      shapes_.push_back(s);
      tensors_.push_back(b_.AddInput(Vec(s), "input"));
      return absl::OkStatus();
    }
    if (shapes_.empty()) {
      return absl::InvalidArgumentError(where + "input must come first");
    }
    if (op == "conv" || op == "dwconv") {
      int x = 0, out = 0, kernel = 0, stride = 0;
      long woff = 0, boff = 0;
      std::string act;
      in >> x;
      if (op == "conv") in >> out;
      in >> kernel >> stride >> act >> woff >> boff;
      // Stride must be positive because Ceil divides by it.
      if (!in || !Valid(x) || kernel <= 0 || stride <= 0) {
        return absl::InvalidArgumentError(where + "bad convolution");
      }
      auto a = ParseActivation(act);
      if (!a.ok()) return a.status();
      // A copy, not a reference: Emit grows shapes_ and may reallocate it, and s[3] is still read
      // afterwards for the filter dimensions.
      const Shape s = shapes_[x];
      // One filter per input channel, so the output depth, and with it the bias length, equals the
      // input depth.
      if (op == "dwconv") out = s[3];
      const Shape o{1, Ceil(s[1], stride), Ceil(s[2], stride), out};
      // Counted in floats and widened to long before multiplying. With KERNEL 3 and 16 input
      // channels, a conv with OUT 32 takes 32 * 3 * 3 * 16 = 4608, a dwconv 3 * 3 * 16 = 144.
      const long filter_count = op == "conv"
                                    ? long{out} * kernel * kernel * s[3]
                                    : long{kernel} * kernel * s[3];
      auto filter = Slice(woff, filter_count);
      auto bias = Slice(boff, out);
      if (!filter.ok() || !bias.ok()) {
        return absl::InvalidArgumentError(where + "weights out of range");
      }
      // y is a builder index, ready for AddOperator, whereas x is a layer number and has to go
      // through tensors_.
      const int y = Emit(o);
      if (op == "conv") {
        tflite::Conv2DParams p;
        p.stride_h = p.stride_w = stride;
        p.padding = tflite::Padding::kSame;
        p.activation = *a;
        const int f = b_.AddConstant({out, kernel, kernel, s[3]}, *filter);
        const int bi = b_.AddConstant({out}, *bias);
        b_.AddOperator(tflite::BuiltinOperator_CONV_2D, {tensors_[x], f, bi},
                       {y}, p);
      } else {
        tflite::DepthwiseConv2DParams p;
        p.stride_h = p.stride_w = stride;
        p.padding = tflite::Padding::kSame;
        p.activation = *a;
        const int f = b_.AddConstant({1, kernel, kernel, s[3]}, *filter);
        const int bi = b_.AddConstant({out}, *bias);
        b_.AddOperator(tflite::BuiltinOperator_DEPTHWISE_CONV_2D,
                       {tensors_[x], f, bi}, {y}, p);
      }
      return absl::OkStatus();
    }
    if (op == "add") {
      int x = 0, z = 0;
      in >> x >> z;
      // No broadcasting: the two shapes must agree in all four dimensions.
      if (!in || !Valid(x) || !Valid(z) || shapes_[x] != shapes_[z]) {
        return absl::InvalidArgumentError(where + "bad add");
      }
      const int y = Emit(shapes_[x]);
      b_.AddOperator(tflite::BuiltinOperator_ADD, {tensors_[x], tensors_[z]},
                     {y}, tflite::ArithmeticParams{});
      return absl::OkStatus();
    }
    if (op == "resize") {
      int x = 0, ref = 0;
      in >> x >> ref;
      if (!in || !Valid(x) || !Valid(ref)) {
        return absl::InvalidArgumentError(where + "bad resize");
      }
      // REF lends only its height and width and is not an input of the operator. The depth comes
      // from IN, since resizing leaves channels alone.
      const Shape o{1, shapes_[ref][1], shapes_[ref][2], shapes_[x][3]};
      const int y = Emit(o);
      tflite::ResizeParams p;
      p.align_corners = false;
      p.half_pixel_centers = true;
      // The target size is the operator's second input, an int32 constant with height first.
      const int size = b_.AddInt32Constant({2}, {o[1], o[2]});
      // half_pixel_centers needs version 3 of this operator.
      b_.AddOperator(tflite::BuiltinOperator_RESIZE_BILINEAR,
                     {tensors_[x], size}, {y}, p, /*version=*/3);
      return absl::OkStatus();
    }
    if (op == "logistic") {
      int x = 0;
      in >> x;
      if (!in || !Valid(x)) {
        return absl::InvalidArgumentError(where + "bad logistic");
      }
      const int y = Emit(shapes_[x]);
      b_.AddOperator(tflite::BuiltinOperator_LOGISTIC, {tensors_[x]}, {y});
      return absl::OkStatus();
    }
    if (op == "output") {
      int x = 0;
      in >> x;
      if (!in || !Valid(x)) {
        return absl::InvalidArgumentError(where + "bad output");
      }
      // Marks an existing tensor and appends nothing to shapes_, so an output line takes no tensor
      // number.
      b_.AddOutput(tensors_[x]);
      ++outputs_;
      return absl::OkStatus();
    }
    return absl::InvalidArgumentError(where + "unknown layer " + op);
  }

  absl::StatusOr<std::string> Finish() {
    if (outputs_ == 0) return absl::InvalidArgumentError("no output");
    b_.set_description("Velmora person segmentation");
    return b_.Build();
  }

 private:
  // Rounds up without floating point: Ceil(5, 2) = 6 / 2 = 3 and Ceil(4, 2) = 5 / 2 = 2.
  static int Ceil(int a, int b) { return (a + b - 1) / b; }
  static std::vector<int> Vec(const Shape& s) {
    return {s[0], s[1], s[2], s[3]};
  }

  // shapes_ holds only what was read so far, so this also rejects a layer that refers to itself or
  // to a later one.
  bool Valid(int x) const {
    return x >= 0 && x < static_cast<int>(shapes_.size());
  }

  // Records a layer's output and returns its builder index. s is taken by value because callers
  // pass elements of shapes_, which push_back may move before Vec(s) reads them.
  int Emit(Shape s) {
    shapes_.push_back(s);
    tensors_.push_back(b_.AddTensor(Vec(s)));
    return tensors_.back();
  }

  // Works in floats, not bytes, and returns a copy. The end may equal the size: of 100 floats,
  // offset 90 with count 10 passes and offset 91 fails.
  absl::StatusOr<std::vector<float>> Slice(long offset, long count) const {
    if (offset < 0 || count < 0 ||
        offset + count > static_cast<long>(weights_.size())) {
      return absl::OutOfRangeError("weights");
    }
    return std::vector<float>(weights_.begin() + offset,
                              weights_.begin() + offset + count);
  }

  std::vector<float> weights_;
  int height_, width_;
  tflite::testing::ModelBuilder b_;
  // Grows in step with tensors_: entry i of both describes tensor i of the layer list.
  std::vector<Shape> shapes_;
  std::vector<int> tensors_;  // builder tensor index per layer tensor
  int outputs_ = 0;
};

// Returns 2 for unusable arguments, 1 when reading, building or writing fails, and 0 on success.
int Run(int argc, char** argv) {
  std::string layers, weights, out;
  int height = 0, width = 0;
  // Flags are read in pairs, so a trailing flag without a value is not looked at and its setting
  // stays as it was.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--layers") {
      layers = v;
    } else if (a == "--weights") {
      weights = v;
    } else if (a == "--out") {
      out = v;
    } else if (a == "--height") {
      // SimpleAtoi leaves its result unspecified on failure; resetting it to 0 makes the check
      // below print the usage.
      if (!absl::SimpleAtoi(v, &height)) height = 0;
    } else if (a == "--width") {
      if (!absl::SimpleAtoi(v, &width)) width = 0;
    }
  }
  if (layers.empty() || weights.empty() || out.empty() || height <= 0 ||
      width <= 0) {
    std::fprintf(stderr,
                 "usage: %s --layers FILE --weights FILE --height H --width W "
                 "--out FILE\n",
                 argv[0]);
    return 2;
  }
  std::ifstream wf(weights, std::ios::binary);
  if (!wf) {
    std::fprintf(stderr, "cannot open %s\n", weights.c_str());
    return 1;
  }
  std::string bytes((std::istreambuf_iterator<char>(wf)),
                    std::istreambuf_iterator<char>());
  // Integer division drops trailing bytes that do not fill a float: 10 bytes give 2 values. memcpy
  // keeps the byte order, so the little-endian file needs a little-endian host.
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  Exporter e(std::move(values), height, width);
  std::ifstream lf(layers);
  if (!lf) {
    std::fprintf(stderr, "cannot open %s\n", layers.c_str());
    return 1;
  }
  std::string line;
  int number = 0;
  // The output file is opened only after Finish succeeds, so an error up to there leaves an
  // existing one untouched.
  while (std::getline(lf, line)) {
    absl::Status s = e.Line(++number, line);
    if (!s.ok()) {
      std::fprintf(stderr, "%s\n", s.ToString().c_str());
      return 1;
    }
  }
  auto file = e.Finish();
  if (!file.ok()) {
    std::fprintf(stderr, "%s\n", file.status().ToString().c_str());
    return 1;
  }
  std::ofstream of(out, std::ios::binary);
  of.write(file->data(), static_cast<std::streamsize>(file->size()));
  if (!of) {
    std::fprintf(stderr, "cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace velmora::training

int main(int argc, char** argv) { return velmora::training::Run(argc, argv); }
