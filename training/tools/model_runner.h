// Running a .tflite segmentation model on the project's runtime the way the
// pipeline does: the whole photo stretched to the input tensor (bilinear,
// pixel-centre mapping, samples outside the photo read as 0), and the
// model's one-channel output quantised to 8 bits and scaled back to the
// photo with the kit's bilinear mask scaling.
//
// A RunnableModel owns its bytes, model, interpreter and delegate and tears
// them down in the required order. Not thread-safe.
#ifndef VELMORA_TRAINING_TOOLS_MODEL_RUNNER_H_
#define VELMORA_TRAINING_TOOLS_MODEL_RUNNER_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "opencv2/core.hpp"
#include "tflite/delegate.h"
#include "tflite/interpreter.h"
#include "tflite/model.h"

namespace velmora::training {

class RunnableModel {
 public:
  // `delegate` false runs the reference kernels; true applies the GPU
  // delegate with `threads` threads.
  static absl::StatusOr<std::unique_ptr<RunnableModel>> Load(
      const std::string& path, bool delegate, int threads);
  ~RunnableModel();

  // Input tensor geometry [1, height, width, channels].
  int input_height() const { return in_h_; }
  int input_width() const { return in_w_; }
  int input_channels() const { return in_c_; }

  // Fills the first input from an 8-bit RGB photo, stretched to the tensor,
  // values mapped from [0, 255] onto [lo, hi]; channels past 3 are 0.
  absl::Status SetInputFromRgb(const cv::Mat& rgb, float lo, float hi);
  absl::Status Invoke();
  // The first output [1, h, w, c] as a float matrix of h rows, w * c columns.
  cv::Mat Output() const;
  int output_channels() const;

  tflite::Interpreter& interpreter() { return *interpreter_; }

 private:
  RunnableModel() = default;

  std::string bytes_;
  std::unique_ptr<tflite::FlatBufferModel> model_;
  TfLiteDelegate* delegate_ = nullptr;
  std::unique_ptr<tflite::Interpreter> interpreter_;
  int in_h_ = 0, in_w_ = 0, in_c_ = 0;
};

// Bilinear stretch of an 8-bit RGB photo to width x height x channels floats
// in [lo, hi], pixel centres mapped onto pixel centres, samples outside the
// photo 0, channels past 3 left 0.
void StretchRgbToTensor(const cv::Mat& rgb, int width, int height, int channels,
                        float lo, float hi, float* out);

// The pipeline's mask: `values` (h x w floats) limited to [0, 1] at 8 bits,
// scaled to width x height by the kit's bilinear mask scaling with edge
// clamping. Returns an 8-bit single-channel matrix.
absl::StatusOr<cv::Mat> MaskToFrame(const cv::Mat& values, int width,
                                    int height);

// Reads an image file as 8-bit RGB; an error when it cannot be decoded.
absl::StatusOr<cv::Mat> ReadRgb(const std::string& path);

}  // namespace velmora::training

#endif  // VELMORA_TRAINING_TOOLS_MODEL_RUNNER_H_
