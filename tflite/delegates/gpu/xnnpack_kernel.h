// The delegate kernel that replaces one run of consecutive claimed
// operators. It splits the run into steps: our own CPU kernels for the
// operators they cover (cpu_ops.h; a 1x1 convolution or a resize takes the
// ADD that alone reads its result along), each consecutive run of them one
// chain on the pool when there is more than one thread (op_chain.h),
// XNNPACK runtimes for the other operators XNNPACK computes, and plain
// loops for the custom pooling cases it cannot (see argmax_pooling.h).
// Tensors that cross steps, or leave the run, live in interpreter memory
// when the interpreter sees them and in the kernel's own buffers otherwise
// (every tensor of a chain in a buffer of its own, as its operators run at
// once); everything else stays inside XNNPACK.
//
// Weights are copied into aligned buffers the kernel owns, so model bytes
// may have any alignment. The copies of weights that XNNPACK packs into its
// operators (convolution, deconvolution and fully connected filters and
// biases) are freed as soon as the runtime exists, so the kernel keeps one
// copy of those: XNNPACK's packed one. The kernel is used by one thread at a
// time (the interpreter's contract); the thread pools it is given may be
// shared.
#ifndef VELMORA_TFLITE_DELEGATES_GPU_XNNPACK_KERNEL_H_
#define VELMORA_TFLITE_DELEGATES_GPU_XNNPACK_KERNEL_H_

#include <cstdint>
#include <memory>

#include "absl/status/statusor.h"
#include "tflite/delegate.h"
#include "tflite/delegates/gpu/delegate_pools.h"
#include "tflite/delegates/gpu/kernel_isa.h"
#include "tflite/model_graph.h"

namespace tflite::gpu {

struct KernelOptions {
  // The delegate's pools, asked for only by steps that use them; null: the
  // calling thread only.
  DelegatePools* pools = nullptr;
  // Whether consecutive operators of our kernels run as chains (op_chain.h)
  // on more than one thread, rather than one pool job each.
  bool chains = true;
  uint32_t runtime_flags = 0;  // xnn_create_runtime_v2 flags
  // Our own kernels (cpu_ops.h) in this form take the operators they cover;
  // kNone leaves everything to XNNPACK.
  KernelIsa isa = KernelIsa::kNone;
};

// Whether the delegate takes `op`: XNNPACK can compute it, or it is one of
// the custom pooling operators the kernel computes itself.
bool KernelCanRun(const ModelGraph& graph, const GraphOperator& op);

absl::StatusOr<std::unique_ptr<DelegateKernel>> CreateXnnpackKernel(
    const ModelGraph& graph, const NodeSubset& subset,
    const KernelOptions& options);

}  // namespace tflite::gpu

#endif  // VELMORA_TFLITE_DELEGATES_GPU_XNNPACK_KERNEL_H_
