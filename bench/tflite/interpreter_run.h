// A model on the interpreter, on the reference kernels or with the GPU
// delegate, owned together with its bytes and torn down in order. For the
// benchmark's single-input, single-output float models.
#ifndef VELMORA_BENCH_TFLITE_INTERPRETER_RUN_H_
#define VELMORA_BENCH_TFLITE_INTERPRETER_RUN_H_

#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "tflite/delegates/gpu/metal_delegate.h"
#include "tflite/interpreter.h"
#include "tflite/model.h"

namespace velmora::bench {

class InterpreterRun {
 public:
  // No options: the reference kernels only.
  static absl::StatusOr<std::unique_ptr<InterpreterRun>> Create(
      std::string bytes, std::optional<TFLGpuDelegateOptions> options);
  ~InterpreterRun();

  float* input();
  const float* output() const;
  size_t input_size() const;
  size_t output_size() const;
  absl::Status Invoke() { return interpreter_->TryInvoke(); }
  const tflite::Interpreter& interpreter() const { return *interpreter_; }

 private:
  InterpreterRun() = default;

  std::string bytes_;
  std::unique_ptr<tflite::FlatBufferModel> model_;
  TfLiteDelegate* delegate_ = nullptr;
  std::unique_ptr<tflite::Interpreter> interpreter_;
};

}  // namespace velmora::bench

#endif  // VELMORA_BENCH_TFLITE_INTERPRETER_RUN_H_
