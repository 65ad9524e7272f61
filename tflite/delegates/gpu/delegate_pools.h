// The thread pools one delegate shares between all its kernels: the pool of
// our own kernels (worker_pool.h) and XNNPACK's. Each is made the first
// time a kernel asks for it, so a delegate whose kernels never need one
// (XNNPACK keeps only light operators on the calling thread when our
// kernels take the convolutions) starts no idle threads for it. Both have
// `threads` threads, the calling thread included; with 1 neither exists
// and everything runs on the calling thread.
//
// Thread-safe: kernels of interpreters prepared on different threads may ask
// at once. The pools live until the object is destroyed, which must come
// after every kernel that uses them.
#ifndef VELMORA_TFLITE_DELEGATES_GPU_DELEGATE_POOLS_H_
#define VELMORA_TFLITE_DELEGATES_GPU_DELEGATE_POOLS_H_

#include <pthreadpool.h>

#include <memory>
#include <mutex>

#include "tflite/delegates/gpu/worker_pool.h"

namespace tflite::gpu {

class DelegatePools {
 public:
  explicit DelegatePools(int threads) : threads_(threads < 1 ? 1 : threads) {}
  ~DelegatePools();
  DelegatePools(const DelegatePools&) = delete;
  DelegatePools& operator=(const DelegatePools&) = delete;

  int threads() const { return threads_; }
  // Null with one thread.
  WorkerPool* Workers();
  pthreadpool_t Xnnpack();

 private:
  const int threads_;
  std::mutex mutex_;
  std::unique_ptr<WorkerPool> workers_;
  pthreadpool_t xnnpack_ = nullptr;
};

}  // namespace tflite::gpu

#endif  // VELMORA_TFLITE_DELEGATES_GPU_DELEGATE_POOLS_H_
