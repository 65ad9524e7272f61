// The operators the delegate computes with its own CPU kernels instead of
// XNNPACK: 1x1 convolutions with stride 1 (optionally with the residual
// addition that follows them fused in), other square convolutions up to 7x7
// without dilation, depthwise convolutions of 3x3 or 5x5 with stride 1 or
// 2 and multiplier 1, each with its bias and a clamp activation fused; and
// bilinear resizes (with the ADD that follows them fused in).
// Everything else, and every case these do not cover, stays on XNNPACK.
//
// Weights are packed once, when the operator is planned, into memory the
// operator owns; the model's bytes are not read again. Run splits the
// operator into work items once and hands them to the pool (see
// worker_pool.h). An operator is read-only after planning and may be run by
// one thread at a time.
#ifndef VELMORA_TFLITE_DELEGATES_GPU_CPU_OPS_H_
#define VELMORA_TFLITE_DELEGATES_GPU_CPU_OPS_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tflite/delegates/gpu/kernel_isa.h"
#include "tflite/delegates/gpu/worker_pool.h"
#include "tflite/model_graph.h"

namespace tflite::gpu {

class CpuOp {
 public:
  virtual ~CpuOp() = default;

  // The activation tensors Run reads, in order, and the one it writes.
  const std::vector<int>& inputs() const { return inputs_; }
  int output() const { return output_; }
  // "1x1 convolution 64->128 avx512", for logs and benchmarks.
  virtual std::string Describe() const = 0;

  // Whether an ADD of this operator's output and another tensor of the same
  // shape can be folded into it: true for a 1x1 convolution without an
  // activation of its own and for a resize.
  virtual bool CanFuseResidual() const { return false; }
  // Folds in y = clamp(this + residual) to [min, max], writing `output`.
  virtual void FuseResidual(int /*residual*/, int /*output*/, float /*min*/,
                            float /*max*/) {}

  // `inputs[i]` holds tensor inputs()[i]; `pool` may be null (the calling
  // thread alone).
  virtual void Run(const float* const* inputs, float* output,
                   WorkerPool* pool) const = 0;

  // The same operator by bands of output rows (batch * height of them), for
  // a caller that schedules the bands itself (op_chain.h): RunRows computes
  // rows [r0, r1) on the calling thread and reads only rows
  // InputRows(i, r0, r1) of input i, so bands can run at once on different
  // threads, each as soon as the input rows it reads are written.
  virtual int OutputRows() const = 0;
  // [first, last) of input i's batch * height rows; empty when none.
  virtual std::pair<int, int> InputRows(size_t input, int r0, int r1) const = 0;
  virtual void RunRows(const float* const* inputs, float* output, int r0,
                       int r1) const = 0;
  // How many bands of rows the operator is worth on `threads` threads:
  // as Run splits it, at most OutputRows().
  virtual int RowBands(int threads) const = 0;

 protected:
  std::vector<int> inputs_;
  int output_ = -1;
};

// Our kernel for `op` in form `isa`, or null when it does not take the
// operator (kNone never does).
std::unique_ptr<CpuOp> PlanCpuOp(const ModelGraph& graph,
                                 const GraphOperator& op, KernelIsa isa);

// The value range of a clamp activation; false for one that is not a clamp.
bool ClampRange(Activation activation, float* min, float* max);

}  // namespace tflite::gpu

#endif  // VELMORA_TFLITE_DELEGATES_GPU_CPU_OPS_H_
