// Runs the main graph of a FlatBufferModel: tensors in model order, tensor
// memory, reference kernels, and delegates that take over parts of the graph.
//
// Built by InterpreterBuilder (tflite/interpreter_builder.h). Usage:
//   AllocateTensors() once (after or before ModifyGraphWithDelegate), fill
//   the inputs, Invoke(), read the outputs; Invoke as often as needed.
//
// Every failure returns kTfLiteError (kTfLiteDelegateError from
// ModifyGraphWithDelegate) and reports its reason to the interpreter's
// ErrorReporter; the Try* methods return the same reason as a status.
// A failed ModifyGraphWithDelegate leaves the interpreter as it was, unless
// the kernels of earlier delegates then fail to prepare again for the
// restored memory: the interpreter is then unusable, and AllocateTensors,
// Invoke and ModifyGraphWithDelegate fail from then on.
//
// Not thread-safe: one thread at a time may use an interpreter. Its tensors
// are valid until it is destroyed. The model it was built from, and every
// delegate applied to it, must outlive it.
//
// Tensor memory: by default activations whose lifetimes do not overlap share
// bytes of one arena (tflite/memory_plan.h). Graph inputs keep their
// contents from before the first Invoke through every later one, and graph
// outputs keep theirs until the next Invoke; any other activation holds its
// value only while an operator still needs it.
//
// Graph inputs and outputs can be bound to the caller's memory
// (BindInputMemory, BindOutputMemory), so that a caller which already holds
// an input in a suitable buffer, or wants an output in a buffer of its own,
// exchanges no copy with the interpreter.
#ifndef VELMORA_TFLITE_INTERPRETER_H_
#define VELMORA_TFLITE_INTERPRETER_H_

#include <cstddef>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "tflite/common.h"
#include "tflite/delegate.h"
#include "tflite/error_reporter.h"
#include "tflite/model_graph.h"

namespace tflite {

class InterpreterBuilder;
class InterpreterImpl;

template <typename T>
constexpr TfLiteType TypeOf();
template <>
constexpr TfLiteType TypeOf<float>() {
  return kTfLiteFloat32;
}
template <>
constexpr TfLiteType TypeOf<int32_t>() {
  return kTfLiteInt32;
}

// How AllocateTensors lays out the activations.
enum class TensorMemory {
  // Activations whose lifetimes do not overlap share memory.
  kShared,
  // Every activation has memory of its own (to compare against).
  kSeparate,
};

class Interpreter {
 public:
  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  // Tensor indices of the graph's inputs and outputs, in model order.
  const std::vector<int>& inputs() const;
  const std::vector<int>& outputs() const;
  size_t tensors_size() const;
  // Null for an index out of range.
  TfLiteTensor* tensor(int index);
  const TfLiteTensor* tensor(int index) const;
  // Null for a position out of range.
  TfLiteTensor* input_tensor(size_t i);
  TfLiteTensor* output_tensor(size_t i);
  const char* GetInputName(int i) const;
  const char* GetOutputName(int i) const;

  // Null when out of range, of another type, or not yet allocated.
  template <class T>
  T* typed_tensor(int index) {
    TfLiteTensor* t = tensor(index);
    if (t == nullptr || t->type != TypeOf<T>()) return nullptr;
    return reinterpret_cast<T*>(t->data.raw);
  }
  template <class T>
  T* typed_input_tensor(int i) {
    return i >= 0 && static_cast<size_t>(i) < inputs().size()
               ? typed_tensor<T>(inputs()[i])
               : nullptr;
  }
  template <class T>
  T* typed_output_tensor(int i) {
    return i >= 0 && static_cast<size_t>(i) < outputs().size()
               ? typed_tensor<T>(outputs()[i])
               : nullptr;
  }

  TfLiteStatus AllocateTensors();
  TfLiteStatus Invoke();
  TfLiteStatus ModifyGraphWithDelegate(TfLiteDelegate* delegate);
  absl::Status TryAllocateTensors();
  absl::Status TryInvoke();
  absl::Status TryModifyGraphWithDelegate(TfLiteDelegate* delegate);

  // Memory a graph input or output may be bound to: aligned like the
  // interpreter's own activations, with as many readable bytes after it.
  static constexpr size_t kBoundMemoryAlignment = 64;
  static constexpr size_t kBoundMemorySlack = 16;

  // Binds graph input `i` (position in inputs()) to `data`, which Invoke then
  // reads instead of the interpreter's own memory and never writes. Binds
  // graph output `i` to `data`, which Invoke then writes. `data` must be
  // kBoundMemoryAlignment-aligned and `capacity` at least the tensor's bytes
  // plus kBoundMemorySlack (all of it readable); the memory must stay valid,
  // and must not overlap other bound memory, for every Invoke made while it
  // is bound. Null `data` binds the tensor back to the interpreter's memory
  // (whose contents are then unspecified). Only after AllocateTensors.
  //
  // Refused (InvalidArgument): a position out of range, misaligned or short
  // memory, an input that an operator also writes or that is also a graph
  // output, an output that no operator writes (a constant, or an input
  // passed through); FailedPrecondition before AllocateTensors.
  //
  // Binding is cheap; a delegate whose kernels saw other pointers prepares
  // them again at the next Invoke (XNNPACK re-plans its runtimes for the new
  // addresses), and only when some bound address differs from what they saw
  // last.
  absl::Status BindInputMemory(size_t i, const void* data, size_t capacity);
  absl::Status BindOutputMemory(size_t i, void* data, size_t capacity);

  // Chooses the layout of the activations; kShared unless set. Only before
  // AllocateTensors (FailedPrecondition afterwards).
  absl::Status SetTensorMemory(TensorMemory layout);
  // Bytes of the interpreter's activation memory (whole pages); 0 before
  // AllocateTensors. Pages no operator or kernel writes are never made
  // resident.
  size_t tensor_memory_bytes() const;

  // Thread count offered to delegates (TfLiteContext's
  // recommended_num_threads); the reference kernels use one thread. Values
  // below 1 mean 1. Set it before applying a delegate. Always kTfLiteOk.
  TfLiteStatus SetNumThreads(int num_threads);

  // The prepared main graph.
  const ModelGraph& graph() const;
  // Operators (indices into graph().operators) that run on the reference
  // kernels, and the number of delegate kernels, in the current plan.
  std::vector<int> reference_operators() const;
  size_t delegate_kernel_count() const;

  ErrorReporter* error_reporter() const;

 private:
  friend class InterpreterBuilder;
  explicit Interpreter(std::unique_ptr<InterpreterImpl> impl);
  std::unique_ptr<InterpreterImpl> impl_;
};

}  // namespace tflite

#endif  // VELMORA_TFLITE_INTERPRETER_H_
