// The delegate contract: how a backend takes over part of a model.
//
// Interpreter::ModifyGraphWithDelegate(delegate) calls delegate->Prepare once
// with a TfLiteContext. Prepare reads the prepared ModelGraph (see
// tflite/model_graph.h) and the list of operators still on the reference path
// (execution_plan()), and claims the ones it can run by calling
// ReplaceNodeSubsetsWithDelegateKernels(operators, factory) once or more. The
// interpreter splits the claimed operators into maximal runs of consecutive
// operators (execution order), and calls `factory` once per run with a
// NodeSubset; each kernel the factory returns replaces its run. Operators
// not claimed keep running on the reference kernels, in between the delegate
// kernels, in the original order; all of them exchange data through the
// interpreter's tensors.
//
// The change is all or nothing: if Prepare, a factory or a kernel's first
// Prepare fails, the interpreter is left as it was and
// ModifyGraphWithDelegate reports the error. A delegate may be applied before
// or after AllocateTensors, and more than one delegate may be applied; each
// sees only the operators that are still on the reference path.
//
// Lifetimes and threads: the delegate must outlive every interpreter it was
// applied to (kernels may point into it). Kernels are owned by the
// interpreter and are called on the thread that calls AllocateTensors or
// Invoke, never concurrently with each other. DelegateKernel::Prepare runs
// after every (re)allocation of tensor memory, including right away when the
// delegate is applied to an interpreter that already allocated, and before
// the first Invoke after a graph input or output was bound to other memory
// (Interpreter::BindInputMemory/BindOutputMemory); until its next Prepare,
// the data pointers of all tensors stay where they are.
// Activation data is 64-byte aligned with at least 16 readable bytes after
// it. Activations whose lifetimes do not overlap share memory: a run's input
// and output tensors are held for the whole run, so a kernel may read and
// write them in any order; a tensor the run both produces and consumes (in
// neither input_tensors nor output_tensors) also has interpreter memory, but
// only from the operator that produces it to the last operator that reads
// it, so a kernel that keeps such a tensor there computes its operators in
// order. A kernel need not write such a tensor at all; its content after
// Invoke is unspecified. Applying a delegate after AllocateTensors lays the
// memory out anew, so tensor data pointers change then too.
#ifndef VELMORA_TFLITE_DELEGATE_H_
#define VELMORA_TFLITE_DELEGATE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "tflite/common.h"
#include "tflite/model_graph.h"

struct TfLiteContext;

namespace tflite {

// One run of consecutive operators handed to a delegate kernel.
struct NodeSubset {
  // Indices into ModelGraph::operators, ascending and consecutive.
  std::vector<int> operators;
  // Non-constant tensors the run reads but does not produce, in order of
  // first use.
  std::vector<int> input_tensors;
  // Tensors the run produces that are read after the run or are graph
  // outputs, in order of production.
  std::vector<int> output_tensors;
};

class DelegateKernel {
 public:
  virtual ~DelegateKernel() = default;
  // Binds the kernel to the current tensor memory (context->tensor(i)->data).
  virtual absl::Status Prepare(TfLiteContext* context) = 0;
  // Reads the run's input tensors and writes all of its output tensors.
  virtual absl::Status Invoke(TfLiteContext* context) = 0;
};

using DelegateKernelFactory =
    std::function<absl::StatusOr<std::unique_ptr<DelegateKernel>>(
        TfLiteContext* context, const NodeSubset& subset)>;

}  // namespace tflite

// Given to TfLiteDelegate::Prepare and to delegate kernels; implemented by
// the interpreter.
struct TfLiteContext {
  virtual ~TfLiteContext() = default;

  virtual const tflite::ModelGraph& graph() const = 0;
  // Operators (indices into graph().operators) that still run on the
  // reference kernels, in execution order.
  virtual std::vector<int> execution_plan() const = 0;
  // The interpreter's SetNumThreads value (1 when never set).
  virtual int recommended_num_threads() const = 0;
  virtual TfLiteTensor* tensor(int index) = 0;
  virtual size_t tensors_size() const = 0;

  // Only valid while the delegate's Prepare runs. Every operator must still
  // be on the reference path.
  virtual absl::Status ReplaceNodeSubsetsWithDelegateKernels(
      absl::Span<const int> operators,
      tflite::DelegateKernelFactory factory) = 0;
};

struct TfLiteDelegate {
  void* data_ = nullptr;  // the delegate's own state
  absl::Status (*Prepare)(TfLiteContext* context,
                          TfLiteDelegate* delegate) = nullptr;
  int64_t flags = 0;
};

#endif  // VELMORA_TFLITE_DELEGATE_H_
