#include "tflite/delegates/gpu/delegate_pools.h"

namespace tflite::gpu {

DelegatePools::~DelegatePools() {
  if (xnnpack_ != nullptr) pthreadpool_destroy(xnnpack_);
}

WorkerPool* DelegatePools::Workers() {
  if (threads_ == 1) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  if (workers_ == nullptr) workers_ = std::make_unique<WorkerPool>(threads_);
  return workers_.get();
}

pthreadpool_t DelegatePools::Xnnpack() {
  if (threads_ == 1) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  // A pool that cannot be made leaves XNNPACK on the calling thread.
  if (xnnpack_ == nullptr) xnnpack_ = pthreadpool_create(threads_);
  return xnnpack_;
}

}  // namespace tflite::gpu
