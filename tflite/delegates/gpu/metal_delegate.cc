#include "tflite/delegates/gpu/metal_delegate.h"

#include <pthreadpool.h>
#include <xnnpack.h>

#include <vector>

#include "absl/status/status.h"
#include "tflite/delegates/gpu/xnnpack_kernel.h"

namespace tflite::gpu {
namespace {

// The delegate's state; `base` is what callers hold, and its data_ points
// back here.
struct GpuDelegate {
  TfLiteDelegate base;
  TFLGpuDelegateOptions options;
  pthreadpool_t threadpool = nullptr;

  KernelOptions kernel_options() const {
    KernelOptions k;
    k.threadpool = threadpool;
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
  const auto* self = static_cast<const GpuDelegate*>(base->data_);
  const ModelGraph& graph = context->graph();
  std::vector<int> claimed;
  for (int index : context->execution_plan()) {
    if (KernelCanRun(graph, graph.operators[index])) claimed.push_back(index);
  }
  if (claimed.empty()) return absl::OkStatus();
  const KernelOptions options = self->kernel_options();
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
  // pthreadpool_create(0) makes one thread per logical processor; a pool of
  // one thread would only add hand-offs.
  if (o.num_threads != 1) {
    self->threadpool = pthreadpool_create(static_cast<size_t>(o.num_threads));
    if (self->threadpool != nullptr &&
        pthreadpool_get_threads_count(self->threadpool) <= 1) {
      pthreadpool_destroy(self->threadpool);
      self->threadpool = nullptr;
    }
  }
  self->base.data_ = self;
  self->base.Prepare = &tflite::gpu::Prepare;
  self->base.flags = 0;
  return &self->base;
}

void TFLGpuDelegateDelete(TfLiteDelegate* delegate) {
  if (delegate == nullptr) return;
  auto* self = static_cast<tflite::gpu::GpuDelegate*>(delegate->data_);
  if (self->threadpool != nullptr) pthreadpool_destroy(self->threadpool);
  delete self;
}
