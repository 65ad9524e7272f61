/*
 * Creates a delegate that hands every operator `KernelCanRun` accepts to kernels built by
 * `CreateXnnpackKernel`. Creation checks the options, initialises XNNPACK and fills in the
 * callback table; the real work happens in `Prepare`, once per interpreter the delegate is applied
 * to. There the claimed operators go back to the context with a factory that builds one kernel per
 * subset. All those kernels borrow the thread pools owned by the delegate, so it must outlive
 * them.
 */
#include "tflite/delegates/gpu/metal_delegate.h"

#include <xnnpack.h>

#include <memory>
#include <mutex>
#include <vector>

#include "absl/status/status.h"
#include "tflite/delegates/gpu/delegate_pools.h"
#include "tflite/delegates/gpu/kernel_isa.h"
#include "tflite/delegates/gpu/op_chain.h"
#include "tflite/delegates/gpu/xnnpack_kernel.h"

namespace tflite::gpu {
namespace {

// The delegate's state; `base` is what callers hold, and its data_ points
// back here.
struct GpuDelegate {
  TfLiteDelegate base;
  TFLGpuDelegateOptions options;

  // Made on first use, with the thread count known by then; guarded because
  // the delegate may be applied to interpreters on different threads. The
  // pools inside are made only when a kernel needs them.
  std::mutex pools_mutex;
  std::unique_ptr<DelegatePools> pools;

  // The first call fixes the pool size for the delegate's lifetime. With `num_threads` 0, a first
  // interpreter recommending 4 threads gives pools of 4, and a second one recommending 8 still
  // shares those 4.
  DelegatePools* Pools(int recommended_threads) {
    std::lock_guard<std::mutex> lock(pools_mutex);
    if (pools == nullptr) {
      pools = std::make_unique<DelegatePools>(
          options.num_threads > 0 ? options.num_threads : recommended_threads);
    }
    return pools.get();
  }

  // The chain and kernel-form settings are looked up again on each call, so interpreters prepared
  // at different times may differ in them while sharing the same pools.
  KernelOptions kernel_options(int recommended_threads) {
    KernelOptions k;
    k.pools = Pools(recommended_threads);
    k.chains = ConfiguredChains();
    k.isa = ConfiguredKernelIsa();
    if (options.allow_precision_loss) {
      k.runtime_flags |= XNN_FLAG_HINT_FP16_INFERENCE;
    }
    if (options.wait_type == TFLGpuDelegateWaitTypePassive) {
      k.runtime_flags |= XNN_FLAG_YIELD_WORKERS;
    }
    return k;
  }
};

absl::Status Prepare(TfLiteContext* context, TfLiteDelegate* base) {
  auto* self = static_cast<GpuDelegate*>(base->data_);
  const ModelGraph& graph = context->graph();
  std::vector<int> claimed;
  for (int index : context->execution_plan()) {
    if (KernelCanRun(graph, graph.operators[index])) claimed.push_back(index);
  }
  // Returning before `kernel_options` keeps a model with nothing to claim from fixing the pool
  // size for later interpreters.
  if (claimed.empty()) return absl::OkStatus();
  const KernelOptions options =
      self->kernel_options(context->recommended_num_threads());
  return context->ReplaceNodeSubsetsWithDelegateKernels(
      claimed, [&graph, options](TfLiteContext*, const NodeSubset& subset) {
        return CreateXnnpackKernel(graph, subset, options);
      });
}

}  // namespace
}  // namespace tflite::gpu

TFLGpuDelegateOptions TFLGpuDelegateOptionsDefault(void) {
  TFLGpuDelegateOptions options;
  options.allow_precision_loss = false;
  options.wait_type = TFLGpuDelegateWaitTypePassive;
  options.enable_quantization = true;
  options.num_threads = 0;
  return options;
}

TfLiteDelegate* TFLGpuDelegateCreate(const TFLGpuDelegateOptions* options) {
  const TFLGpuDelegateOptions o =
      options ? *options : TFLGpuDelegateOptionsDefault();
  if (o.num_threads < 0 || o.wait_type < TFLGpuDelegateWaitTypePassive ||
      o.wait_type > TFLGpuDelegateWaitTypeAggressive) {
    return nullptr;
  }
  if (xnn_initialize(nullptr) != xnn_status_success) return nullptr;
  auto* self = new tflite::gpu::GpuDelegate;
  self->options = o;
  // `Prepare` and `TFLGpuDelegateDelete` get back to the whole object through this pointer.
  self->base.data_ = self;
  self->base.Prepare = &tflite::gpu::Prepare;
  self->base.flags = 0;
  return &self->base;
}

void TFLGpuDelegateDelete(TfLiteDelegate* delegate) {
  if (delegate == nullptr) return;
  delete static_cast<tflite::gpu::GpuDelegate*>(delegate->data_);
}
