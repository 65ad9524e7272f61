// The thread pool of the delegate's own kernels. Run(count, fn) calls
// fn(0) ... fn(count - 1), each exactly once, on the calling thread and the
// pool's workers, and returns when all have returned.
//
// Work items are taken one at a time from a shared counter, the calling
// thread included, so an operator never waits for a worker that has not
// started yet: when cores are taken by others, the items go to whichever
// threads run, and the operator finishes on fewer threads. Only an item a
// worker has already taken is waited for.
//
// Idle workers poll for the next operator for a short moment (yielding the
// core between looks), then sleep on a condition variable; nothing spins
// for long. Calls to Run are serialised; fn must not call Run on the same
// pool. Thread-safe; the destructor joins the workers and must not race
// with Run.
#ifndef VELMORA_TFLITE_DELEGATES_GPU_WORKER_POOL_H_
#define VELMORA_TFLITE_DELEGATES_GPU_WORKER_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "absl/functional/function_ref.h"

namespace tflite::gpu {

class WorkerPool {
 public:
  // `threads` counts the calling thread: 1 makes no workers.
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int threads() const { return static_cast<int>(workers_.size()) + 1; }

  void Run(int count, absl::FunctionRef<void(int)> fn);

 private:
  void WorkerLoop();
  // Takes and runs items of the job of generation `generation` until none
  // is left.
  void Drain(uint32_t generation);

  // (generation << 32) | next item. An item is taken by raising `next` with
  // a compare-exchange against the generation seen, so a worker that
  // arrives after its job is over takes nothing.
  // Each on a cache line of its own: every thread writes state_ to take an
  // item and done_ to finish one.
  alignas(64) std::atomic<uint64_t> state_{0};
  std::atomic<int> count_{0};
  alignas(64) std::atomic<int> done_{0};
  std::atomic<const absl::FunctionRef<void(int)>*> fn_{nullptr};

  alignas(64) std::mutex run_mutex_;  // one Run at a time
  std::mutex sleep_mutex_;
  std::condition_variable wake_;
  std::atomic<int> sleepers_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

}  // namespace tflite::gpu

#endif  // VELMORA_TFLITE_DELEGATES_GPU_WORKER_POOL_H_
