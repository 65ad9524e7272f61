// Executors: where the graph runs its nodes.
//
// The graph runs every node on an executor: its default one (a thread pool
// of num_threads threads, or sized from the free cores) or one declared in the
// configuration's `executor` list and named by the node. Executor types are
// registered by name; the one registered type is "ThreadPoolExecutor"
// (options ThreadPoolExecutorOptions). Schedule may be called from any
// thread; tasks run on the executor's own threads.
#ifndef KIT_FRAMEWORK_EXECUTOR_H_
#define KIT_FRAMEWORK_EXECUTOR_H_

#include <functional>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "kit/framework/calculator_options.pb.h"
#include "kit/framework/registry.h"

namespace kit {

class Executor {
 public:
  virtual ~Executor() = default;
  // Runs `task` on one of the executor's threads, soon.
  virtual void Schedule(std::function<void()> task) = 0;
  virtual int NumThreads() const = 0;
  // True when a worker is idle and awake (spinning), so a task scheduled now
  // starts without the cost of waking a sleeping thread. The graph uses it
  // to decide whether handing work to another thread is cheap.
  virtual bool HasAwakeIdleWorker() const { return false; }
};

// The most threads one pool may have; larger counts in a configuration are
// refused (they would exhaust the process before doing any good).
inline constexpr int kMaxExecutorThreads = 256;

// Threads for a pool whose size was not configured, on `free_cores` cores:
// one per core, at most kMaxDefaultExecutorThreads (more gave nothing on
// shared machines), at least 1.
inline constexpr int kMaxDefaultExecutorThreads = 8;
int DefaultThreadCountFor(int free_cores);
// DefaultThreadCountFor(velmora::FreeCores()): the cores this process may
// run on (its affinity mask, capped by its control groups' CPU quotas), read
// each time a pool is sized.
int DefaultThreadCount();

using ExecutorFactory = std::function<absl::StatusOr<std::unique_ptr<Executor>>(
    const CalculatorOptions& options)>;

class ExecutorRegistry {
 public:
  static NameRegistry<ExecutorFactory>& Get();
};

}  // namespace kit

#endif  // KIT_FRAMEWORK_EXECUTOR_H_
