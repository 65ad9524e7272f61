/*
 * Runs one graph node: it builds the stage, queues its input, calls Open, Process and Close on it,
 * and checks and delivers what it emits. Arrivals come in through AddPackets and the side packet
 * methods, which return true when they took an invocation slot, counted in active_, for RunOnce to
 * use. RunOnce does one step at a time, chosen from state_ and the queues. The state moves from
 * waiting through opening, opened and closing to closed or failed, under mu_, which is released
 * around stage calls and deliveries. Prepare must succeed before the other methods are used.
 */
#include "kit/framework/node_runtime.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "absl/strings/str_cat.h"
#include "kit/framework/graph_run.h"
#include "kit/framework/out_of_memory.h"
#include "platform/status_macros.h"

namespace kit {
namespace {

std::string Quoted(absl::string_view text) {
  return absl::StrCat("\"", text, "\"");
}

// Output bound implied by the settled input bound and a timestamp offset.
// Stays at or below PostStream(), so a stage can still emit a PostStream()
// packet from Close.
Timestamp ShiftBound(Timestamp settled, int64_t offset) {
  // Nothing has settled yet, so the offset is not applied. The result equals the starting value of
  // output_bounds_ and therefore raises no output.
  if (settled == Timestamp::PreStream() || settled < Timestamp::PreStream()) {
    return Timestamp::PreStream();
  }
  if (settled > Timestamp::PostStream()) return Timestamp::PostStream();
  if (!settled.IsRangeValue()) return settled;
  // With offset 5, a settled bound of 100 gives 105. The cap matters near the end of the range,
  // where the sum could pass PostStream().
  return std::min(settled + offset, Timestamp::PostStream());
}

// Runs a stage method (or the stage's factory). An exception escaping it
// would end the process on a worker thread; it becomes the call's status
// instead, so the run fails with it. An allocation that failed is
// ResourceExhausted.
template <class F>
absl::Status CallStage(F&& call) {
  // bad_alloc and length_error both derive from std::exception, so their handlers must stand
  // before it; otherwise running out of memory would be reported as Internal.
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return OutOfMemoryError();
  } catch (const std::length_error& error) {
    return absl::ResourceExhaustedError(absl::StrCat(
        "out of memory: an allocation was too large (", error.what(), ")"));
  } catch (const std::exception& error) {
    return absl::InternalError(
        absl::StrCat("the stage threw an exception: ", error.what()));
  } catch (...) {
    return absl::InternalError("the stage threw an exception");
  }
}

}  // namespace

NodeRuntime::NodeRuntime(GraphRun* run, int index, const NodeInfo& info)
    : run_(run), index_(index), info_(info) {}

// Builds the stage and both stream handlers, then sizes the per-port state. The first failure is
// returned with the node or calculator named where that is added here, and leaves the node partly
// set up, so it must not be started afterwards.
absl::Status NodeRuntime::Prepare(
    Executor* executor,
    std::map<std::string, CalculatorContext::ServiceObject> services,
    std::vector<std::shared_ptr<const std::vector<int>>> input_sources,
    int source_id) {
  executor_ = executor;
  services_ = std::move(services);
  input_sources_ = std::move(input_sources);
  source_id_ = source_id;
  const CalculatorContract& contract = *info_.contract;
  process_timestamp_bounds_ = contract.GetProcessTimestampBounds();
  offset_ = contract.GetTimestampOffset();
  max_in_flight_ = info_.max_in_flight;

  absl::Status created = CallStage([this] {
    calculator_ = info_.entry.create();
    return absl::OkStatus();
  });
  if (!created.ok()) {
    return absl::Status(
        created.code(),
        absl::StrCat("Creating the stage of node ", Quoted(info_.name),
                     " failed: ", created.message()));
  }
  if (calculator_ == nullptr) {
    return absl::InternalError(absl::StrCat(
        "The factory of ", info_.config->calculator(), " made no stage."));
  }
  VELMORA_ASSIGN_OR_RETURN(
      InputStreamHandlerFactory input_factory,
      InputStreamHandlerRegistry::Get().Lookup(info_.input_stream_handler));
  input_handler_ = input_factory();
  absl::Status status =
      input_handler_->Initialize(info_.input_stream_handler_options);
  if (!status.ok()) {
    return absl::Status(status.code(), absl::StrCat(status.message(), " (node ",
                                                    Quoted(info_.name), ")"));
  }
  VELMORA_ASSIGN_OR_RETURN(
      OutputStreamHandlerFactory output_factory,
      OutputStreamHandlerRegistry::Get().Lookup(info_.output_stream_handler));
  output_handler_ = output_factory();
  VELMORA_RETURN_IF_ERROR(
      output_handler_->Initialize(info_.output_stream_handler_options));

  const ValidatedGraph& graph = run_->graph();
  // A port is flagged for checking on arrival only if it expects a definite type and its producer
  // is a node whose output declares none. AddPackets reads the flag and skips validation for the
  // other ports.
  check_type_.assign(info_.input_streams.size(), 0);
  for (size_t port = 0; port < info_.input_streams.size(); ++port) {
    const PacketType& expected = contract.Inputs().Get(static_cast<int>(port));
    const PortRef& producer =
        graph.Streams()[info_.input_streams[port]].producer;
    // Graph inputs are checked when they are added.
    if (expected.TypeInfo() == nullptr || producer.node < 0) continue;
    const PacketType& produced =
        graph.Nodes()[producer.node].contract->Outputs().Get(producer.port);
    check_type_[port] = produced.TypeInfo() == nullptr;
  }

  int max_queue = run_->MaxQueueSize();
  // A negative maximum means no limit. INT_MAX stands in for it so that UpdateFullness can use one
  // comparison for both cases.
  int capacity = max_queue < 0 ? std::numeric_limits<int>::max() : max_queue;
  queues_.resize(info_.input_streams.size());
  capacity_.assign(info_.input_streams.size(), capacity);
  full_.assign(info_.input_streams.size(), 0);
  output_bounds_.assign(info_.output_streams.size(), Timestamp::PreStream());
  output_closed_.assign(info_.output_streams.size(), 0);
  side_packet_set_.assign(info_.output_side_packets.size(), 0);
  input_side_packets_ = PacketSet(contract.InputSidePackets().TagMapPtr());
  // Counted before any node of the run opens, so no side packet can arrive
  // before it is counted.
  missing_side_packets_ = 0;
  // Only side packets produced by other nodes are counted. Those given to the graph itself come
  // through SetGraphSidePacket, which does not count down, so including them would keep the node
  // waiting.
  for (int side_packet : info_.input_side_packets) {
    if (run_->graph().SidePackets()[side_packet].producer.node >= 0) {
      ++missing_side_packets_;
    }
  }
  return absl::OkStatus();
}

// Takes no lock and leaves missing_side_packets_ alone, so it belongs to the time before the node
// can start opening.
absl::Status NodeRuntime::SetGraphSidePacket(int port, const Packet& packet) {
  absl::Status status =
      info_.contract->InputSidePackets().Get(port).Validate(packet);
  if (!status.ok()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Side packet ", Quoted(input_side_packets_.Name(port)),
        " given to node ", Quoted(info_.name), ": ", status.message()));
  }
  input_side_packets_.Get(port) = packet;
  return absl::OkStatus();
}

// Start, SetInputSidePacket and InputSidePacketNeverSet can each begin the opening. The check and
// the change of state_ happen under one hold of mu_, so just one of them returns true, having
// taken the slot for Open.
bool NodeRuntime::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  // Side packets from nodes that opened already may have arrived; the last
  // of them then started the opening itself.
  if (missing_side_packets_ > 0 || state_ != State::kWaiting) return false;
  state_ = State::kOpening;
  ++active_;
  run_->BeginTask();
  return true;
}

bool NodeRuntime::ForwardInputsDone() const {
  bool any_forward = false;
  for (size_t port = 0; port < queues_.size(); ++port) {
    if (info_.back_edge[port]) continue;
    any_forward = true;
    if (!queues_[port].IsDone()) return false;
  }
  // Without any forward input the loop proves nothing, so the answer is false. A node fed only by
  // back edges is thus not closed for lack of forward input.
  return any_forward;
}

// The context points into this node and its contract for names, services and input side packets,
// so it must not outlive them. ResetContext leaves these pointers in place, which is why a used
// context can be handed out again.
std::unique_ptr<CalculatorContext> NodeRuntime::NewContext() {
  auto cc = std::make_unique<CalculatorContext>();
  const CalculatorContract& contract = *info_.contract;
  cc->inputs_ = InputStreamShardSet(contract.Inputs().TagMapPtr());
  for (int i = 0; i < cc->inputs_.NumEntries(); ++i) {
    cc->inputs_.Get(i).name_ = &contract.Inputs().Name(i);
  }
  cc->outputs_ = OutputStreamShardSet(contract.Outputs().TagMapPtr());
  for (int i = 0; i < cc->outputs_.NumEntries(); ++i) {
    cc->outputs_.Get(i).name_ = &contract.Outputs().Name(i);
  }
  cc->output_side_packets_ =
      OutputSidePacketSet(contract.OutputSidePackets().TagMapPtr());
  for (int i = 0; i < cc->output_side_packets_.NumEntries(); ++i) {
    cc->output_side_packets_.Get(i).name_ =
        &contract.OutputSidePackets().Name(i);
  }
  cc->input_side_packets_ = &input_side_packets_;
  cc->node_ = info_.config;
  cc->node_name_ = &info_.name;
  cc->services_ = &services_;
  cc->stopping_ = run_->stopping_flag();
  cc->memory_budget_ = run_->memory_budget();
  return cc;
}

// Needs mu_, which guards the free list. Contexts come back after each call, so the pool grows
// only to the number in use at the same time.
std::unique_ptr<CalculatorContext> NodeRuntime::TakeContext() {
  if (free_contexts_.empty()) return NewContext();
  std::unique_ptr<CalculatorContext> cc = std::move(free_contexts_.back());
  free_contexts_.pop_back();
  return cc;
}

// Clears what one call received or wrote, so that the next call on this context does not publish
// old packets or see old errors. An offset request has to be read before this point, as DoOpen
// does.
void NodeRuntime::ResetContext(CalculatorContext* cc) {
  for (InputStreamShard& shard : cc->inputs_) {
    shard.packet_ = Packet();
    shard.done_ = false;
  }
  for (OutputStreamShard& shard : cc->outputs_) {
    shard.packets_.clear();
    shard.bound_.reset();
    shard.closed_ = false;
  }
  for (OutputSidePacket& side_packet : cc->output_side_packets_) {
    side_packet.packet_ = Packet();
    side_packet.set_count_ = 0;
  }
  cc->outputs_.ClearMissingRequests();
  cc->outputs_.Missing() = OutputStreamShard();
  cc->output_side_packets_.ClearMissingRequests();
  cc->output_side_packets_.Missing() = OutputSidePacket();
  cc->inputs_.ClearMissingRequests();
  cc->offset_request_.reset();
}

// Reports changes only: with capacity 2, the second packet reports full, a third reports nothing,
// and the drop back to one reports not full. The callers hold mu_, so the run must not call back
// into a method of this node that locks it from within these reports.
void NodeRuntime::UpdateFullness(int port) {
  bool full = static_cast<int>(queues_[port].packets.size()) >= capacity_[port];
  if (full == static_cast<bool>(full_[port])) return;
  full_[port] = full;
  const std::vector<int>& sources = *input_sources_[port];
  if (sources.empty()) return;
  if (full) {
    run_->QueueBecameFull(index_, port, sources);
  } else {
    run_->QueueBecameNotFull(index_, port, sources);
  }
}

void NodeRuntime::GrowQueue(int port) {
  std::lock_guard<std::mutex> lock(mu_);
  int max_queue = std::max(1, run_->MaxQueueSize());
  int size = static_cast<int>(queues_[port].packets.size());
  // With a maximum of 100 and 100 packets waiting, the capacity becomes 200 and UpdateFullness
  // reports that there is room again. A queue below its capacity is left as it is. The max(1, ...)
  // above makes sure that a grown queue gains at least one place.
  if (capacity_[port] <= size) capacity_[port] = size + max_queue;
  UpdateFullness(port);
}

bool NodeRuntime::AddPackets(int port, absl::Span<const Packet> packets,
                             Timestamp bound) {
  // Checked before taking the lock and before queueing, so one bad packet rejects the whole span
  // and none of it reaches the queue.
  if (check_type_[port]) {
    const PacketType& expected = info_.contract->Inputs().Get(port);
    for (const Packet& packet : packets) {
      absl::Status valid = expected.Validate(packet);
      if (valid.ok()) continue;
      run_->RecordError(absl::Status(
          valid.code(),
          absl::StrCat("Input stream ",
                       Quoted(info_.contract->Inputs().Name(port)), " of node ",
                       Quoted(info_.name), " takes ", expected.DebugTypeName(),
                       ": ", valid.message())));
      return false;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  // A node that is closing or finished drops late packets. While it is still waiting or opening
  // they are queued, and RunOnce finds them after Open.
  if (state_ == State::kClosed || state_ == State::kFailed ||
      state_ == State::kClosing) {
    return false;
  }
  InputQueue& queue = queues_[port];
  for (const Packet& packet : packets) queue.packets.push_back(packet);
  // The bound only moves forward: after 50, an arrival that carries 40 leaves it at 50.
  if (queue.bound < bound) queue.bound = bound;
  dirty_ = true;
  UpdateFullness(port);
  // When all slots are busy no new one is needed: dirty_ stays set, and a running invocation sees
  // it in HasMoreWork() before giving up its slot. Both happen under mu_, so the arrival is not
  // lost.
  if (state_ == State::kOpened && active_ < max_in_flight_) {
    ++active_;
    run_->BeginTask();
    return true;
  }
  return false;
}

bool NodeRuntime::SetInputSidePacket(int port, const Packet& packet) {
  absl::Status status =
      info_.contract->InputSidePackets().Get(port).Validate(packet);
  if (!status.ok()) {
    run_->RecordError(absl::Status(
        status.code(),
        absl::StrCat("Input side packet ",
                     Quoted(input_side_packets_.Name(port)), " of node ",
                     Quoted(info_.name), ": ", status.message())));
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  input_side_packets_.Get(port) = packet;
  // With two packets missing, the first call leaves one and returns false; the second reaches zero
  // and starts the opening. If Start has not run yet by then, it will find the state already
  // changed.
  if (--missing_side_packets_ > 0 || state_ != State::kWaiting) return false;
  state_ = State::kOpening;
  ++active_;
  run_->BeginTask();
  return true;
}

// An optional side packet that will not come counts down just like one that arrived, but its place
// in input_side_packets_ stays empty for the stage to see. A required one is an error and the node
// does not open.
bool NodeRuntime::InputSidePacketNeverSet(int port,
                                          const std::string& producer) {
  if (!info_.contract->InputSidePackets().Get(port).IsOptional()) {
    run_->RecordError(absl::FailedPreconditionError(
        absl::StrCat("Side packet ", Quoted(input_side_packets_.Name(port)),
                     " required by node ", Quoted(info_.name),
                     " was never set by node ", Quoted(producer), ".")));
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (--missing_side_packets_ > 0 || state_ != State::kWaiting) return false;
  state_ = State::kOpening;
  ++active_;
  run_->BeginTask();
  return true;
}

// Keeps the status code and only extends the message, so a ResourceExhausted from a stage remains
// one in the run's error.
absl::Status NodeRuntime::MethodError(const char* method,
                                      const absl::Status& status) {
  return absl::Status(
      status.code(),
      absl::StrCat("Calculator::", method, "() for node ", Quoted(info_.name),
                   " failed: ", status.message()));
}

// The caller must already hold a slot. True means the slot is still held and RunOnce should be
// called again. False means it was given back, except for a parked source, which keeps it. The Do
// methods expect the lock held and return with it held.
bool NodeRuntime::RunOnce() {
  std::unique_lock<std::mutex> lock(mu_);
  if (run_->stopping()) {
    --active_;
    return false;
  }
  switch (state_) {
    case State::kOpening:
      return DoOpen(lock);
    case State::kOpened:
      break;
    default:
      --active_;
      return false;
  }
  if (info_.IsSource()) return DoSource(lock);

  Timestamp timestamp;
  // Cleared under the same lock hold that reads the queues, so an arrival after this look sets it
  // again and causes another one.
  dirty_ = false;
  NodeReadiness readiness = input_handler_->GetReadiness(
      queues_, process_timestamp_bounds_, last_timestamp_, &timestamp);
  switch (readiness) {
    case NodeReadiness::kReadyForProcess:
      return DoProcess(lock, timestamp);
    case NodeReadiness::kReadyForClose:
      // Close must not run beside Process or overtake output still to be published. If something
      // is pending, this slot is given up; the invocation that finishes last finds HasMoreWork()
      // true, since the inputs are done, and comes back here to close.
      if (in_flight_.empty() && !publishing_ && to_publish_.empty()) {
        DoClose(lock);
        return false;
      }
      --active_;
      return false;
    case NodeReadiness::kNotReady:
      // Once every input that is not a back edge is done, nothing more can
      // come round a loop: close, dropping what the back edges still hold.
      if (ForwardInputsDone() && in_flight_.empty() && !publishing_ &&
          to_publish_.empty()) {
        DoClose(lock);
        return false;
      }
      break;
  }
  // A trimming handler may have dropped packets.
  for (int port = 0; port < static_cast<int>(queues_.size()); ++port) {
    UpdateFullness(port);
  }
  // Input bounds can advance without any packet to process. With offset 0, a settled bound of 50
  // lets the outputs move to 50 without a Process call. publishing_ is tested first because a
  // publisher changes output_bounds_ without holding mu_, and its own loop will pick up the new
  // bound anyway.
  if (!publishing_ && offset_.has_value()) {
    Timestamp bound = PropagationBound();
    bool raises = false;
    for (size_t i = 0; i < output_bounds_.size(); ++i) {
      raises = raises || (!output_closed_[i] && output_bounds_[i] < bound);
    }
    if (raises) {
      DrainPublishing(lock);
      return true;  // look again: inputs may have changed meanwhile
    }
  }
  --active_;
  return false;
}

bool NodeRuntime::DoOpen(std::unique_lock<std::mutex>& lock) {
  std::unique_ptr<CalculatorContext> cc = TakeContext();
  // Open runs without the lock, so packets can be queued meanwhile. The state is still kOpening,
  // so AddPackets takes no slot for them.
  lock.unlock();
  cc->input_timestamp_ = Timestamp::Unstarted();
  absl::Status status = CallStage([&] { return calculator_->Open(cc.get()); });
  bool ok = status.ok();
  if (!ok) {
    run_->RecordError(MethodError("Open", status));
  } else {
    ok = Publish(*cc, "Open");
  }
  lock.lock();
  // An offset requested in Open replaces the one from the contract. It must be copied before
  // ResetContext clears the request.
  if (cc->offset_request_.has_value()) offset_ = cc->offset_request_;
  ResetContext(cc.get());
  free_contexts_.push_back(std::move(cc));
  if (!ok) {
    state_ = State::kFailed;
    --active_;
    return false;
  }
  state_ = State::kOpened;
  if (info_.IsSource() && info_.output_streams.empty()) {
    // Only side packets: nothing to process, so the node is done.
    DoClose(lock);
    return false;
  }
  // Keeps the slot, so the next RunOnce looks at whatever was queued while Open ran.
  return true;
}

bool NodeRuntime::DoSource(std::unique_lock<std::mutex>& lock) {
  std::unique_ptr<CalculatorContext> cc = TakeContext();
  lock.unlock();
  cc->input_timestamp_ = Timestamp::Unstarted();
  absl::Status status =
      CallStage([&] { return calculator_->Process(cc.get()); });
  // Stop is the normal end of a source, not an error: what this last call wrote is still published
  // before the node closes.
  bool stop = IsStatusStop(status);
  bool ok = true;
  if (!status.ok() && !stop) {
    run_->RecordError(MethodError("Process", status));
    ok = false;
  } else {
    ok = Publish(*cc, "Process");
  }
  lock.lock();
  ResetContext(cc.get());
  free_contexts_.push_back(std::move(cc));
  if (!ok) {
    --active_;
    return false;
  }
  // A source whose outputs are all closed has nowhere left to write, so it closes even without
  // returning stop. Starting from false for an empty list keeps "no outputs" from counting as "all
  // closed".
  bool all_closed = !output_closed_.empty();
  for (char closed : output_closed_) all_closed = all_closed && closed;
  if (stop || all_closed) {
    DoClose(lock);
    return false;
  }
  lock.unlock();
  // A parked source keeps its slot; ResumeFromPark hands it back.
  if (run_->ParkSourceIfThrottled(source_id_)) {
    lock.lock();
    return false;
  }
  lock.lock();
  return true;
}

bool NodeRuntime::DoProcess(std::unique_lock<std::mutex>& lock,
                            Timestamp timestamp) {
  std::unique_ptr<CalculatorContext> cc = TakeContext();
  // Taking the inputs, numbering the call and recording its timestamp share one lock hold, so
  // parallel invocations get different inputs and their sequence numbers follow the order in which
  // the inputs were taken.
  input_handler_->FillInputSet(timestamp, queues_, &input_set_);
  for (int port = 0; port < static_cast<int>(queues_.size()); ++port) {
    InputStreamShard& shard = cc->inputs_.Get(port);
    shard.packet_ = std::move(input_set_[port]);
    shard.done_ = queues_[port].IsDone();
    UpdateFullness(port);
  }
  cc->input_timestamp_ = timestamp;
  if (last_timestamp_ < timestamp) last_timestamp_ = timestamp;
  uint64_t sequence = next_sequence_++;
  // Timing every call would add a quarter to the cost of a stage of a few
  // hundred nanoseconds; one call in kTimedEvery tells long from short.
  const bool timed = sequence % kTimedEvery == 0;
  // Holds back the output bound while the call runs: with 30 in flight, queues settled to 50 and
  // offset 0, PropagationBound gives 30, so a packet at 30 can still be sent.
  in_flight_.push_back(timestamp);
  // The extra slot is taken before unlocking, so an arrival in between cannot exceed the limit.
  // With a limit of 2, active_ is already 2 and AddPackets returns false.
  if (active_ < max_in_flight_ && HasMoreWork()) {
    // Another invocation may run beside this one. (Without more work now,
    // the slot stays free: the next arrival takes it.)
    ++active_;
    run_->BeginTask();
    lock.unlock();
    run_->ActivateElsewhere(this);
  } else {
    lock.unlock();
  }
  const auto started = timed ? std::chrono::steady_clock::now()
                             : std::chrono::steady_clock::time_point();
  absl::Status status =
      CallStage([&] { return calculator_->Process(cc.get()); });
  if (timed) NoteProcessDuration(std::chrono::steady_clock::now() - started);
  if (max_in_flight_ == 1) {
    // The only invocation, so also the only publisher: publish without
    // taking the lock back first.
    bool ok = status.ok();
    if (!ok) {
      run_->RecordError(MethodError("Process", status));
    } else if (!run_->stopping()) {
      ok = Publish(*cc, "Process");
    }
    // No lock is needed to reset, since this call is the only user of the context. Only the free
    // list below needs mu_.
    ResetContext(cc.get());
    lock.lock();
    // Must come before DrainPublishing: while the timestamp is listed, the bound could not move
    // past it.
    in_flight_.clear();
    free_contexts_.push_back(std::move(cc));
    if (ok) {
      publishable_.clear();
      // The output was published above, so the returned list is not used here; the call keeps the
      // handler informed of each sequence that succeeded. to_publish_ stays empty on this path,
      // and DrainPublishing has only bounds to send.
      output_handler_->OnInvocationDone(sequence, &publishable_);
      DrainPublishing(lock);  // bounds implied by the timestamp offset
      if (HasMoreWork()) return true;
    }
    --active_;
    return false;
  }
  if (!status.ok()) run_->RecordError(MethodError("Process", status));
  lock.lock();
  in_flight_.erase(std::find(in_flight_.begin(), in_flight_.end(), timestamp));
  if (!status.ok()) {
    ResetContext(cc.get());
    free_contexts_.push_back(std::move(cc));
    --active_;
    return false;
  }
  FinishInvocation(lock, sequence, std::move(cc));
  if (HasMoreWork()) return true;
  --active_;
  return false;
}

void NodeRuntime::NoteProcessDuration(
    std::chrono::steady_clock::duration took) {
  const int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
  const int64_t average = process_nanos_.load(std::memory_order_relaxed);
  // Moves the estimate halfway to the new sample: an average of 1000 ns and a call of 3000 ns give
  // 2000 ns. Old samples fade quickly.
  process_nanos_.store(average + (nanos - average) / 2,
                       std::memory_order_relaxed);
}

// Decides whether a slot is worth keeping, not whether the node is ready; RunOnce settles that.
// Finished inputs count as work because the node still has to close. With
// process_timestamp_bounds_ a bound alone may call for Process, so the answer is true.
bool NodeRuntime::HasMoreWork() const {
  if (dirty_ || process_timestamp_bounds_) return true;
  bool all_done = true;
  for (const InputQueue& queue : queues_) {
    if (!queue.packets.empty()) return true;
    all_done = all_done && queue.IsDone();
  }
  return all_done || ForwardInputsDone();
}

void NodeRuntime::FinishInvocation(std::unique_lock<std::mutex>& lock,
                                   uint64_t sequence,
                                   std::unique_ptr<CalculatorContext> cc) {
  publishable_.clear();
  output_handler_->OnInvocationDone(sequence, &publishable_);
  if (publishable_.size() == 1 && publishable_[0] == sequence) {
    to_publish_.push_back(std::move(cc));  // the usual, in-order case
  } else {
    // If call 5 ends before call 4 and the handler keeps order, 5 waits in finished_ with nothing
    // released. When 4 ends, the handler releases 4 and 5, and both move to to_publish_ in that
    // order. The handler must release a sequence once, and only after it was reported done,
    // because the search result is used unchecked.
    finished_.emplace_back(sequence, std::move(cc));
    for (uint64_t ready : publishable_) {
      auto it =
          std::find_if(finished_.begin(), finished_.end(),
                       [ready](const auto& f) { return f.first == ready; });
      to_publish_.push_back(std::move(it->second));
      finished_.erase(it);
    }
  }
  // If another thread is publishing, its loop looks at to_publish_ again before it ends and takes
  // this context along.
  if (!publishing_) DrainPublishing(lock);
}

Timestamp NodeRuntime::PropagationBound() const {
  if (!offset_.has_value()) return Timestamp::Unset();
  Timestamp settled = InputStreamHandler::SettledBound(queues_);
  // The earliest running call limits the bound, since it may still emit at its own timestamp.
  for (Timestamp in_flight : in_flight_) settled = std::min(settled, in_flight);
  return ShiftBound(settled, *offset_);
}

// Makes the calling thread the only publisher, which keeps deliveries in order although mu_ is
// released for them. The final look at to_publish_ and the clearing of publishing_ happen under
// one lock hold, so a context added by another thread is either seen here or published by that
// thread.
void NodeRuntime::DrainPublishing(std::unique_lock<std::mutex>& lock) {
  publishing_ = true;
  while (true) {
    std::vector<std::unique_ptr<CalculatorContext>>& batch = publishing_batch_;
    // Swapping two member vectors lets both keep their storage from round to round. The batch is
    // empty at this point because each round ends by clearing it.
    batch.swap(to_publish_);
    Timestamp bound = PropagationBound();
    bool raises = false;
    for (size_t i = 0; i < output_bounds_.size(); ++i) {
      raises = raises || (!output_closed_[i] && output_bounds_[i] < bound);
    }
    if (batch.empty() && !raises) break;
    lock.unlock();
    bool ok = true;
    for (auto& cc : batch) {
      // After a failure or a stop the remaining contexts are not published, but they are still
      // reset and returned to the pool below.
      if (ok && !run_->stopping()) ok = Publish(*cc, "Process");
    }
    // The bound goes out after the batch. Sent first, a bound of 50 would make Publish reject a
    // batch packet at 30 as too early.
    if (ok && raises) PublishBound(bound);
    lock.lock();
    for (auto& cc : batch) {
      ResetContext(cc.get());
      free_contexts_.push_back(std::move(cc));
    }
    batch.clear();
  }
  publishing_ = false;
}

// Checks and delivers what one call wrote. Ports are handled one after another, so an error on a
// later port does not take back what earlier ports delivered. It runs without mu_ and changes
// output_bounds_ and output_closed_, so only one thread may be in it at a time.
bool NodeRuntime::Publish(CalculatorContext& cc, const char* method) {
  const CalculatorContract& contract = *info_.contract;
  auto fail = [&](absl::Status status) {
    run_->RecordError(MethodError(method, status));
    return false;
  };
  if (!cc.outputs_.MissingRequests().empty()) {
    return fail(absl::InvalidArgumentError(
        absl::StrCat("The stage wrote to output stream ",
                     cc.outputs_.MissingRequests().front(),
                     ", which the node does not connect.")));
  }
  if (!cc.output_side_packets_.MissingRequests().empty()) {
    return fail(absl::InvalidArgumentError(
        absl::StrCat("The stage set output side packet ",
                     cc.output_side_packets_.MissingRequests().front(),
                     ", which the node does not connect.")));
  }
  for (int port = 0; port < cc.outputs_.NumEntries(); ++port) {
    OutputStreamShard& shard = cc.outputs_.Get(port);
    if (shard.packets_.empty() && !shard.bound_.has_value() && !shard.closed_) {
      continue;
    }
    const std::string& name = contract.Outputs().Name(port);
    // A reference, so each accepted packet advances the stored bound at once. After a packet at 12
    // the bound lies past 12, and a second packet at 12 in the same call is refused.
    Timestamp& bound = output_bounds_[port];
    // On a closed stream, new packets are an error, while closing it again or setting a bound has
    // no effect.
    if (output_closed_[port]) {
      if (!shard.packets_.empty()) {
        return fail(absl::FailedPreconditionError(
            absl::StrCat("Packet added to output stream ", Quoted(name),
                         " after the stream was closed.")));
      }
      continue;
    }
    const PacketType& type = contract.Outputs().Get(port);
    const Timestamp previous_bound = bound;
    for (const Packet& packet : shard.packets_) {
      Timestamp timestamp = packet.Timestamp();
      if (!timestamp.IsAllowedInStream()) {
        return fail(absl::InvalidArgumentError(absl::StrCat(
            "Packet on output stream ", Quoted(name), " has timestamp ",
            timestamp.DebugString(), ", which a stream cannot carry.")));
      }
      if (timestamp < bound) {
        return fail(absl::InvalidArgumentError(
            absl::StrCat("Packet timestamp mismatch on output stream ",
                         Quoted(name), ": timestamp ", timestamp.DebugString(),
                         " is below the stream's next allowed timestamp ",
                         bound.DebugString(),
                         "; timestamps on a stream must strictly increase.")));
      }
      absl::Status valid = type.Validate(packet);
      if (!valid.ok()) {
        return fail(absl::Status(
            valid.code(), absl::StrCat("Packet on output stream ", Quoted(name),
                                       ": ", valid.message())));
      }
      bound = timestamp.NextAllowedInStream();
    }
    // A bound set by the stage can raise the stream's bound but not lower it, and goes no further
    // than Done().
    if (shard.bound_.has_value() && bound < *shard.bound_) {
      bound = std::min(*shard.bound_, Timestamp::Done());
    }
    // Closing the stream and raising its bound to Done() amount to the same thing, so either one
    // sets both.
    if (shard.closed_ || bound == Timestamp::Done()) {
      bound = Timestamp::Done();
      output_closed_[port] = 1;
    }
    // A bound at or below the current one tells the consumers nothing new, so nothing is sent.
    if (shard.packets_.empty() && bound == previous_bound) continue;
    run_->Deliver(info_.output_streams[port], shard.packets_, bound);
  }
  for (int port = 0; port < cc.output_side_packets_.NumEntries(); ++port) {
    OutputSidePacket& side_packet = cc.output_side_packets_.Get(port);
    if (side_packet.set_count_ == 0) continue;
    const std::string& name = contract.OutputSidePackets().Name(port);
    // set_count_ finds a second set within one call, and side_packet_set_ finds one from an
    // earlier call, such as Open followed by Process.
    if (side_packet.set_count_ > 1 || side_packet_set_[port]) {
      return fail(absl::AlreadyExistsError(absl::StrCat(
          "Output side packet ", Quoted(name), " was set twice.")));
    }
    absl::Status valid =
        contract.OutputSidePackets().Get(port).Validate(side_packet.packet_);
    if (!valid.ok()) {
      return fail(absl::Status(
          valid.code(), absl::StrCat("Output side packet ", Quoted(name), ": ",
                                     valid.message())));
    }
    side_packet_set_[port] = 1;
    run_->SetSidePacket(info_.output_side_packets[port],
                        side_packet.packet_.At(Timestamp::Unset()));
  }
  return true;
}

// Raises the outputs that are behind and skips the rest. Its bound comes from ShiftBound, which
// stops at PostStream(), so ending the streams is left to CloseOutputs.
void NodeRuntime::PublishBound(Timestamp bound) {
  for (size_t port = 0; port < output_bounds_.size(); ++port) {
    if (output_closed_[port] || !(output_bounds_[port] < bound)) continue;
    output_bounds_[port] = bound;
    run_->Deliver(info_.output_streams[port], {}, bound);
  }
}

// Skips outputs that the stage closed itself, so their consumers are not sent Done() a second
// time.
void NodeRuntime::CloseOutputs() {
  for (size_t port = 0; port < output_bounds_.size(); ++port) {
    if (output_closed_[port]) continue;
    output_closed_[port] = 1;
    output_bounds_[port] = Timestamp::Done();
    run_->Deliver(info_.output_streams[port], {}, Timestamp::Done());
  }
}

// Must follow the publishing of Close, the last call in which the stage can still set a side
// packet.
void NodeRuntime::FinalizeSidePackets() {
  for (size_t port = 0; port < side_packet_set_.size(); ++port) {
    if (!side_packet_set_[port]) {
      run_->SidePacketNeverSet(info_.output_side_packets[port]);
    }
  }
}

// Gives back the slot itself, so callers return false without lowering active_ again. The state
// changes before the lock is released, which makes AddPackets refuse anything that arrives during
// Close.
void NodeRuntime::DoClose(std::unique_lock<std::mutex>& lock) {
  state_ = State::kClosing;
  for (int port = 0; port < static_cast<int>(queues_.size()); ++port) {
    queues_[port].packets.clear();
    // Dropping the waiting packets may make a full queue not full, and the run has to hear of it
    // for the sources it named as feeding that queue.
    UpdateFullness(port);
  }
  std::unique_ptr<CalculatorContext> cc = TakeContext();
  lock.unlock();
  for (InputStreamShard& shard : cc->inputs_) shard.done_ = true;
  cc->input_timestamp_ = Timestamp::Done();
  absl::Status status = CallStage([&] { return calculator_->Close(cc.get()); });
  bool ok = status.ok();
  if (!ok) {
    run_->RecordError(MethodError("Close", status));
  } else {
    ok = Publish(*cc, "Close");
  }
  // Only a successful Close ends the outputs and reports unset side packets; on failure the
  // recorded error speaks for the node.
  if (ok) {
    CloseOutputs();
    FinalizeSidePackets();
  }
  lock.lock();
  ResetContext(cc.get());
  free_contexts_.push_back(std::move(cc));
  state_ = ok ? State::kClosed : State::kFailed;
  --active_;
  // NodeClosed is called without mu_, after the state is final. The lock is taken again because
  // the callers expect to hold it on return.
  lock.unlock();
  if (ok) run_->NodeClosed();
  lock.lock();
}

// Gives an opened stage its Close call when the run ends early. Nothing is published: what Close
// writes is dropped by ResetContext, and outputs are not ended. Nodes in any other state are left
// alone. It does not look at active_, so no other call on this stage may still be running.
void NodeRuntime::CloseForStop(bool cancelled) {
  std::unique_lock<std::mutex> lock(mu_);
  if (state_ != State::kOpened) return;
  state_ = State::kClosing;
  std::unique_ptr<CalculatorContext> cc = TakeContext();
  lock.unlock();
  for (InputStreamShard& shard : cc->inputs_) shard.done_ = true;
  cc->input_timestamp_ = Timestamp::Done();
  absl::Status status = CallStage([&] { return calculator_->Close(cc.get()); });
  // After a cancellation an error from Close is dropped, so it does not get recorded as an error
  // of the run.
  if (!status.ok() && !cancelled) {
    run_->RecordError(MethodError("Close", status));
  }
  lock.lock();
  ResetContext(cc.get());
  free_contexts_.push_back(std::move(cc));
  state_ = State::kClosed;
}

}  // namespace kit
