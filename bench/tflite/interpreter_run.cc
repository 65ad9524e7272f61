/*
 * Runs a .tflite model held in memory. Create builds the model over the bytes, then the
 * interpreter, applies the delegate if options are given, and allocates the tensors last; the
 * accessors then expose the first input's and first output's memory directly.
 */
#include "bench/tflite/interpreter_run.h"

#include "absl/status/status.h"
#include "tflite/custom_ops.h"
#include "tflite/interpreter_builder.h"
#include "tflite/kernels/register.h"

namespace velmora::bench {

absl::StatusOr<std::unique_ptr<InterpreterRun>> InterpreterRun::Create(
    std::string bytes, std::optional<TFLGpuDelegateOptions> options) {
  std::unique_ptr<InterpreterRun> run(new InterpreterRun);
  // Moved into place before data() is taken, because the model reads from this buffer for as long
  // as it lives.
  run->bytes_ = std::move(bytes);
  auto model = tflite::FlatBufferModel::VerifyAndBuildFromBuffer(
      run->bytes_.data(), run->bytes_.size());
  if (!model.ok()) return model.status();
  run->model_ = *std::move(model);
  tflite::ops::builtin::BuiltinOpResolver resolver;
  tflite::AddGpuOnlyCustomOps(&resolver);
  auto interpreter = tflite::InterpreterBuilder(*run->model_, resolver).Build();
  if (!interpreter.ok()) return interpreter.status();
  run->interpreter_ = *std::move(interpreter);
  if (options.has_value()) {
    run->delegate_ = TFLGpuDelegateCreate(&*options);
    if (run->delegate_ == nullptr) {
      return absl::InternalError("TFLGpuDelegateCreate failed");
    }
    // Comes before tensor allocation, which must plan for the graph as the delegate leaves it. On
    // an early return, the destructor of run frees the delegate.
    absl::Status s =
        run->interpreter_->TryModifyGraphWithDelegate(run->delegate_);
    if (!s.ok()) return s;
  }
  absl::Status s = run->interpreter_->TryAllocateTensors();
  if (!s.ok()) return s;
  return run;
}

InterpreterRun::~InterpreterRun() {
  // Members are destroyed only after this body, so without the explicit reset the delegate would
  // be deleted while the interpreter still used it.
  interpreter_.reset();
  TFLGpuDelegateDelete(delegate_);
}

float* InterpreterRun::input() {
  return reinterpret_cast<float*>(interpreter_->input_tensor(0)->data.raw);
}
const float* InterpreterRun::output() const {
  return reinterpret_cast<const float*>(
      interpreter_->tensor(interpreter_->outputs()[0])->data.raw);
}
// Counts floats, not bytes: a [1, 256, 256, 4] input has 1048576 bytes and gives 262144.
size_t InterpreterRun::input_size() const {
  return interpreter_->tensor(interpreter_->inputs()[0])->bytes / sizeof(float);
}
size_t InterpreterRun::output_size() const {
  return interpreter_->tensor(interpreter_->outputs()[0])->bytes /
         sizeof(float);
}

}  // namespace velmora::bench
