#include "kit/framework/graph_run.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <new>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "kit/framework/node_runtime.h"
#include "platform/status_macros.h"

namespace kit {
namespace {

std::string Quoted(absl::string_view text) {
  return absl::StrCat("\"", text, "\"");
}

// How long a throttled adder looks for room before it sleeps.
constexpr auto kThrottleSpin = std::chrono::microseconds(30);

// Nodes that became ready on the current worker, run inline after the task
// that readied them. Null outside a node task.
using ReadyNodes = absl::InlinedVector<NodeRuntime*, 8>;
thread_local ReadyNodes* t_ready = nullptr;

// Called at the start of OnIdle when set; atomic because worker threads read it while a test may
// be changing it.
std::atomic<void (*)()> idle_hook{nullptr};

// Made when the library loads, before memory can have run out.
const absl::Status* const kUnnamedOutOfMemory =
    new absl::Status(absl::ResourceExhaustedError(
        "out of memory while running a node: an allocation failed "
        "(std::bad_alloc)"));

// The error of a node whose run ran out of memory outside its stage's own
// calls. Naming the node takes memory too; without it the message is the
// fixed one above.
absl::Status OutOfMemoryIn(const std::string& node) noexcept {
  try {
    return absl::ResourceExhaustedError(
        absl::StrCat("out of memory while running node \"", node,
                     "\": an allocation failed (std::bad_alloc)"));
  } catch (const std::bad_alloc&) {
    return *kUnnamedOutOfMemory;
  }
}

}  // namespace

GraphRun::GraphRun(const ValidatedGraph& graph) : graph_(graph) {
  errors_.reserve(kKeptErrors);
  max_queue_size_ = graph.MaxQueueSize();
  report_deadlock_ = graph.Config().report_deadlock();
}

GraphRun::~GraphRun() {
  // A worker of an executor the graph does not own may still be leaving the
  // task in which the run ended (one that saw its task count reach zero just
  // before another thread declared the run done, say): wait until it has.
  while (executing_.load(std::memory_order_acquire) > 0) {
    std::this_thread::yield();
  }
  // Workers first: none may run while the state below is torn down.
  executors_.clear();
  // This is a second reference to the executor under "" in the map, so both have to go before
  // nodes_ is freed.
  default_executor_.reset();
  nodes_.clear();
}

// Finds, for each node input, the sources to throttle while its queue is full. With two graph
// input streams and one source node, the streams get ids 0 and 1 and the node gets id 2. The
// results wait in the scratch members until Start moves them into the nodes.
void GraphRun::ComputeSources() {
  // Source ids: graph input streams first, then source nodes.
  const auto& infos = graph_.Nodes();
  const auto& streams = graph_.Streams();
  const int num_inputs = static_cast<int>(graph_.GraphInputStreams().size());
  sources_.clear();
  sources_.resize(num_inputs);
  std::vector<int> node_source(infos.size(), -1);
  for (size_t n = 0; n < infos.size(); ++n) {
    if (infos[n].IsSource()) {
      node_source[n] = static_cast<int>(sources_.size());
      sources_.emplace_back();
      sources_.back().node = static_cast<int>(n);
    }
  }
  std::vector<int> input_source(streams.size(), -1);
  for (int i = 0; i < num_inputs; ++i) {
    input_source[graph_.GraphInputStreams()[i]] = i;
  }
  auto all_sources = std::make_shared<std::vector<int>>(sources_.size());
  for (size_t i = 0; i < all_sources->size(); ++i) (*all_sources)[i] = i;

  // Sources upstream of each node, over the edges that are not back edges,
  // visiting producers first (the sorted order). A graph whose sets would
  // grow too large throttles every source whenever any queue is full
  // instead: coarser, but still correct.
  constexpr size_t kMaxEntries = size_t{1} << 22;
  std::vector<int> order(infos.size());
  // Inverts sorted_index, so that order[0] is the node to visit first. A producer's set is then
  // complete before its consumers copy from it.
  for (size_t n = 0; n < infos.size(); ++n) order[infos[n].sorted_index] = n;
  std::vector<std::shared_ptr<const std::vector<int>>> upstream(infos.size());
  size_t entries = 0;
  bool coarse = false;
  for (int n : order) {
    const NodeInfo& info = infos[n];
    std::vector<int> result;
    if (node_source[n] >= 0) result.push_back(node_source[n]);
    for (size_t port = 0; port < info.input_streams.size(); ++port) {
      if (info.back_edge[port]) continue;
      int stream = info.input_streams[port];
      if (input_source[stream] >= 0) result.push_back(input_source[stream]);
      int producer = streams[stream].producer.node;
      if (producer >= 0 && upstream[producer] != nullptr) {
        result.insert(result.end(), upstream[producer]->begin(),
                      upstream[producer]->end());
      }
    }
    // Two paths from one source, as in a diamond, would list it twice. Without duplicates one full
    // queue adds 1 to a source's full_count, and the entry limit counts distinct sources.
    std::sort(result.begin(), result.end());
    result.erase(std::unique(result.begin(), result.end()), result.end());
    entries += result.size();
    if (entries > kMaxEntries) {
      coarse = true;
      break;
    }
    upstream[n] = std::make_shared<const std::vector<int>>(std::move(result));
  }
  // Per node input: the sources upstream of the stream feeding it.
  input_sources_scratch_.clear();
  for (size_t n = 0; n < infos.size(); ++n) {
    const NodeInfo& info = infos[n];
    std::vector<std::shared_ptr<const std::vector<int>>> per_port(
        info.input_streams.size());
    for (size_t port = 0; port < info.input_streams.size(); ++port) {
      int stream = info.input_streams[port];
      int producer = streams[stream].producer.node;
      // A full queue on a back edge throttles no source: its set is empty, so QueueBecameFull
      // records the queue but raises no full_count.
      if (info.back_edge[port]) {
        per_port[port] = std::make_shared<const std::vector<int>>();
      } else if (coarse) {
        per_port[port] = all_sources;
      } else if (input_source[stream] >= 0) {
        per_port[port] =
            std::make_shared<const std::vector<int>>(1, input_source[stream]);
      } else if (producer >= 0) {
        // Ports fed by the same producer share one vector instead of holding copies.
        per_port[port] = upstream[producer];
      } else {
        per_port[port] = std::make_shared<const std::vector<int>>();
      }
    }
    input_sources_scratch_.push_back(std::move(per_port));
  }
  node_source_scratch_ = std::move(node_source);
}

absl::Status GraphRun::Start(const std::map<std::string, Packet>& side_packets,
                             GraphRunOptions options) {
  wait_when_throttled_ = options.wait_when_throttled;
  memory_budget_ = std::make_unique<MemoryBudget>(
      options.memory_budget_bytes != 0 ? options.memory_budget_bytes
                                       : DefaultMemoryBudget());
  executors_ = std::move(options.executors);
  default_executor_ = executors_[""];
  if (default_executor_ == nullptr) {
    return absl::InternalError("The graph has no default executor.");
  }
  ComputeSources();

  const auto& infos = graph_.Nodes();
  for (size_t n = 0; n < infos.size(); ++n) {
    const NodeInfo& info = infos[n];
    auto node = std::make_unique<NodeRuntime>(this, static_cast<int>(n), info);
    std::shared_ptr<Executor>& executor = executors_[info.executor];
    if (executor == nullptr) {
      return absl::InternalError(absl::StrCat(
          "The executor ", Quoted(info.executor), " was not created."));
    }
    std::map<std::string, CalculatorContext::ServiceObject> services;
    for (const auto& [key, request] : info.contract->ServiceRequests()) {
      auto it = options.services.find(key);
      if (it != options.services.end()) services.emplace(key, it->second);
    }
    VELMORA_RETURN_IF_ERROR(node->Prepare(executor.get(), std::move(services),
                                          std::move(input_sources_scratch_[n]),
                                          node_source_scratch_[n]));
    for (size_t port = 0; port < info.input_side_packets.size(); ++port) {
      const SidePacketInfo& side_packet =
          graph_.SidePackets()[info.input_side_packets[port]];
      if (side_packet.producer.node >= 0) continue;
      auto it = side_packets.find(side_packet.name);
      if (it == side_packets.end()) continue;
      VELMORA_RETURN_IF_ERROR(
          node->SetGraphSidePacket(static_cast<int>(port), it->second));
    }
    nodes_.push_back(std::move(node));
  }
  for (int stream : graph_.GraphInputStreams()) {
    auto input = std::make_unique<GraphInput>();
    input->stream = stream;
    for (const PortRef& consumer : graph_.Streams()[stream].consumers) {
      const PacketType& type =
          graph_.Nodes()[consumer.node].contract->Inputs().Get(consumer.port);
      if (type.TypeInfo() != nullptr) input->consumer_types.push_back(&type);
    }
    inputs_.push_back(std::move(input));
  }

  {
    std::lock_guard<std::mutex> lock(state_mu_);
    started_ = true;
  }
  // Hold a task while the first nodes are scheduled, so the run cannot be
  // seen as idle (or done) half way.
  BeginTask();
  for (auto& node : nodes_) {
    if (node->Start()) Schedule(node.get());
  }
  EndTask();
  return absl::OkStatus();
}

void GraphRun::Schedule(NodeRuntime* node) noexcept {
  try {
    node->executor()->Schedule([this, node] {
      executing_.fetch_add(1, std::memory_order_relaxed);
      RunTask(node);
      executing_.fetch_sub(1, std::memory_order_release);
    });
  } catch (const std::bad_alloc&) {
    // The task could not be queued: the run fails, and the node's slot is
    // given back so that the run still ends.
    RecordError(OutOfMemoryIn(node->info().name));
    EndTask();
  }
}

void GraphRun::Activate(NodeRuntime* node) noexcept {
  if (t_ready != nullptr) {
    try {
      t_ready->push_back(node);
      return;
    } catch (const std::bad_alloc&) {
      // Queued on the executor instead.
    }
  }
  Schedule(node);
}

void GraphRun::RunTask(NodeRuntime* first) {
  Executor* executor = first->executor();
  // Whether another thread of the executor could take work off this one.
  const bool shared = executor->NumThreads() > 1;
  ReadyNodes ready;
  // Nodes with more work that this thread comes back to after following
  // the current packet downstream.
  absl::InlinedVector<NodeRuntime*, 8> deferred;
  ReadyNodes* saved = t_ready;
  t_ready = &ready;
  NodeRuntime* node = first;
  while (node != nullptr) {
    if (shared && !deferred.empty() && node->RunsLong()) {
      // What would wait behind a long stage on this thread goes to other
      // workers instead, so that the next packet's stages run beside it.
      for (NodeRuntime* waiting : deferred) Schedule(waiting);
      deferred.clear();
    }
    bool more = false;
    try {
      more = node->RunOnce();
    } catch (const std::bad_alloc&) {
      // Stage methods report their own; this is the runtime's own memory
      // (queues, contexts) failing: the run fails instead of the process.
      RecordError(OutOfMemoryIn(node->info().name));
    }
    if (!more) EndTask();
    NodeRuntime* next = nullptr;
    for (NodeRuntime* candidate : ready) {
      if (next == nullptr && candidate->executor() == executor) {
        next = candidate;
      } else {
        Schedule(candidate);
      }
    }
    ready.clear();
    if (more) {
      if (next == nullptr) {
        next = node;
      } else if (shared && node->RunsLong() && !next->RunsLong()) {
        // A long stage with more work keeps its thread (it is what the
        // graph's rate waits for); the packet's short stages go to another.
        Schedule(next);
        next = node;
      } else if ((shared && next->RunsLong()) ||
                 executor->HasAwakeIdleWorker()) {
        // Another thread takes the rest of this node's work while this one
        // follows the packet: it would wait behind a long stage, or a
        // thread is awake and idle.
        Schedule(node);
      } else {
        try {
          deferred.push_back(node);
        } catch (const std::bad_alloc&) {
          Schedule(node);
        }
      }
    }
    if (next == nullptr && !deferred.empty()) {
      next = deferred.back();
      deferred.pop_back();
    }
    node = next;
  }
  t_ready = saved;
}

void GraphRun::Deliver(int stream, absl::Span<const Packet> packets,
                       Timestamp bound) {
  for (const PortRef& consumer : graph_.Streams()[stream].consumers) {
    NodeRuntime* node = nodes_[consumer.node].get();
    bool activate = false;
    try {
      activate = node->AddPackets(consumer.port, packets, bound);
    } catch (const std::bad_alloc&) {
      // A queue could not grow: the run fails; no slot was taken.
      RecordError(OutOfMemoryIn(node->info().name));
    }
    if (activate) Activate(node);
  }
}

void GraphRun::SetSidePacket(int side_packet, const Packet& packet) {
  for (const PortRef& consumer : graph_.SidePackets()[side_packet].consumers) {
    NodeRuntime* node = nodes_[consumer.node].get();
    if (node->SetInputSidePacket(consumer.port, packet)) Activate(node);
  }
}

// Valid just for a side packet that a node produces, because producer.node is used as an index to
// find the name given to the consumers.
void GraphRun::SidePacketNeverSet(int side_packet) {
  const SidePacketInfo& info = graph_.SidePackets()[side_packet];
  const std::string& producer = graph_.Nodes()[info.producer.node].name;
  for (const PortRef& consumer : info.consumers) {
    NodeRuntime* node = nodes_[consumer.node].get();
    if (node->InputSidePacketNeverSet(consumer.port, producer)) {
      Activate(node);
    }
  }
}

void GraphRun::NodeClosed() { closed_nodes_.fetch_add(1); }

void GraphRun::RecordError(absl::Status status) noexcept {
  {
    std::lock_guard<std::mutex> lock(errors_mu_);
    if (errors_.size() < kKeptErrors) {
      errors_.push_back(std::move(status));  // within the reserved room
    } else {
      ++dropped_errors_;
    }
  }
  stopping_.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> lock(throttle_mu_);
  throttle_cv_.notify_all();
}

bool GraphRun::HasError() const {
  std::lock_guard<std::mutex> lock(errors_mu_);
  return !errors_.empty();
}

absl::Status GraphRun::CombinedErrors() const {
  std::lock_guard<std::mutex> lock(errors_mu_);
  if (errors_.empty()) return absl::OkStatus();
  if (errors_.size() == 1) return errors_.front();
  std::vector<std::string> messages;
  for (const absl::Status& error : errors_) {
    messages.emplace_back(error.message());
  }
  if (dropped_errors_ > 0) {
    messages.push_back(absl::StrCat("and ", dropped_errors_, " more"));
  }
  return absl::Status(errors_.front().code(), absl::StrJoin(messages, "; "));
}

// Explains a refused packet. Recorded errors come before cancellation, and a run with neither has
// simply ended.
absl::Status GraphRun::StoppedStatus() const {
  absl::Status errors = CombinedErrors();
  if (!errors.ok()) {
    return absl::Status(errors.code(),
                        absl::StrCat("Graph has errors: ", errors.message()));
  }
  {
    std::lock_guard<std::mutex> lock(errors_mu_);
    if (cancelled_) return absl::CancelledError("The graph run was cancelled.");
  }
  return absl::FailedPreconditionError("The graph run has ended.");
}

// fetch_sub returns the old value, so 1 means that this thread ended the last task. Callers must
// not hold state_mu_ or throttle_mu_, which OnIdle may lock.
void GraphRun::EndTask() {
  if (outstanding_.fetch_sub(1) == 1) OnIdle();
}

void GraphRun::SetIdleHookForTesting(void (*hook)()) {
  idle_hook.store(hook, std::memory_order_release);
}

void GraphRun::OnIdle() {
  if (void (*hook)() = idle_hook.load(std::memory_order_acquire)) hook();
  if (throttle_demand_.load() > 0 && !stopping() && NeedsRelief()) {
    BeginTask();
    RelieveThrottling();
    EndTask();
    return;
  }
  // The common case, a graph that ran dry for a moment: nobody waits and
  // nothing ends. (outstanding_ reached 0 before this load; a waiter counts
  // itself before it looks at outstanding_, so one of the two sides sees
  // the other.)
  if (!stopping() && state_waiters_.load() == 0 &&
      closed_nodes_.load() < static_cast<int>(nodes_.size())) {
    return;
  }
  std::unique_lock<std::mutex> lock(state_mu_);
  if (!started_ || done_) return;
  if (stopping() && !finished_) {
    if (finish_scheduled_) return;
    finish_scheduled_ = true;
    BeginTask();
    try {
      default_executor_->Schedule([this] {
        executing_.fetch_add(1, std::memory_order_relaxed);
        Finish();
        executing_.fetch_sub(1, std::memory_order_release);
      });
      return;
    } catch (const std::bad_alloc&) {
      // No room to queue the end of the run: it ends on this thread.
    }
    lock.unlock();
    executing_.fetch_add(1, std::memory_order_relaxed);
    Finish();
    executing_.fetch_sub(1, std::memory_order_release);
    return;
  }
  if (!finished_ && closed_nodes_.load() == static_cast<int>(nodes_.size())) {
    finished_ = true;
  }
  if (finished_ && outstanding_.load() == 0) {
    done_ = true;
    done_flag_.store(true);
  }
  // Wakes WaitUntilDone and WaitUntilIdle; notified under the lock so that
  // a waiter that returns and destroys the graph finds no thread still here.
  state_cv_.notify_all();
}

// Runs when stopping, after the tasks counted in outstanding_ have drained. Nodes are told the run
// was cancelled just when no error was recorded. finished_ must be set before EndTask, whose
// OnIdle would otherwise not mark the run done.
void GraphRun::Finish() {
  bool cancelled;
  {
    std::lock_guard<std::mutex> lock(errors_mu_);
    cancelled = cancelled_ && errors_.empty();
  }
  for (auto& node : nodes_) node->CloseForStop(cancelled);
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    finished_ = true;
  }
  EndTask();
}

// Has no effect before the start or once the run has finished. If an error is already recorded,
// cancelled_ stays false and the error remains the reported result.
void GraphRun::Cancel() {
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    if (!started_ || done_ || finished_) return;
  }
  {
    std::lock_guard<std::mutex> lock(errors_mu_);
    if (errors_.empty()) cancelled_ = true;
  }
  stopping_.store(true, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(throttle_mu_);
    throttle_cv_.notify_all();
  }
  // Ends the run at once when no task is running.
  BeginTask();
  EndTask();
}

absl::Status GraphRun::WaitUntilDone() {
  {
    std::unique_lock<std::mutex> lock(state_mu_);
    state_waiters_.fetch_add(1);
    state_cv_.wait(lock, [this] { return done_; });
    state_waiters_.fetch_sub(1);
  }
  VELMORA_RETURN_IF_ERROR(CombinedErrors());
  std::lock_guard<std::mutex> lock(errors_mu_);
  if (cancelled_) return absl::CancelledError("The graph run was cancelled.");
  return absl::OkStatus();
}

// Waits for a moment without tasks, not for the end of the run: open inputs may still receive
// packets afterwards. The result covers recorded errors and does not report cancellation.
absl::Status GraphRun::WaitUntilIdle() {
  std::unique_lock<std::mutex> lock(state_mu_);
  state_waiters_.fetch_add(1);
  state_cv_.wait(lock, [this] { return done_ || outstanding_.load() == 0; });
  state_waiters_.fetch_sub(1);
  lock.unlock();
  return CombinedErrors();
}

// full_count is the number of full queues downstream of a source, and the source may go on when it
// is 0 again. full_queues_ keeps the (node, port) pairs for RelieveThrottling.
void GraphRun::QueueBecameFull(int node, int port,
                               absl::Span<const int> sources) {
  std::lock_guard<std::mutex> lock(throttle_mu_);
  full_queues_.emplace(node, port);
  for (int source : sources) sources_[source].full_count.fetch_add(1);
}

void GraphRun::QueueBecameNotFull(int node, int port,
                                  absl::Span<const int> sources) {
  std::vector<int> resume;
  {
    std::lock_guard<std::mutex> lock(throttle_mu_);
    full_queues_.erase({node, port});
    bool wake = false;
    for (int source : sources) {
      SourceState& state = sources_[source];
      // A source held back by two full queues goes from 2 to 1 here and stays throttled; the
      // second queue to clear takes it from 1 to 0 and releases it.
      if (state.full_count.fetch_sub(1) != 1) continue;
      wake = wake || state.waiters > 0;
      if (state.parked) {
        state.parked = false;
        throttle_demand_.fetch_sub(1);
        resume.push_back(state.node);
      }
    }
    if (wake) throttle_cv_.notify_all();
  }
  // Done after throttle_mu_ is released, so that no task is scheduled while the lock is held.
  for (int resumed : resume) {
    // The parked node kept its slot; this task continues it.
    BeginTask();
    Schedule(nodes_[resumed].get());
  }
}

// Returns true if the source must stop until QueueBecameNotFull schedules it again. The count is
// read under throttle_mu_: if the last full queue cleared just before, parking now would leave the
// source with nobody to resume it.
bool GraphRun::ParkSourceIfThrottled(int source) {
  std::lock_guard<std::mutex> lock(throttle_mu_);
  SourceState& state = sources_[source];
  if (state.full_count.load() == 0 || stopping()) return false;
  state.parked = true;
  throttle_demand_.fetch_add(1);
  return true;
}

// throttle_demand_ alone is not enough for OnIdle, because an adder whose source is already
// released stays counted until it wakes up.
bool GraphRun::NeedsRelief() {
  std::lock_guard<std::mutex> lock(throttle_mu_);
  for (const SourceState& state : sources_) {
    if (state.full_count.load() > 0 && (state.waiters > 0 || state.parked)) {
      return true;
    }
  }
  return false;
}

void GraphRun::RelieveThrottling() {
  std::vector<std::pair<int, int>> full;
  {
    std::lock_guard<std::mutex> lock(throttle_mu_);
    // Copied so that GrowQueue runs without throttle_mu_, which QueueBecameNotFull locks and under
    // which it changes the set.
    full.assign(full_queues_.begin(), full_queues_.end());
  }
  // In this mode the deadlock becomes an error that stops the run, and no queue is enlarged.
  if (report_deadlock_) {
    std::vector<std::string> names;
    for (const auto& [node, port] : full) {
      const NodeInfo& info = graph_.Nodes()[node];
      names.push_back(Quoted(graph_.Streams()[info.input_streams[port]].name));
    }
    RecordError(absl::UnavailableError(absl::StrCat(
        "Detected a deadlock due to input throttling for: ",
        absl::StrJoin(names, ", "),
        ". All nodes are idle while the graph's inputs are throttled.")));
    return;
  }
  for (const auto& [node, port] : full) nodes_[node]->GrowQueue(port);
}

// Checks the packet, waits or refuses while the stream is throttled, then advances the bound and
// delivers. A packet refused on the way leaves next_bound as it was, so the same timestamp can be
// offered again.
absl::Status GraphRun::AddPacket(int graph_input, Packet packet) {
  GraphInput& input = *inputs_[graph_input];
  const std::string& name = graph_.Streams()[input.stream].name;
  if (stopping() || done_flag_.load()) return StoppedStatus();
  if (packet.IsEmpty()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Empty packet added to graph input stream ", Quoted(name), "."));
  }
  Timestamp timestamp = packet.Timestamp();
  if (!timestamp.IsAllowedInStream()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Packet added to graph input stream ", Quoted(name), " has timestamp ",
        timestamp.DebugString(), ", which a stream cannot carry."));
  }
  for (const PacketType* type : input.consumer_types) {
    absl::Status valid = type->Validate(packet);
    if (!valid.ok()) {
      return absl::Status(valid.code(),
                          absl::StrCat("Packet added to graph input stream ",
                                       Quoted(name), ": ", valid.message()));
    }
  }
  // Held through the delivery, so packets from several threads reach the consumers in the order in
  // which their timestamps were accepted. It is also held during a throttled wait, so a CloseInput
  // on this stream waits for that to end.
  std::lock_guard<std::mutex> input_lock(input.mu);
  if (input.closed) {
    return absl::FailedPreconditionError(
        absl::StrCat("Graph input stream ", Quoted(name), " is closed."));
  }
  if (timestamp < input.next_bound) {
    return absl::InvalidArgumentError(
        absl::StrCat("Packet timestamp mismatch on graph input stream ",
                     Quoted(name), ": timestamp ", timestamp.DebugString(),
                     " is below the stream's next allowed timestamp ",
                     input.next_bound.DebugString(),
                     "; timestamps on a stream must strictly increase."));
  }
  SourceState& state = sources_[graph_input];
  if (state.full_count.load() > 0) {
    if (!wait_when_throttled_) {
      return absl::UnavailableError(absl::StrCat(
          "Graph input stream ", Quoted(name),
          " is throttled: a queue it feeds holds max_queue_size packets."));
    }
    // The consumers usually make room within microseconds: look again for a
    // short while before sleeping, which costs a wake-up.
    auto deadline = std::chrono::steady_clock::now() + kThrottleSpin;
    for (int spins = 0; state.full_count.load() > 0 && !stopping(); ++spins) {
      // The clock is read on every 64th pass, starting with the first, to keep the loop cheap.
      if (spins % 64 == 0 && std::chrono::steady_clock::now() >= deadline) {
        break;
      }
    }
    std::unique_lock<std::mutex> lock(throttle_mu_);
    while (state.full_count.load() > 0 && !stopping()) {
      // Registered before outstanding_ is read: if the last task ends just now, either this thread
      // sees 0 or OnIdle sees the demand.
      ++state.waiters;
      throttle_demand_.fetch_add(1);
      if (outstanding_.load() == 0) {
        // Nothing runs that could make room: let the idle check relieve
        // the throttle (or report the deadlock).
        lock.unlock();
        BeginTask();
        EndTask();
        lock.lock();
      } else {
        throttle_cv_.wait(lock);
      }
      --state.waiters;
      throttle_demand_.fetch_sub(1);
    }
  }
  // The wait also ends when the run stops, and the packet is then refused instead of delivered.
  if (stopping()) return StoppedStatus();
  input.next_bound = timestamp.NextAllowedInStream();
  // Keeps outstanding_ above 0 until the consumers have been told, so the run does not look idle
  // halfway through the delivery.
  BeginTask();
  Deliver(input.stream, absl::MakeConstSpan(&packet, 1), input.next_bound);
  EndTask();
  return absl::OkStatus();
}

// Closing twice returns OK and delivers nothing the second time. Moving the bound to Done tells
// the consumers that this stream has ended, which lets nodes whose inputs are finished close.
absl::Status GraphRun::CloseInput(int graph_input) {
  GraphInput& input = *inputs_[graph_input];
  std::lock_guard<std::mutex> input_lock(input.mu);
  if (input.closed) return absl::OkStatus();
  input.closed = true;
  input.next_bound = Timestamp::Done();
  BeginTask();
  Deliver(input.stream, {}, Timestamp::Done());
  EndTask();
  return absl::OkStatus();
}

absl::Status GraphRun::CloseAllInputs() {
  for (size_t i = 0; i < inputs_.size(); ++i) {
    VELMORA_RETURN_IF_ERROR(CloseInput(static_cast<int>(i)));
  }
  return absl::OkStatus();
}

}  // namespace kit
