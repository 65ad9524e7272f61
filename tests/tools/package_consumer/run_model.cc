// Runs a .tflite file directly on the model runtime, with the three custom
// operators of the segmentation models and the GPU delegate, as the README
// shows: one invocation over a grey picture, then the output's size and its
// mean value. Usage: run_model MODEL.tflite
#include <cstdio>
#include <memory>

#include "tflite/custom_ops.h"
#include "tflite/delegates/gpu/metal_delegate.h"
#include "tflite/interpreter.h"
#include "tflite/interpreter_builder.h"
#include "tflite/kernels/register.h"
#include "tflite/model.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: run_model MODEL.tflite\n");
    return 2;
  }
  auto model = tflite::FlatBufferModel::VerifyAndBuildFromFile(argv[1]);
  if (!model.ok()) {
    std::fprintf(stderr, "%s\n", model.status().ToString().c_str());
    return 1;
  }
  // The built-in operators, plus the three custom ones the segmentation
  // models use (they run inside the delegate).
  tflite::ops::builtin::BuiltinOpResolver resolver;
  tflite::AddGpuOnlyCustomOps(&resolver);
  std::unique_ptr<tflite::Interpreter> interpreter;
  if (tflite::InterpreterBuilder(**model, resolver)(&interpreter) !=
      kTfLiteOk) {
    return 1;
  }
  // Thread setting 1: the count the interpreter offers its delegates.
  interpreter->SetNumThreads(2);
  // Thread setting 2: the delegate's own pool; 0 takes the interpreter's.
  TFLGpuDelegateOptions options = TFLGpuDelegateOptionsDefault();
  options.num_threads = 0;
  TfLiteDelegate* delegate = TFLGpuDelegateCreate(&options);
  if (delegate == nullptr ||
      interpreter->ModifyGraphWithDelegate(delegate) != kTfLiteOk ||
      interpreter->AllocateTensors() != kTfLiteOk) {
    return 1;
  }

  // Input 0 is [1, height, width, 4]: red, green, blue in 0..1 and a fourth
  // channel the models ignore.
  const TfLiteTensor* input = interpreter->input_tensor(0);
  float* pixels = interpreter->typed_input_tensor<float>(0);
  for (std::size_t i = 0; i < input->bytes / sizeof(float); ++i) {
    pixels[i] = 0.5f;
  }
  if (interpreter->Invoke() != kTfLiteOk) return 1;
  const TfLiteTensor* output = interpreter->output_tensor(0);
  const float* mask = interpreter->typed_output_tensor<float>(0);
  double sum = 0;
  const std::size_t values = output->bytes / sizeof(float);
  for (std::size_t i = 0; i < values; ++i) sum += mask[i];
  std::printf("run_model: %dx%d output, mean %.3f\n", output->dims->data[2],
              output->dims->data[1], values ? sum / values : 0.0);

  interpreter.reset();  // every interpreter before its delegate
  TFLGpuDelegateDelete(delegate);
  return 0;
}
