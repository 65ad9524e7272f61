#include "tflite/delegates/gpu/worker_pool.h"

#include <immintrin.h>

#include <chrono>
#include <exception>

namespace tflite::gpu {
namespace {

uint32_t GenerationOf(uint64_t state) {
  return static_cast<uint32_t>(state >> 32);
}
uint32_t NextOf(uint64_t state) { return static_cast<uint32_t>(state); }

// How long an idle worker looks for the next operator before sleeping: long
// enough to bridge the gap between two operators of one inference, short
// enough not to hold a core between inferences.
constexpr auto kPollTime = std::chrono::microseconds(200);
constexpr auto kPauseTime = std::chrono::microseconds(20);

}  // namespace

WorkerPool::WorkerPool(int threads)
    : threads_(threads < 1 ? 1 : threads),
      shares_(std::make_unique<Share[]>(threads_)) {
  // A worker that cannot be started (no thread, no memory) is left out: the
  // calling thread drains every share a worker leaves untouched.
  try {
    workers_.reserve(threads_ - 1);
    for (int i = 1; i < threads_; ++i) {
      workers_.emplace_back([this, i] { WorkerLoop(i); });
    }
  } catch (const std::exception&) {
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(sleep_mutex_);
    stop_.store(true);
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void WorkerPool::Drain(uint32_t generation, int count, int self) {
  // Items finished here are counted once, on the way out, so that the
  // threads do not pass the counter's cache line around after every item.
  int finished = 0;
  for (int k = 0; k < threads_; ++k) {
    const int share = (self + k) % threads_;
    std::atomic<uint64_t>& state = shares_[share].state;
    uint64_t s = state.load(std::memory_order_acquire);
    while (GenerationOf(s) == generation) {
      if (NextOf(s) >= static_cast<uint32_t>(ShareBegin(share + 1, count))) {
        break;
      }
      if (!state.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        continue;
      }
      // The item was taken while its job was still open, so the job (and
      // fn_) stays in place until this item is counted as done.
      (*fn_.load(std::memory_order_relaxed))(static_cast<int>(NextOf(s)));
      ++finished;
      s = state.load(std::memory_order_acquire);
    }
    if (GenerationOf(s) != generation) break;  // the job is over
  }
  if (finished > 0) done_.fetch_add(finished, std::memory_order_release);
}

void WorkerPool::Run(int count, absl::FunctionRef<void(int)> fn) {
  if (count <= 0) return;
  if (workers_.empty() || count == 1) {
    for (int i = 0; i < count; ++i) fn(i);
    return;
  }
  std::lock_guard<std::mutex> run_lock(run_mutex_);
  const uint32_t generation = GenerationOf(job_.load()) + 1;
  fn_.store(&fn, std::memory_order_relaxed);
  done_.store(0, std::memory_order_relaxed);
  for (int share = 0; share < threads_; ++share) {
    shares_[share].state.store(
        uint64_t{generation} << 32 |
            static_cast<uint32_t>(ShareBegin(share, count)),
        std::memory_order_release);
  }
  job_.store(uint64_t{generation} << 32 | static_cast<uint32_t>(count),
             std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) > 0) {
    { std::lock_guard<std::mutex> lock(sleep_mutex_); }
    wake_.notify_all();
  }
  Drain(generation, count, 0);
  // Only items other threads took are left; wait for them without holding
  // the core.
  for (int spins = 0; done_.load(std::memory_order_acquire) < count; ++spins) {
    if (spins < 64) {
      _mm_pause();
    } else {
      std::this_thread::yield();
    }
  }
}

void WorkerPool::WorkerLoop(int self) {
  uint32_t seen = 0;
  while (true) {
    auto fresh = [&] {
      return GenerationOf(job_.load(std::memory_order_seq_cst)) != seen;
    };
    // A few microseconds of pausing loads first: the next operator of the
    // same inference usually follows within them, and a yield on a shared
    // core may hand it away for a whole time slice.
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + kPollTime;
    for (auto now = start;
         !fresh() && !stop_.load(std::memory_order_relaxed) && now < deadline;
         now = std::chrono::steady_clock::now()) {
      if (now - start < kPauseTime) {
        for (int i = 0; i < 4; ++i) _mm_pause();
      } else {
        std::this_thread::yield();
      }
    }
    if (!fresh()) {
      std::unique_lock<std::mutex> lock(sleep_mutex_);
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      wake_.wait(lock, [&] { return fresh() || stop_.load(); });
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
    if (stop_.load()) return;
    const uint64_t job = job_.load(std::memory_order_acquire);
    seen = GenerationOf(job);
    Drain(seen, static_cast<int>(NextOf(job)), self);
  }
}

}  // namespace tflite::gpu
