// NodeRuntime: the runtime state of one node during a run: its stage
// object, input queues and input policy, its invocation slots, and the
// publishing of what it emits. Owned by GraphRun (graph_run.h describes the
// locking rules).
#ifndef KIT_FRAMEWORK_NODE_RUNTIME_H_
#define KIT_FRAMEWORK_NODE_RUNTIME_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "absl/status/status.h"
#include "absl/types/span.h"
#include "kit/framework/calculator_base.h"
#include "kit/framework/calculator_context.h"
#include "kit/framework/executor.h"
#include "kit/framework/input_stream_handler.h"
#include "kit/framework/output_stream_handler.h"
#include "kit/framework/validated_graph.h"

namespace kit {

class GraphRun;

class NodeRuntime {
 public:
  NodeRuntime(GraphRun* run, int index, const NodeInfo& info);

  // Creates the stage and the stream handlers. `input_sources` gives, per
  // input port, the sources throttled while that queue is full.
  absl::Status Prepare(
      Executor* executor,
      std::map<std::string, CalculatorContext::ServiceObject> services,
      std::vector<std::shared_ptr<const std::vector<int>>> input_sources,
      int source_id);
  // Stores a side packet given at StartRun (before Start()).
  absl::Status SetGraphSidePacket(int port, const Packet& packet);
  // Returns true when the node can open at once (it then holds a task
  // slot); otherwise the last side packet to arrive opens it.
  bool Start();

  // --- called by other threads ---
  // New packets and bound on input `port`; true when the caller must run
  // the node (a task slot was taken for it).
  bool AddPackets(int port, absl::Span<const Packet> packets, Timestamp bound);
  // An input side packet arrived (or will never arrive); true when the node
  // can now open (a task slot was taken for it).
  bool SetInputSidePacket(int port, const Packet& packet);
  bool InputSidePacketNeverSet(int port, const std::string& producer);
  // Lets a full queue take more packets (deadlock relief).
  void GrowQueue(int port);

  // --- called by the task that holds a slot ---
  // Does one step of work. Returns true when the node has more to do and
  // keeps its slot; false when the slot was released.
  bool RunOnce();

  // After the run stopped and no task is left: closes an opened stage.
  void CloseForStop(bool cancelled);

  // Whether the stage's recent Process calls last long enough (a moving
  // average above kLongProcessNanos) that work left waiting behind one on
  // the same thread would wait far longer than handing it to another
  // thread costs. Any thread; a hint, never a guarantee.
  bool RunsLong() const {
    return process_nanos_.load(std::memory_order_relaxed) > kLongProcessNanos;
  }
  // Waking a sleeping worker costs 5-45 us on shared virtual machines.
  static constexpr int64_t kLongProcessNanos = 200'000;

  Executor* executor() const { return executor_; }
  const NodeInfo& info() const { return info_; }
  int index() const { return index_; }

 private:
  enum class State { kWaiting, kOpening, kOpened, kClosing, kClosed, kFailed };

  std::unique_ptr<CalculatorContext> NewContext();
  std::unique_ptr<CalculatorContext> TakeContext();  // mu_ held
  void ResetContext(CalculatorContext* cc);
  void UpdateFullness(int port);  // mu_ held

  bool DoOpen(std::unique_lock<std::mutex>& lock);
  bool DoSource(std::unique_lock<std::mutex>& lock);
  bool DoProcess(std::unique_lock<std::mutex>& lock, Timestamp timestamp);
  void DoClose(std::unique_lock<std::mutex>& lock);
  // Hands a finished invocation to the output handler and publishes what
  // may be published; mu_ held on entry and exit.
  void FinishInvocation(std::unique_lock<std::mutex>& lock, uint64_t sequence,
                        std::unique_ptr<CalculatorContext> cc);
  void DrainPublishing(std::unique_lock<std::mutex>& lock);
  Timestamp PropagationBound() const;  // mu_ held
  // Whether the node may be ready again after an invocation; mu_ held.
  bool HasMoreWork() const;
  void NoteProcessDuration(std::chrono::steady_clock::duration took);
  // Every input that is not a back edge is done (and there is one); mu_
  // held.
  bool ForwardInputsDone() const;
  // Publishes a context's outputs; returns false (after recording the
  // error) when the stage broke a stream rule.
  bool Publish(CalculatorContext& cc, const char* method);
  void PublishBound(Timestamp bound);
  void CloseOutputs();
  void FinalizeSidePackets();
  absl::Status MethodError(const char* method, const absl::Status& status);

  GraphRun* const run_;
  const int index_;
  const NodeInfo& info_;
  Executor* executor_ = nullptr;
  std::unique_ptr<CalculatorBase> calculator_;
  std::unique_ptr<InputStreamHandler> input_handler_;
  std::unique_ptr<OutputStreamHandler> output_handler_;
  std::map<std::string, CalculatorContext::ServiceObject> services_;
  std::vector<std::shared_ptr<const std::vector<int>>> input_sources_;
  // Per input port: packets must be checked against the port's type on
  // arrival, because the producing port may emit any type (a switch half,
  // a side packet turned stream) while this one takes only one.
  std::vector<char> check_type_;
  int source_id_ = -1;
  bool process_timestamp_bounds_ = false;
  int max_in_flight_ = 1;
  // Moving average of the durations of every kTimedEvery-th Process call
  // (the first among them); updated without a lock (a lost update between
  // parallel invocations only delays it).
  static constexpr uint64_t kTimedEvery = 16;
  std::atomic<int64_t> process_nanos_{0};

  std::mutex mu_;
  // Guarded by mu_.
  State state_ = State::kWaiting;
  int active_ = 0;
  std::vector<InputQueue> queues_;
  std::vector<int> capacity_;
  std::vector<char> full_;
  Timestamp last_timestamp_ = Timestamp::Unstarted();
  uint64_t next_sequence_ = 0;
  // Input timestamps of the invocations whose outputs are not published.
  absl::InlinedVector<Timestamp, 4> in_flight_;
  // Invocations that finished before an earlier one, by sequence number.
  std::vector<std::pair<uint64_t, std::unique_ptr<CalculatorContext>>>
      finished_;
  std::vector<std::unique_ptr<CalculatorContext>> to_publish_;
  std::vector<std::unique_ptr<CalculatorContext>> publishing_batch_;
  bool publishing_ = false;
  // Something arrived since the handler last looked at the queues.
  bool dirty_ = false;
  std::vector<std::unique_ptr<CalculatorContext>> free_contexts_;
  std::vector<Packet> input_set_;
  std::vector<uint64_t> publishable_;
  int missing_side_packets_ = 0;
  PacketSet input_side_packets_;
  std::optional<int64_t> offset_;

  // Guarded by the publishing role (publishing_, or the single task of an
  // opening or closing node).
  std::vector<Timestamp> output_bounds_;
  std::vector<char> output_closed_;
  std::vector<char> side_packet_set_;
};

}  // namespace kit

#endif  // KIT_FRAMEWORK_NODE_RUNTIME_H_
