// ThreadPoolExecutor: a fixed set of worker threads sharing one task queue.
//
// An idle worker spins briefly on the queue before it sleeps (at most one
// worker spins at a time), because waking a sleeping thread costs far more
// than a short spin on a virtual machine. A task that needs a sleeper wakes
// the one that went to sleep last: work stays on the fewest threads, whose
// caches still hold it, and the others sleep on. Schedule is thread-safe. The
// destructor runs the tasks already queued, then joins the workers; it must
// not be called from a worker thread.
//
// A worker the process cannot start (a thread limit reached) is not an
// exception: the pool keeps the workers it has, and StartStatus() says what
// failed. Create() refuses such a pool.
#ifndef KIT_FRAMEWORK_THREAD_POOL_EXECUTOR_H_
#define KIT_FRAMEWORK_THREAD_POOL_EXECUTOR_H_

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "kit/framework/executor.h"
#include "kit/framework/thread_pool_executor.pb.h"

namespace kit {

class ThreadPoolExecutor : public Executor {
 public:
  static absl::StatusOr<std::unique_ptr<Executor>> Create(
      const CalculatorOptions& options);

  // num_threads <= 0 takes DefaultThreadCount().
  explicit ThreadPoolExecutor(int num_threads,
                              const std::string& thread_name_prefix = "kit");
  ~ThreadPoolExecutor() override;

  // OK when every worker asked for was started; ResourceExhausted, naming
  // how many were, otherwise.
  const absl::Status& StartStatus() const { return start_status_; }

  void Schedule(std::function<void()> task) override;
  int NumThreads() const override { return static_cast<int>(threads_.size()); }
  bool HasAwakeIdleWorker() const override {
    return spinner_active_.load(std::memory_order_acquire) &&
           queued_.load(std::memory_order_acquire) == 0;
  }

 private:
  void WorkerLoop(int index);
  bool SpinForWork();

  // A sleeping worker's wake-up call.
  struct Sleeper {
    std::condition_variable cv;
    bool woken = false;  // guarded by mu_
  };

  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  // One per worker, made before any worker starts.
  std::vector<std::unique_ptr<Sleeper>> sleepers_;
  // The workers asleep, most recently idle last (guarded by mu_; its room
  // for every worker is reserved up front, so it never allocates).
  std::vector<int> sleeping_;
  bool stopping_ = false;
  std::atomic<int> queued_{0};
  std::atomic<bool> spinner_active_{false};
  std::string name_prefix_;
  std::vector<std::thread> threads_;
  absl::Status start_status_;
};

}  // namespace kit

#endif  // KIT_FRAMEWORK_THREAD_POOL_EXECUTOR_H_
