/*
 * Forwards the public calls to the InterpreterImpl it owns, adding bounds-checked lookup of graph
 * inputs and outputs by position, and error reporting. The status-returning Try methods start the
 * real work; their TfLiteStatus counterparts call them and hand the result to Report, so a failure
 * reaches the ErrorReporter only on that path. The bind and layout calls return their status
 * without reporting it.
 */
#include "tflite/interpreter.h"

#include <utility>

#include "tflite/interpreter_impl.h"

namespace tflite {
namespace {

// An OK status is not reported. Any other status is reported and then reduced to `failure`, so the
// caller no longer sees the absl code.
TfLiteStatus Report(ErrorReporter* reporter, const absl::Status& status,
                    TfLiteStatus failure = kTfLiteError) {
  if (status.ok()) return kTfLiteOk;
  ReportStatus(reporter, status);
  return failure;
}

}  // namespace

Interpreter::Interpreter(std::unique_ptr<InterpreterImpl> impl)
    : impl_(std::move(impl)) {}

// Defined here because unique_ptr needs the complete InterpreterImpl type to delete it, and the
// header only declares that type.
Interpreter::~Interpreter() = default;

const std::vector<int>& Interpreter::inputs() const {
  return impl_->graph().inputs;
}

const std::vector<int>& Interpreter::outputs() const {
  return impl_->graph().outputs;
}

size_t Interpreter::tensors_size() const { return impl_->tensors_size(); }

TfLiteTensor* Interpreter::tensor(int index) { return impl_->tensor(index); }

const TfLiteTensor* Interpreter::tensor(int index) const {
  return impl_->tensor(index);
}

// Maps a position to a tensor index: with inputs {4, 7}, position 1 gives tensor 7 and position 2
// gives null.
TfLiteTensor* Interpreter::input_tensor(size_t i) {
  return i < inputs().size() ? tensor(inputs()[i]) : nullptr;
}

TfLiteTensor* Interpreter::output_tensor(size_t i) {
  return i < outputs().size() ? tensor(outputs()[i]) : nullptr;
}

// The returned name belongs to the prepared graph, so it is valid only while the interpreter
// lives.
const char* Interpreter::GetInputName(int i) const {
  if (i < 0 || static_cast<size_t>(i) >= inputs().size()) return nullptr;
  return tensor(inputs()[i])->name;
}

const char* Interpreter::GetOutputName(int i) const {
  if (i < 0 || static_cast<size_t>(i) >= outputs().size()) return nullptr;
  return tensor(outputs()[i])->name;
}

absl::Status Interpreter::TryAllocateTensors() {
  return impl_->AllocateTensors();
}

absl::Status Interpreter::TryInvoke() { return impl_->Invoke(); }

absl::Status Interpreter::TryModifyGraphWithDelegate(TfLiteDelegate* delegate) {
  return impl_->ApplyDelegate(delegate);
}

absl::Status Interpreter::BindInputMemory(size_t i, const void* data,
                                          size_t capacity) {
  return impl_->BindInput(i, data, capacity);
}

absl::Status Interpreter::BindOutputMemory(size_t i, void* data,
                                           size_t capacity) {
  return impl_->BindOutput(i, data, capacity);
}

TfLiteStatus Interpreter::AllocateTensors() {
  return Report(error_reporter(), TryAllocateTensors());
}

TfLiteStatus Interpreter::Invoke() {
  return Report(error_reporter(), TryInvoke());
}

// Every failure becomes kTfLiteDelegateError, even one from laying out memory after the delegate's
// own Prepare succeeded.
TfLiteStatus Interpreter::ModifyGraphWithDelegate(TfLiteDelegate* delegate) {
  return Report(error_reporter(), TryModifyGraphWithDelegate(delegate),
                kTfLiteDelegateError);
}

absl::Status Interpreter::SetTensorMemory(TensorMemory layout) {
  return impl_->SetTensorMemory(layout);
}

size_t Interpreter::tensor_memory_bytes() const {
  return impl_->tensor_memory_bytes();
}

TfLiteStatus Interpreter::SetNumThreads(int num_threads) {
  impl_->set_num_threads(num_threads);
  return kTfLiteOk;
}

const ModelGraph& Interpreter::graph() const { return impl_->graph(); }

std::vector<int> Interpreter::reference_operators() const {
  return impl_->execution_plan();
}

size_t Interpreter::delegate_kernel_count() const {
  return impl_->delegate_kernel_count();
}

ErrorReporter* Interpreter::error_reporter() const { return impl_->reporter(); }

}  // namespace tflite
