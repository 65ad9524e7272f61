/*
 * Loads a model into an interpreter and moves pixels into and out of it. After Load has checked
 * the first input and output, a caller runs SetInputFromRgb, Invoke and Output in that order, all
 * working on tensors the interpreter holds. ReadRgb supplies the photo, StretchRgbToTensor does
 * the resampling for SetInputFromRgb, and MaskToFrame turns a one-value-per-cell matrix into a
 * mask of the requested size.
 */
#include "training/tools/model_runner.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "kit/gpu/kernels/bilinear_scale.h"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"
#include "tflite/custom_ops.h"
#include "tflite/delegates/gpu/metal_delegate.h"
#include "tflite/interpreter_builder.h"
#include "tflite/kernels/register.h"

namespace velmora::training {

absl::StatusOr<std::unique_ptr<RunnableModel>> RunnableModel::Load(
    const std::string& path, bool delegate, int threads) {
  // The constructor is private, so make_unique cannot reach it. Owning the object from the start
  // means each early return below runs the destructor on whatever was built.
  std::unique_ptr<RunnableModel> m(new RunnableModel());
  std::ifstream in(path, std::ios::binary);
  if (!in) return absl::NotFoundError(absl::StrCat("cannot open ", path));
  std::stringstream ss;
  ss << in.rdbuf();
  // The bytes must sit in the member before the model is built, because a FlatBufferModel reads
  // from the caller's buffer for its whole life.
  m->bytes_ = ss.str();
  auto model = tflite::FlatBufferModel::VerifyAndBuildFromBuffer(
      m->bytes_.data(), m->bytes_.size());
  if (!model.ok()) return model.status();
  m->model_ = *std::move(model);
  tflite::ops::builtin::BuiltinOpResolver resolver;
  tflite::AddGpuOnlyCustomOps(&resolver);
  auto interpreter = tflite::InterpreterBuilder(*m->model_, resolver).Build();
  if (!interpreter.ok()) return interpreter.status();
  m->interpreter_ = *std::move(interpreter);
  if (delegate) {
    TFLGpuDelegateOptions options = TFLGpuDelegateOptionsDefault();
    options.allow_precision_loss = true;
    options.num_threads = std::max(1, threads);
    m->delegate_ = TFLGpuDelegateCreate(&options);
    if (m->delegate_ == nullptr) {
      return absl::InternalError("TFLGpuDelegateCreate failed");
    }
    // Applied before tensors are allocated, since the delegate changes the graph that the
    // allocation plans for.
    absl::Status s = m->interpreter_->TryModifyGraphWithDelegate(m->delegate_);
    if (!s.ok()) return s;
  }
  absl::Status s = m->interpreter_->TryAllocateTensors();
  if (!s.ok()) return s;
  const TfLiteTensor* input = m->interpreter_->input_tensor(0);
  // SetInputFromRgb writes floats through a raw pointer sized from these dimensions, so type, rank
  // and batch size are settled here.
  if (input == nullptr || input->type != kTfLiteFloat32 ||
      input->dims->size != 4 || input->dims->data[0] != 1) {
    return absl::InvalidArgumentError(
        absl::StrCat(path, ": first input is not a [1, H, W, C] float"));
  }
  m->in_h_ = input->dims->data[1];
  m->in_w_ = input->dims->data[2];
  m->in_c_ = input->dims->data[3];
  const TfLiteTensor* output = m->interpreter_->output_tensor(0);
  if (output == nullptr || output->type != kTfLiteFloat32 ||
      output->dims->size != 4 || output->dims->data[0] != 1) {
    return absl::InvalidArgumentError(
        absl::StrCat(path, ": first output is not a [1, h, w, c] float"));
  }
  return m;
}

// The interpreter goes first because its graph may still refer to the delegate. The members then
// fall in reverse order of declaration, so model_ goes before the bytes_ it reads.
RunnableModel::~RunnableModel() {
  interpreter_.reset();
  TFLGpuDelegateDelete(delegate_);
}

absl::Status RunnableModel::SetInputFromRgb(const cv::Mat& rgb, float lo,
                                            float hi) {
  if (rgb.empty() || rgb.type() != CV_8UC3) {
    return absl::InvalidArgumentError("expected an 8-bit RGB image");
  }
  TfLiteTensor* t = interpreter_->input_tensor(0);
  // Uses the sizes stored by Load, so the input tensor must not be resized through interpreter()
  // afterwards.
  StretchRgbToTensor(rgb, in_w_, in_h_, in_c_, lo, hi,
                     reinterpret_cast<float*>(t->data.raw));
  return absl::OkStatus();
}

absl::Status RunnableModel::Invoke() { return interpreter_->TryInvoke(); }

int RunnableModel::output_channels() const {
  return interpreter_->output_tensor(0)->dims->data[3];
}

cv::Mat RunnableModel::Output() const {
  const TfLiteTensor* t = interpreter_->output_tensor(0);
  const int h = t->dims->data[1], w = t->dims->data[2], c = t->dims->data[3];
  // A newly created matrix is continuous, so one memcpy fills it. Being a copy, it outlives the
  // next Invoke. Channel k of cell x is in column x * c + k.
  cv::Mat out(h, w * c, CV_32F);
  std::memcpy(out.data, t->data.raw, sizeof(float) * h * w * c);
  return out;
}

void StretchRgbToTensor(const cv::Mat& rgb, int width, int height, int channels,
                        float lo, float hi, float* out) {
  const int sw = rgb.cols, sh = rgb.rows;
  const float scale = (hi - lo) / 255.0f;
  std::fill(out, out + static_cast<size_t>(width) * height * channels, 0.0f);
  auto sample = [&](int x, int y, int c) -> float {
    // Outside samples are a plain 0, not lo: with a range of -1 to 1 they count as mid-grey, not
    // black.
    if (x < 0 || y < 0 || x >= sw || y >= sh) return 0.0f;
    return lo + scale * rgb.ptr<uint8_t>(y)[3 * x + c];
  };
  for (int y = 0; y < height; ++y) {
    // Enlarging 2 rows to 4, y = 0 gives 0.5 * 2 / 4 - 0.5 = -0.25, so y0 = -1 and fy = 0.75: a
    // quarter of the weight falls on the zero row outside. floor matters here, as a plain cast
    // would give y0 = 0 and a negative fy.
    const float sy = (y + 0.5f) * sh / height - 0.5f;
    const int y0 = static_cast<int>(std::floor(sy));
    const float fy = sy - y0;
    for (int x = 0; x < width; ++x) {
      const float sx = (x + 0.5f) * sw / width - 0.5f;
      const int x0 = static_cast<int>(std::floor(sx));
      const float fx = sx - x0;
      float* o = out + (static_cast<size_t>(y) * width + x) * channels;
      for (int c = 0; c < 3 && c < channels; ++c) {
        const float top =
            sample(x0, y0, c) * (1 - fx) + sample(x0 + 1, y0, c) * fx;
        const float bottom =
            sample(x0, y0 + 1, c) * (1 - fx) + sample(x0 + 1, y0 + 1, c) * fx;
        o[c] = top * (1 - fy) + bottom * fy;
      }
    }
  }
}

absl::StatusOr<cv::Mat> MaskToFrame(const cv::Mat& values, int width,
                                    int height) {
  cv::Mat small(values.rows, values.cols, CV_8UC4);
  for (int y = 0; y < values.rows; ++y) {
    for (int x = 0; x < values.cols; ++x) {
      const float v = std::clamp(values.at<float>(y, x), 0.0f, 1.0f);
      // Rounds to nearest, halves upward: 0.5 becomes 127.5 and then 128. Rounding before the
      // scaling means the scaler interpolates 8-bit steps.
      const uint8_t q = static_cast<uint8_t>(std::lround(v * 255.0f));
      // The scaler takes four-channel pixels, so the value rides in channel 2, read back below,
      // and in alpha.
      small.at<cv::Vec4b>(y, x) = cv::Vec4b(0, 0, q, q);
    }
  }
  cv::Mat big(height, width, CV_8UC4);
  absl::Status s = kit::ScaleBgraBilinear(
      kit::ConstBgraView{small.data, small.cols, small.rows,
                         static_cast<std::ptrdiff_t>(small.step)},
      kit::BgraView{big.data, big.cols, big.rows,
                    static_cast<std::ptrdiff_t>(big.step)});
  if (!s.ok()) return s;
  cv::Mat mask;
  cv::extractChannel(big, mask, 2);
  return mask;
}

absl::StatusOr<cv::Mat> ReadRgb(const std::string& path) {
  cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
  // imread reports failure by returning an empty matrix. IMREAD_COLOR yields 8-bit, three-channel
  // data, which is the type SetInputFromRgb insists on.
  if (bgr.empty()) {
    return absl::InvalidArgumentError(absl::StrCat("cannot decode ", path));
  }
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

}  // namespace velmora::training
