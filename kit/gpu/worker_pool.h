// WorkerPool: a few threads that share out the pieces of one piece of work
// (the row bands of a large image) with the thread that asks for it.
//
// ParallelFor(count, task, max_helpers) runs task(0) ... task(count - 1),
// each exactly once, on the calling thread and at most max_helpers of the
// pool's threads, and returns when all have finished. The calling thread takes
// pieces too, so a call always makes progress even while every worker is busy
// with another caller's work; calls from many threads at once are safe. A pool
// with no workers runs everything on the calling thread.
#ifndef KIT_GPU_WORKER_POOL_H_
#define KIT_GPU_WORKER_POOL_H_

#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kit {

class WorkerPool {
 public:
  explicit WorkerPool(int num_workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int num_workers() const { return static_cast<int>(threads_.size()); }

  void ParallelFor(int count, const std::function<void(int)>& task,
                   int max_helpers = INT_MAX);

 private:
  struct Job;

  void WorkerLoop();
  static void RunPieces(Job& job);

  std::mutex mutex_;
  std::condition_variable wake_;
  // One entry per worker invited to help with a job.
  std::deque<std::shared_ptr<Job>> invitations_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kit

#endif  // KIT_GPU_WORKER_POOL_H_
