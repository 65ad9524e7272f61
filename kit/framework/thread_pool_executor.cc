/*
 * Runs queued tasks on a fixed set of threads. Schedule appends under mu_ and wakes a sleeper if
 * needed; each worker loops through taking a task, spinning when the queue is empty, and sleeping
 * on its own condition variable. The atomic queued_ mirrors the queue length so that a spinner can
 * watch it without the mutex, but a task is taken only under mu_.
 */
#include "kit/framework/thread_pool_executor.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "absl/strings/str_cat.h"
#include "kit/framework/calculator_options_util.h"
#include "platform/cpu_cores.h"
#include "platform/status_macros.h"

namespace kit {
namespace {

// How long an idle worker looks for new work before it sleeps. Waking a
// sleeping thread costs 5-45 us on shared virtual machines; a stream of
// packets arriving every few microseconds is served without any wake.
constexpr auto kSpinDuration = std::chrono::microseconds(50);

const bool kRegistered = ReportRegistration(ExecutorRegistry::Get().Register(
    "ThreadPoolExecutor", &ThreadPoolExecutor::Create));

}  // namespace

int DefaultThreadCountFor(int free_cores) {
  return std::clamp(free_cores, 1, kMaxDefaultExecutorThreads);
}

int DefaultThreadCount() { return DefaultThreadCountFor(velmora::FreeCores()); }

absl::StatusOr<std::unique_ptr<Executor>> ThreadPoolExecutor::Create(
    const CalculatorOptions& options) {
  (void)kRegistered;
  const auto& pool_options = GetOptions<ThreadPoolExecutorOptions>(options);
  // Zero passes and lets the constructor choose the count; an excessive value is an error here,
  // whereas the constructor merely caps it.
  if (pool_options.num_threads() < 0 ||
      pool_options.num_threads() > kMaxExecutorThreads) {
    return absl::InvalidArgumentError(absl::StrCat(
        "ThreadPoolExecutor num_threads must lie in 0..", kMaxExecutorThreads,
        ", got ", pool_options.num_threads(), "."));
  }
  std::string prefix = pool_options.has_thread_name_prefix()
                           ? pool_options.thread_name_prefix()
                           : std::string("kit");
  auto pool =
      std::make_unique<ThreadPoolExecutor>(pool_options.num_threads(), prefix);
  // An early return destroys the pool, which joins the workers that did start.
  VELMORA_RETURN_IF_ERROR(pool->StartStatus());
  return std::unique_ptr<Executor>(std::move(pool));
}

ThreadPoolExecutor::ThreadPoolExecutor(int num_threads,
                                       const std::string& thread_name_prefix)
    : name_prefix_(thread_name_prefix) {
  if (num_threads <= 0) num_threads = DefaultThreadCount();
  num_threads = std::min(num_threads, kMaxExecutorThreads);
  threads_.reserve(num_threads);
  sleeping_.reserve(num_threads);
  sleepers_.reserve(num_threads);
  // A worker indexes sleepers_ as soon as it runs, so the vector must be complete before the first
  // thread exists.
  for (int i = 0; i < num_threads; ++i) {
    sleepers_.push_back(std::make_unique<Sleeper>());
  }
  for (int i = 0; i < num_threads; ++i) {
    try {
      threads_.emplace_back([this, i] { WorkerLoop(i); });
    } catch (const std::exception& error) {
      // No thread (std::system_error) or no memory for its state
      // (std::bad_alloc): the pool reports it instead of starting.
      start_status_ = absl::ResourceExhaustedError(
          absl::StrCat("ThreadPoolExecutor started only ", i, " of its ",
                       num_threads, " threads: ", error.what()));
      break;
    }
  }
}

ThreadPoolExecutor::~ThreadPoolExecutor() {
  {
    // Setting the flag under mu_ keeps a worker from testing its wait condition just before the
    // change and then missing the notification.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  for (const std::unique_ptr<Sleeper>& sleeper : sleepers_) {
    sleeper->cv.notify_all();
  }
  for (std::thread& thread : threads_) thread.join();
}

void ThreadPoolExecutor::Schedule(std::function<void()> task) {
  Sleeper* wake = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
    queued_.fetch_add(1, std::memory_order_release);
    // A spinning worker will pick the task up; wake a sleeper only when
    // nobody is spinning or more tasks are waiting than one spinner takes.
    if (!sleeping_.empty() &&
        (!spinner_active_.load(std::memory_order_acquire) ||
         tasks_.size() > 1)) {
      wake = sleepers_[sleeping_.back()].get();
      // Taking the worker off the list under mu_ makes the next Schedule call pick a different
      // sleeper.
      sleeping_.pop_back();
      wake->woken = true;
    }
  }
  if (wake != nullptr) wake->cv.notify_one();
}

bool ThreadPoolExecutor::SpinForWork() {
  bool expected = false;
  if (!spinner_active_.compare_exchange_strong(expected, true,
                                               std::memory_order_acq_rel)) {
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + kSpinDuration;
  bool found = false;
  while (true) {
    // Reads the clock once per 64 looks at the counter, which keeps most of the spin on the cheap
    // load.
    for (int i = 0; i < 64; ++i) {
      if (queued_.load(std::memory_order_acquire) > 0) {
        found = true;
        break;
      }
    }
    if (found || std::chrono::steady_clock::now() >= deadline) break;
  }
  spinner_active_.store(false, std::memory_order_release);
  // A true result is only a hint: another worker may take the task first, so the caller looks
  // again under mu_.
  return found;
}

void ThreadPoolExecutor::WorkerLoop(int index) {
  // Linux limits a thread name to 15 characters plus the terminator; a longer prefix pushes the
  // index out of the name.
  std::string name = absl::StrCat(name_prefix_, "/", index).substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    // The queue is tested before stopping_, so tasks already queued still run during shutdown.
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      queued_.fetch_sub(1, std::memory_order_relaxed);
      lock.unlock();
      task();
      // Destroys the callable and its captures while mu_ is free, so a destructor that calls
      // Schedule does not deadlock.
      task = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) return;
    lock.unlock();
    bool found = SpinForWork();
    lock.lock();
    // This second look under mu_ closes a gap: Schedule may have skipped the wake because this
    // worker was still spinning, and the task would otherwise wait while it slept.
    if (found || !tasks_.empty() || stopping_) continue;
    Sleeper& self = *sleepers_[index];
    self.woken = false;
    sleeping_.push_back(index);
    // The condition filters out spurious wake-ups. A worker woken for a task goes back to the
    // queue and may find it already taken.
    self.cv.wait(lock, [this, &self] { return self.woken || stopping_; });
  }
}

}  // namespace kit
