/*
 * Turns a model and a resolver into a ready Interpreter: the graph is prepared first, then an
 * implementation object takes ownership of it and sets up its tensors and kernels. Build hands
 * failures back as a status, and the call operators wrap it for callers that want a TfLiteStatus
 * and a report.
 */
#include "tflite/interpreter_builder.h"

#include <utility>

#include "platform/status_macros.h"
#include "tflite/graph_preparation.h"
#include "tflite/interpreter_impl.h"

namespace tflite {

InterpreterBuilder::InterpreterBuilder(const FlatBufferModel& model,
                                       const OpResolver& resolver,
                                       ErrorReporter* reporter)
    : model_(model),
      resolver_(resolver),
      reporter_(reporter ? reporter : model.error_reporter()) {}

absl::StatusOr<std::unique_ptr<Interpreter>> InterpreterBuilder::Build() {
  VELMORA_ASSIGN_OR_RETURN(std::unique_ptr<PreparedGraph> prepared,
                           PrepareGraph(model_, resolver_));
  auto impl = std::make_unique<InterpreterImpl>(std::move(prepared), reporter_);
  VELMORA_RETURN_IF_ERROR(impl->Init());
  // Uses new because the Interpreter constructor is private and open to this class as a friend;
  // std::make_unique could not call it.
  return std::unique_ptr<Interpreter>(new Interpreter(std::move(impl)));
}

TfLiteStatus InterpreterBuilder::operator()(
    std::unique_ptr<Interpreter>* interpreter) {
  if (interpreter == nullptr) return kTfLiteError;
  absl::StatusOr<std::unique_ptr<Interpreter>> built = Build();
  if (!built.ok()) {
    interpreter->reset();
    ReportStatus(reporter_, built.status());
    return kTfLiteError;
  }
  *interpreter = *std::move(built);
  return kTfLiteOk;
}

TfLiteStatus InterpreterBuilder::operator()(
    std::unique_ptr<Interpreter>* interpreter, int num_threads) {
  const TfLiteStatus status = (*this)(interpreter);
  // Touches the interpreter only on success, since a failed build leaves the pointer null.
  if (status == kTfLiteOk) (*interpreter)->SetNumThreads(num_threads);
  return status;
}

}  // namespace tflite
