// The thread pool of the delegate's own kernels. Run(count, fn) calls
// fn(0) ... fn(count - 1), each exactly once, on the calling thread and the
// pool's workers, and returns when all have returned.
//
// Each thread owns a fixed share of the items (the caller the first, worker
// i the (i + 1)-th), so consecutive operators split the same way give a
// thread the same part of the image and its data stays in that core's
// caches. A thread that has finished its share takes the items left in the
// others', one at a time, so an operator never waits for a worker that has
// not started: when cores are taken by others, the items go to whichever
// threads run, and the operator finishes on fewer threads. Only an item a
// thread has already taken is waited for.
//
// Idle workers poll for the next operator for a short moment (pausing, then
// yielding the core between looks), then sleep on a condition variable;
// nothing spins for long. Calls to Run are serialised; fn must not call Run
// on the same pool. Thread-safe; the destructor joins the workers and must
// not race with Run.
#ifndef VELMORA_TFLITE_DELEGATES_GPU_WORKER_POOL_H_
#define VELMORA_TFLITE_DELEGATES_GPU_WORKER_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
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

  int threads() const { return threads_; }

  void Run(int count, absl::FunctionRef<void(int)> fn);

 private:
  // (generation << 32) | next item of one thread's share. An item is taken
  // by raising `next` with a compare-exchange against the generation seen,
  // so a thread that arrives after its job is over takes nothing. One cache
  // line each, as every thread writes them.
  struct alignas(64) Share {
    std::atomic<uint64_t> state{0};
  };

  void WorkerLoop(int self);
  // Takes and runs items of the job of generation `generation` (of `count`
  // items), from share `self` first, then from the others, until none is
  // left. The count comes with the generation, never from a later job: a
  // thread still looking at one job's shares while the next is set up must
  // not measure the old shares by the new job's size.
  void Drain(uint32_t generation, int count, int self);
  int ShareBegin(int share, int count) const {
    return static_cast<int>(int64_t{count} * share / threads_);
  }

  const int threads_;
  std::unique_ptr<Share[]> shares_;
  // (generation << 32) | item count of the current job, which workers
  // watch.
  alignas(64) std::atomic<uint64_t> job_{0};
  std::atomic<const absl::FunctionRef<void(int)>*> fn_{nullptr};
  alignas(64) std::atomic<int> done_{0};

  alignas(64) std::mutex run_mutex_;  // one Run at a time
  std::mutex sleep_mutex_;
  std::condition_variable wake_;
  std::atomic<int> sleepers_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

}  // namespace tflite::gpu

#endif  // VELMORA_TFLITE_DELEGATES_GPU_WORKER_POOL_H_
