// Builds an Interpreter for the main graph (subgraph 0) of a verified model.
//
// The builder resolves every operator (an operator the resolver lacks is an
// error naming it and its version), expands float16 and affine int weights
// behind DEQUANTIZE into float32 constants, checks every tensor an operator
// uses (FLOAT32 activations, FLOAT32 or INT32/INT64 constants), refuses a
// model whose first input is affine-quantised or which has an output of more
// than 4 dimensions, and runs each kernel's prepare so that shape or option
// faults are found here rather than during Invoke.
//
// The builder reads the resolver only during the call.
#ifndef VELMORA_TFLITE_INTERPRETER_BUILDER_H_
#define VELMORA_TFLITE_INTERPRETER_BUILDER_H_

#include <memory>

#include "absl/status/statusor.h"
#include "tflite/error_reporter.h"
#include "tflite/interpreter.h"
#include "tflite/model.h"
#include "tflite/op_resolver.h"

namespace tflite {

class InterpreterBuilder {
 public:
  // `reporter` null means the model's reporter.
  InterpreterBuilder(const FlatBufferModel& model, const OpResolver& resolver,
                     ErrorReporter* reporter = nullptr);

  // On failure sets *interpreter to null, reports the reason and returns
  // kTfLiteError.
  TfLiteStatus operator()(std::unique_ptr<Interpreter>* interpreter);
  TfLiteStatus operator()(std::unique_ptr<Interpreter>* interpreter,
                          int num_threads);
  // The same, with the reason as a status.
  absl::StatusOr<std::unique_ptr<Interpreter>> Build();

 private:
  const FlatBufferModel& model_;
  const OpResolver& resolver_;
  ErrorReporter* reporter_;
};

}  // namespace tflite

#endif  // VELMORA_TFLITE_INTERPRETER_BUILDER_H_
