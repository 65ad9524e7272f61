// GraphRun: one run of a validated graph: the nodes' runtime state, the
// graph input streams, throttling, the scheduler and the error state.
//
// Threads: the public methods may be called from any thread. The run may
// use executors it shares with other graphs; it is destroyed only once no
// worker is inside one of its tasks any more. Each node has
// its own mutex guarding its queues and state; no thread ever holds two node
// mutexes at once, and a node's mutex is never held while a stage method
// runs or while packets are delivered to other nodes. Lock order: node
// mutex, then the throttle mutex, then the state mutex.
//
// Scheduling: a node that receives something while it has a free invocation
// slot gets a task on its executor. A worker that finishes a node runs one
// newly ready node on the same executor inline instead of handing it to
// another thread, so a packet usually travels a chain of stages on one
// thread without a wake-up per stage; nodes with more work wait on that
// thread until the packet's chain is done. Before a stage whose Process
// calls run long (NodeRuntime::RunsLong: far longer than a wake-up), the
// work that would wait behind it goes to the executor's other threads
// instead, so the next packet's stages run beside the long one; and a long
// stage with more input keeps its thread, handing the short stages its
// output readied to another, so the stage the graph's rate waits for never
// waits for them.
#ifndef KIT_FRAMEWORK_GRAPH_RUN_H_
#define KIT_FRAMEWORK_GRAPH_RUN_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/types/span.h"
#include "kit/framework/calculator_context.h"
#include "kit/framework/executor.h"
#include "kit/framework/memory_budget.h"
#include "kit/framework/packet.h"
#include "kit/framework/validated_graph.h"

namespace kit {

class NodeRuntime;

struct GraphRunOptions {
  std::map<std::string, std::shared_ptr<Executor>> executors;  // "" default
  std::map<std::string, CalculatorContext::ServiceObject> services;
  bool wait_when_throttled = true;
  // 0: DefaultMemoryBudget() (kit/framework/memory_budget.h).
  uint64_t memory_budget_bytes = 0;
};

class GraphRun {
 public:
  explicit GraphRun(const ValidatedGraph& graph);
  ~GraphRun();

  // Creates the stages and starts opening them. `side_packets` must already
  // have been checked against the graph.
  absl::Status Start(const std::map<std::string, Packet>& side_packets,
                     GraphRunOptions options);

  absl::Status AddPacket(int graph_input, Packet packet);
  absl::Status CloseInput(int graph_input);
  absl::Status CloseAllInputs();
  void SetWaitWhenThrottled(bool wait) { wait_when_throttled_ = wait; }

  void Cancel();
  absl::Status WaitUntilDone();
  absl::Status WaitUntilIdle();
  bool HasError() const;
  absl::Status CombinedErrors() const;

  // --- used by NodeRuntime ---
  const ValidatedGraph& graph() const { return graph_; }
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  const std::atomic<bool>* stopping_flag() const { return &stopping_; }
  MemoryBudget* memory_budget() { return memory_budget_.get(); }
  // Never allocates, so it may run where memory has run out: the first
  // kKeptErrors errors are kept (room for them is made when the run is
  // created), later ones only counted.
  void RecordError(absl::Status status) noexcept;
  // Delivers packets and a new bound on `stream` to all its consumers.
  void Deliver(int stream, absl::Span<const Packet> packets, Timestamp bound);
  void SetSidePacket(int side_packet, const Packet& packet);
  void SidePacketNeverSet(int side_packet);
  void NodeClosed();
  // A node that got a task slot: runs it inline or on its executor.
  void Activate(NodeRuntime* node) noexcept;
  // The same, always on another thread of its executor (for a second
  // invocation that should run beside the current one).
  void ActivateElsewhere(NodeRuntime* node) { Schedule(node); }
  void BeginTask() { outstanding_.fetch_add(1, std::memory_order_acq_rel); }
  void EndTask();
  // Throttling of graph inputs and source nodes.
  void QueueBecameFull(int node, int port, absl::Span<const int> sources);
  void QueueBecameNotFull(int node, int port, absl::Span<const int> sources);
  // A source node asks whether it may go on; when not, it is parked and
  // resumed (with a task) once the queues it feeds have room.
  bool ParkSourceIfThrottled(int source);
  int MaxQueueSize() const { return max_queue_size_; }

  // For tests: `hook` is called by every thread that enters the end-of-run
  // check, right after the run's task count has reached zero (null: none).
  static void SetIdleHookForTesting(void (*hook)());

 private:
  struct GraphInput {
    int stream = -1;
    std::mutex mu;
    Timestamp next_bound = Timestamp::PreStream();
    bool closed = false;
    std::vector<const PacketType*> consumer_types;
  };
  struct SourceState {
    // Written under throttle_mu_; read without it by adders that spin.
    std::atomic<int> full_count{0};
    int waiters = 0;      // graph inputs: threads waiting to add
    bool parked = false;  // source nodes
    int node = -1;        // source nodes
  };

  // Never throws: a task that cannot be queued fails the run.
  void Schedule(NodeRuntime* node) noexcept;
  void RunTask(NodeRuntime* node);
  void OnIdle();
  bool NeedsRelief();
  void RelieveThrottling();
  void Finish();
  absl::Status StoppedStatus() const;
  void ComputeSources();

  const ValidatedGraph& graph_;
  std::vector<std::unique_ptr<NodeRuntime>> nodes_;
  std::vector<std::unique_ptr<GraphInput>> inputs_;
  int max_queue_size_ = 100;
  bool report_deadlock_ = false;
  std::atomic<bool> wait_when_throttled_{true};

  std::atomic<bool> stopping_{false};
  std::atomic<int> outstanding_{0};
  // Tasks of this run inside an executor's worker, counted from their first
  // step to their last, so the run is not freed under one of them.
  std::atomic<int> executing_{0};

  static constexpr std::size_t kKeptErrors = 32;
  mutable std::mutex errors_mu_;
  std::vector<absl::Status> errors_;
  std::size_t dropped_errors_ = 0;  // guarded by errors_mu_
  bool cancelled_ = false;          // guarded by errors_mu_

  std::mutex throttle_mu_;
  std::condition_variable throttle_cv_;
  std::deque<SourceState> sources_;
  // Waiting adders plus parked sources: nonzero when a throttle may need
  // relief once the graph is idle.
  std::atomic<int> throttle_demand_{0};
  std::set<std::pair<int, int>> full_queues_;

  std::mutex state_mu_;
  std::condition_variable state_cv_;
  bool started_ = false;
  bool finish_scheduled_ = false;
  bool finished_ = false;
  bool done_ = false;
  // Read without state_mu_ on the hot path (written under it).
  std::atomic<bool> done_flag_{false};
  std::atomic<int> closed_nodes_{0};
  // Threads in WaitUntilDone or WaitUntilIdle.
  std::atomic<int> state_waiters_{0};

  // Filled by ComputeSources for Start.
  std::vector<std::vector<std::shared_ptr<const std::vector<int>>>>
      input_sources_scratch_;
  std::vector<int> node_source_scratch_;

  std::unique_ptr<MemoryBudget> memory_budget_;
  std::shared_ptr<Executor> default_executor_;
  // Declared last: destroyed first, so no worker outlives the state above.
  std::map<std::string, std::shared_ptr<Executor>> executors_;
};

}  // namespace kit

#endif  // KIT_FRAMEWORK_GRAPH_RUN_H_
