// The interpreter's state: prepared graph, tensors, tensor memory and the
// execution plan of reference operators and delegate kernels. It is also the
// TfLiteContext that delegates and their kernels see. Internal to the
// runtime; Interpreter and InterpreterBuilder are its public faces.
// Not thread-safe.
#ifndef VELMORA_TFLITE_INTERPRETER_IMPL_H_
#define VELMORA_TFLITE_INTERPRETER_IMPL_H_

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "tflite/delegate.h"
#include "tflite/error_reporter.h"
#include "tflite/graph_preparation.h"
#include "tflite/interpreter.h"
#include "tflite/memory_plan.h"
#include "tflite/tensor_arena.h"

namespace tflite {

class InterpreterImpl final : public TfLiteContext {
 public:
  InterpreterImpl(std::unique_ptr<PreparedGraph> prepared,
                  ErrorReporter* reporter);
  ~InterpreterImpl() override;

  // Creates the tensors and runs every operator's prepare.
  absl::Status Init();

  absl::Status AllocateTensors();
  absl::Status Invoke();
  absl::Status ApplyDelegate(TfLiteDelegate* delegate);
  // Interpreter::BindInputMemory / BindOutputMemory.
  absl::Status BindInput(size_t position, const void* data, size_t capacity);
  absl::Status BindOutput(size_t position, void* data, size_t capacity);

  // Interpreter::SetTensorMemory.
  absl::Status SetTensorMemory(TensorMemory layout);
  size_t tensor_memory_bytes() const { return arena_.size(); }

  void set_num_threads(int n) { num_threads_ = n < 1 ? 1 : n; }
  ErrorReporter* reporter() const { return reporter_; }
  std::vector<TfLiteTensor>& tensors() { return tensors_; }
  size_t delegate_kernel_count() const;

  // TfLiteContext.
  const ModelGraph& graph() const override { return prepared_->graph; }
  std::vector<int> execution_plan() const override;
  int recommended_num_threads() const override { return num_threads_; }
  TfLiteTensor* tensor(int index) override;
  size_t tensors_size() const override { return tensors_.size(); }
  absl::Status ReplaceNodeSubsetsWithDelegateKernels(
      absl::Span<const int> operators, DelegateKernelFactory factory) override;

 private:
  struct Step {
    int op = -1;  // a reference operator, or -1 for a delegate kernel
    std::shared_ptr<DelegateKernel> kernel;
    NodeSubset subset;
  };
  struct IntArrayDeleter {
    void operator()(TfLiteIntArray* a) const { std::free(a); }
  };

  NodeSubset MakeSubset(const std::vector<int>& run) const;
  // The lifetime of every activation under `plan`, in operator positions
  // (graph inputs from before the first operator, graph outputs to after the
  // last); `tensors` receives the tensor of each entry.
  std::vector<TensorLifetime> Lifetimes(const std::vector<Step>& plan,
                                        std::vector<int>* tensors) const;
  // New activation memory laid out for `plan`. Graph inputs keep their
  // contents, and tensors bound to the caller's memory stay bound. On
  // failure nothing changes.
  absl::Status AllocateFor(const std::vector<Step>& plan);
  // Records the graph inputs and outputs as the delegate kernels see them.
  void NotePreparedIo();
  absl::Status PrepareKernels(const std::vector<Step>& plan);
  // Points `tensor` at `data` (its own memory when null).
  absl::Status Bind(int tensor, char* data, size_t capacity);
  // Prepares every delegate kernel again when a graph input or output now
  // lives elsewhere than when they were last prepared.
  absl::Status PrepareKernelsIfRebound();

  std::unique_ptr<PreparedGraph> prepared_;
  ErrorReporter* reporter_;
  std::vector<TfLiteTensor> tensors_;
  std::vector<std::unique_ptr<TfLiteIntArray, IntArrayDeleter>> dims_;
  std::vector<bool> used_;                 // tensor touched by the graph
  std::vector<std::vector<int>> readers_;  // operators reading each tensor
  std::vector<bool> is_graph_output_;
  std::vector<bool> is_graph_input_;
  std::vector<bool> written_;  // an output of some operator
  // The interpreter's own memory of each activation, and the addresses of
  // the graph inputs and outputs (io_tensors_) when the delegate kernels were
  // last prepared.
  std::vector<char*> own_data_;
  std::vector<int> io_tensors_;
  std::vector<char*> prepared_io_data_;
  TensorArena arena_;
  TensorMemory layout_ = TensorMemory::kShared;
  bool allocated_ = false;
  // Not OK once a failed delegate left kernels that cannot be prepared
  // again; AllocateTensors, Invoke and ApplyDelegate then return it.
  absl::Status unusable_;
  std::vector<Step> plan_;
  int num_threads_ = 1;
  // Set while a delegate's Prepare runs.
  bool in_delegate_prepare_ = false;
  std::vector<Step> pending_;
};

}  // namespace tflite

#endif  // VELMORA_TFLITE_INTERPRETER_IMPL_H_
