#include "tflite/delegates/gpu/metal_delegate.h"

#include <pthreadpool.h>
#include <xnnpack.h>

#include <memory>
#include <mutex>
#include <vector>

#include "absl/status/status.h"
#include "tflite/delegates/gpu/kernel_isa.h"
#include "tflite/delegates/gpu/worker_pool.h"
#include "tflite/delegates/gpu/xnnpack_kernel.h"

namespace tflite::gpu {
namespace {

// The delegate's state; `base` is what callers hold, and its data_ points
// back here.
struct GpuDelegate {
  TfLiteDelegate base;
  TFLGpuDelegateOptions options;

  // Made on first use, with the thread count known by then; guarded because
  // the delegate may be applied to interpreters on different threads.
  std::mutex pool_mutex;
  bool pool_made = false;
  pthreadpool_t threadpool = nullptr;
  std::unique_ptr<WorkerPool> workers;  // our kernels' pool, as large

  ~GpuDelegate() {
    if (threadpool != nullptr) pthreadpool_destroy(threadpool);
  }

  pthreadpool_t Pool(int recommended_threads) {
    std::lock_guard<std::mutex> lock(pool_mutex);
    if (!pool_made) {
      pool_made = true;
      const int threads =
          options.num_threads > 0 ? options.num_threads : recommended_threads;
      // A pool of one thread would only add hand-offs.
      if (threads > 1) {
        threadpool = pthreadpool_create(threads);
        workers = std::make_unique<WorkerPool>(threads);
      }
    }
    return threadpool;
  }

  KernelOptions kernel_options(int recommended_threads) {
    KernelOptions k;
    k.threadpool = Pool(recommended_threads);
    k.pool = workers.get();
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
  self->base.data_ = self;
  self->base.Prepare = &tflite::gpu::Prepare;
  self->base.flags = 0;
  return &self->base;
}

void TFLGpuDelegateDelete(TfLiteDelegate* delegate) {
  if (delegate == nullptr) return;
  delete static_cast<tflite::gpu::GpuDelegate*>(delegate->data_);
}
