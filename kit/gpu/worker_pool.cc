#include "kit/gpu/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>

namespace kit {

struct WorkerPool::Job {
  const std::function<void(int)>* task = nullptr;
  int count = 0;
  std::atomic<int> next{0};
  std::mutex mutex;
  std::condition_variable finished;
  int done = 0;  // Guarded by `mutex`.
};

WorkerPool::WorkerPool(int num_workers) {
  // Workers that cannot be started (no thread, no memory) are left out:
  // fewer workers only means the callers take more of their own pieces.
  try {
    threads_.reserve(std::max(num_workers, 0));
    for (int i = 0; i < num_workers; ++i) {
      threads_.emplace_back([this] { WorkerLoop(); });
    }
  } catch (const std::exception&) {
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::RunPieces(Job& job) {
  int finished = 0;
  for (int piece = job.next.fetch_add(1); piece < job.count;
       piece = job.next.fetch_add(1)) {
    (*job.task)(piece);
    ++finished;
  }
  if (finished == 0) return;
  std::lock_guard<std::mutex> lock(job.mutex);
  job.done += finished;
  // The caller may return as soon as it sees the count complete, so notify
  // while holding the mutex that keeps `job` from being judged finished.
  if (job.done == job.count) job.finished.notify_all();
}

void WorkerPool::WorkerLoop() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !invitations_.empty(); });
      if (invitations_.empty()) return;  // Stopping with nothing left.
      job = std::move(invitations_.front());
      invitations_.pop_front();
    }
    // A late invitation finds every piece taken and does nothing; the task
    // is only touched for a piece claimed before the job finished.
    RunPieces(*job);
  }
}

void WorkerPool::ParallelFor(int count, const std::function<void(int)>& task,
                             int max_helpers) {
  if (count <= 0) return;
  const int helpers =
      std::max(0, std::min({count - 1, num_workers(), max_helpers}));
  if (helpers == 0) {
    for (int piece = 0; piece < count; ++piece) task(piece);
    return;
  }
  auto job = std::make_shared<Job>();
  job->task = &task;
  job->count = count;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      for (int i = 0; i < helpers; ++i) invitations_.push_back(job);
    } catch (const std::bad_alloc&) {
      // Fewer helpers: this thread takes the pieces nobody was invited to.
    }
  }
  for (int i = 0; i < helpers; ++i) wake_.notify_one();
  RunPieces(*job);
  std::unique_lock<std::mutex> lock(job->mutex);
  job->finished.wait(lock, [&job] { return job->done == job->count; });
}

}  // namespace kit
