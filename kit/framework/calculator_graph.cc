/*
 * Gives callers a graph they can configure, start, feed and wait for. Initialize turns a
 * configuration into a ValidatedGraph, the setters and observers add to it, and StartRun combines
 * all of that into one GraphRun that does the execution. The order is enforced through two
 * pointers: a null graph means not initialized, a null run means not started, and both are set
 * once and then kept. Calls on a running graph look up the run under the mutex, release it, and
 * only then forward the work.
 */
#include "kit/framework/calculator_graph.h"

#include <mutex>
#include <set>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "kit/framework/calculator_base.h"
#include "kit/framework/graph_run.h"
#include "kit/framework/out_of_memory.h"
#include "kit/framework/thread_pool_executor.h"
#include "kit/framework/validated_graph.h"
#include "platform/status_macros.h"

namespace kit {
namespace {

std::string Quoted(absl::string_view text) {
  return absl::StrCat("\"", text, "\"");
}

// The internal stage behind ObserveOutputStream.
class ObserverCalculator : public CalculatorBase {
 public:
  // The callback is shared rather than copied, so each stage made from one entry calls the same
  // function object and sees the same captured state.
  explicit ObserverCalculator(
      std::shared_ptr<std::function<absl::Status(const Packet&)>> callback)
      : callback_(std::move(callback)) {}

  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    return absl::OkStatus();
  }

  // An empty packet means the stream has no value at this timestamp, so the callback is skipped.
  // An error from the callback is returned as the error of Process, which is how it reaches the
  // graph's error state.
  absl::Status Process(CalculatorContext* cc) override {
    const Packet& packet = cc->Inputs().Index(0).Value();
    if (packet.IsEmpty()) return absl::OkStatus();
    return (*callback_)(packet);
  }

 private:
  std::shared_ptr<std::function<absl::Status(const Packet&)>> callback_;
};

}  // namespace

// Members are destroyed in reverse order, so the run goes before the graph it was built from. Keep
// the run declared after the graph.
struct CalculatorGraph::Impl {
  // Guards the fields below against concurrent calls of the graph's own
  // methods; the run synchronises itself.
  mutable std::mutex mu;
  std::unique_ptr<ValidatedGraph> graph;
  std::map<std::string, int> graph_inputs;  // name -> graph input index
  // Null until StartRun has succeeded, then never reset or replaced. That is why a raw pointer
  // read under the mutex stays valid after unlocking, until the CalculatorGraph is destroyed.
  std::unique_ptr<GraphRun> run;
  std::map<std::string, CalculatorContext::ServiceObject> services;
  // The key "" stands for the default executor; the name "default" is mapped to it before any
  // lookup or insertion.
  std::map<std::string, std::shared_ptr<Executor>> executors;
  GraphInputStreamAddMode add_mode = GraphInputStreamAddMode::kWaitTillNotFull;
  int observer_count = 0;
  uint64_t memory_budget = 0;

  // Returns the pointer with the mutex already released, so that callers can block in the run
  // without shutting out other threads or observer callbacks that call back into the graph.
  GraphRun* Run() const {
    std::lock_guard<std::mutex> lock(mu);
    return run.get();
  }
};

CalculatorGraph::CalculatorGraph() : impl_(std::make_unique<Impl>()) {}

// Cancelling comes first because a run whose inputs are still open might otherwise never end, and
// the wait would hang. The final status has nowhere to go from a destructor, so it is dropped.
CalculatorGraph::~CalculatorGraph() {
  if (GraphRun* run = impl_->Run()) {
    run->Cancel();
    run->WaitUntilDone().IgnoreError();
  }
}

absl::Status CalculatorGraph::Initialize(const CalculatorGraphConfig& config) {
  return FailedAllocationAsStatus([&]() -> absl::Status {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->graph != nullptr) {
      return absl::FailedPreconditionError(
          "CalculatorGraph can be initialized only once.");
    }
    VELMORA_ASSIGN_OR_RETURN(std::unique_ptr<ValidatedGraph> graph,
                             ValidatedGraph::Create(config));
    // Stored only after Create has succeeded, so a failed call leaves the graph null and
    // Initialize can be tried again.
    impl_->graph = std::move(graph);
    const auto& inputs = impl_->graph->GraphInputStreams();
    for (size_t i = 0; i < inputs.size(); ++i) {
      // The value is the position in GraphInputStreams(), not the index in Streams(). With
      // GraphInputStreams() equal to {4, 7}, the name of stream 4 maps to 0 and the name of stream
      // 7 maps to 1. AddPacket and CloseInput are given this position.
      impl_->graph_inputs[impl_->graph->Streams()[inputs[i]].name] =
          static_cast<int>(i);
    }
    return absl::OkStatus();
  });
}

bool CalculatorGraph::IsInitialized() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->graph != nullptr;
}

// The returned reference is used after the mutex is released, which relies on the graph never
// being replaced once set. Before Initialize the default instance is returned.
const CalculatorGraphConfig& CalculatorGraph::Config() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->graph != nullptr ? impl_->graph->Config()
                                 : CalculatorGraphConfig::default_instance();
}

absl::Status CalculatorGraph::ObserveOutputStream(
    const std::string& stream_name,
    std::function<absl::Status(const Packet&)> callback) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->graph == nullptr || impl_->run != nullptr) {
    return absl::FailedPreconditionError(
        "ObserveOutputStream must be called after Initialize and before "
        "StartRun.");
  }
  if (!callback) {
    return absl::InvalidArgumentError("ObserveOutputStream needs a callback.");
  }
  auto shared = std::make_shared<std::function<absl::Status(const Packet&)>>(
      std::move(callback));
  CalculatorEntry entry;
  entry.get_contract = &ObserverCalculator::GetContract;
  // The entry goes straight to the graph and not through CalculatorRegistry. The lambda holds its
  // own reference to the callback, which therefore lives at least as long as the entry.
  entry.create = [shared] {
    return std::make_unique<ObserverCalculator>(shared);
  };
  return impl_->graph->AddInternalNode(
      stream_name,
      absl::StrCat("kit_observer_", impl_->observer_count++, "_", stream_name),
      std::move(entry));
}

// Needs no initialized graph, only that no run exists yet. Setting the same key again replaces the
// earlier object.
absl::Status CalculatorGraph::SetServiceObjectInternal(
    GraphServiceBase service, std::shared_ptr<void> object) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->run != nullptr) {
    return absl::FailedPreconditionError(
        "Service objects must be set before StartRun.");
  }
  impl_->services[service.key] =
      CalculatorContext::ServiceObject{std::move(object), service.type};
  return absl::OkStatus();
}

std::shared_ptr<void> CalculatorGraph::GetServiceObjectInternal(
    const std::string& key, std::type_index type) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->services.find(key);
  // The caller casts the result with static_pointer_cast, so an object stored under another type
  // must not be handed out. An unknown key and a type mismatch both give nullptr.
  if (it == impl_->services.end() || it->second.type != type) return nullptr;
  return it->second.object;
}

absl::Status CalculatorGraph::SetExecutor(const std::string& name,
                                          std::shared_ptr<Executor> executor) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->run != nullptr) {
    return absl::FailedPreconditionError(
        "Executors must be set before StartRun.");
  }
  if (executor == nullptr) {
    return absl::InvalidArgumentError("SetExecutor needs an executor.");
  }
  // StartRun maps declared executor names the same way, so an executor set here as "default" takes
  // the place of one declared as "" or "default".
  std::string key = name == "default" ? "" : name;
  impl_->executors[key] = std::move(executor);
  return absl::OkStatus();
}

// The mode is stored for a later StartRun and, if a run already exists, also passed on to it, so
// it can be changed while the graph is running.
void CalculatorGraph::SetGraphInputStreamAddMode(GraphInputStreamAddMode mode) {
  GraphRun* run;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->add_mode = mode;
    run = impl_->run.get();
  }
  if (run != nullptr) {
    run->SetWaitWhenThrottled(mode ==
                              GraphInputStreamAddMode::kWaitTillNotFull);
  }
}

CalculatorGraph::GraphInputStreamAddMode
CalculatorGraph::GetGraphInputStreamAddMode() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->add_mode;
}

absl::Status CalculatorGraph::StartRun(
    const std::map<std::string, Packet>& side_packets) {
  return FailedAllocationAsStatus([&]() -> absl::Status {
    // Held for the whole start, so concurrent calls find either no run or one that has started.
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->graph == nullptr) {
      return absl::FailedPreconditionError(
          "StartRun called before a successful Initialize.");
    }
    if (impl_->run != nullptr) {
      return absl::FailedPreconditionError(
          "StartRun can be called only once per graph.");
    }
    const ValidatedGraph& graph = *impl_->graph;

    // Collected rather than returned at the first miss, so one error names every absent side
    // packet. A negative producer node means that no node generates the packet and the caller has
    // to supply it.
    std::vector<std::string> missing;
    for (const SidePacketInfo& side_packet : graph.SidePackets()) {
      if (side_packet.producer.node < 0 && side_packet.required &&
          side_packets.find(side_packet.name) == side_packets.end()) {
        missing.push_back(absl::StrCat("Side packet ", Quoted(side_packet.name),
                                       " is required but was not provided."));
      }
    }
    if (!missing.empty()) {
      return absl::InvalidArgumentError(
          absl::StrCat("ValidateRequiredSidePackets failed to validate: ",
                       absl::StrJoin(missing, " ")));
    }
    for (const auto& [name, packet] : side_packets) {
      // A name the graph does not know gives a negative index and passes this check; only packets
      // that a node also produces are refused.
      int index = graph.FindSidePacket(name);
      if (index >= 0 && graph.SidePackets()[index].producer.node >= 0) {
        return absl::InvalidArgumentError(absl::StrCat(
            "Side packet ", Quoted(name),
            " is both provided and generated by a PacketGenerator."));
      }
    }

    // Services: those set by the caller, then defaults for the rest.
    std::map<std::string, CalculatorContext::ServiceObject> services =
        impl_->services;
    // Merges the requests of all nodes by service key, so that each service is resolved once. The
    // service description kept is that of the first node asking for it.
    std::map<std::string, std::pair<GraphServiceBase, bool>> requests;
    for (const NodeInfo& node : graph.Nodes()) {
      for (const auto& [key, request] : node.contract->ServiceRequests()) {
        auto [it, inserted] = requests.emplace(
            key, std::make_pair(request.Service(), request.IsOptional()));
        // A service stays optional only if every node asking for it says so: one optional and one
        // required request give true & false, which is false, and a missing object then fails the
        // start.
        if (!inserted) it->second.second &= request.IsOptional();
      }
    }
    for (const auto& [key, request] : requests) {
      const auto& [service, optional] = request;
      auto it = services.find(key);
      if (it != services.end()) {
        if (it->second.type != service.type) {
          return absl::InvalidArgumentError(
              absl::StrCat("The object set for graph service ", Quoted(key),
                           " has another type than the service."));
        }
        continue;
      }
      // The error for a service without a default factory; it is overwritten below when a factory
      // exists but fails or returns a null object.
      absl::Status status = absl::NotFoundError(absl::StrCat(
          "Graph service ", Quoted(key), " has no default and was not set."));
      if (service.create_default) {
        absl::StatusOr<std::shared_ptr<void>> object = service.create_default();
        if (object.ok() && *object != nullptr) {
          services[key] = CalculatorContext::ServiceObject{*std::move(object),
                                                           service.type};
          continue;
        }
        status = object.ok() ? absl::InternalError("it made no object")
                             : object.status();
      }
      // An optional service that could not be made is simply left out of the map, and
      // GetServiceObject then returns nullptr for it.
      if (!optional) {
        return absl::Status(status.code(),
                            absl::StrCat("Failed to create graph service ",
                                         Quoted(key), ": ", status.message()));
      }
    }

    // Executors: those set by the caller, then the declared ones, then the
    // default thread pool. The threads the graph starts for itself are
    // bounded in all, as each pool's are: a resource may declare any number
    // of pools.
    GraphRunOptions options;
    options.executors = impl_->executors;
    // Running total over the executors created below. Those supplied through SetExecutor are not
    // counted.
    int own_threads = 0;
    auto count_threads = [&own_threads](const Executor& executor) {
      // Adds before comparing, so a total of exactly kMaxExecutorThreads is accepted and one
      // thread more is refused.
      own_threads += executor.NumThreads();
      if (own_threads <= kMaxExecutorThreads) return absl::OkStatus();
      return absl::ResourceExhaustedError(
          absl::StrCat("The graph's executors would start more than ",
                       kMaxExecutorThreads, " threads in all."));
    };
    for (const ExecutorConfig& config : graph.Config().executor()) {
      std::string name = config.name().empty() || config.name() == "default"
                             ? ""
                             : config.name();
      // An executor set by the caller wins over a declared one of the same name, and the declared
      // one is then never created.
      if (options.executors.count(name) > 0) continue;
      VELMORA_ASSIGN_OR_RETURN(ExecutorFactory factory,
                               ExecutorRegistry::Get().Lookup(config.type()));
      absl::StatusOr<std::unique_ptr<Executor>> executor =
          factory(config.options());
      if (!executor.ok()) {
        return absl::Status(
            executor.status().code(),
            absl::StrCat("Failed to create executor ", Quoted(config.name()),
                         ": ", executor.status().message()));
      }
      VELMORA_RETURN_IF_ERROR(count_threads(**executor));
      options.executors[name] = std::shared_ptr<Executor>(*std::move(executor));
    }
    // True only if neither the caller nor the configuration supplied a default executor.
    if (options.executors.count("") == 0) {
      auto pool = std::make_shared<ThreadPoolExecutor>(
          graph.Config().num_threads(), "kit");
      VELMORA_RETURN_IF_ERROR(pool->StartStatus());
      VELMORA_RETURN_IF_ERROR(count_threads(*pool));
      options.executors[""] = std::move(pool);
    }
    options.services = services;
    options.memory_budget_bytes = impl_->memory_budget;
    options.wait_when_throttled =
        impl_->add_mode == GraphInputStreamAddMode::kWaitTillNotFull;

    auto run = std::make_unique<GraphRun>(graph);
    // The run stays local until Start succeeds. On failure it is discarded and the stored run and
    // services are unchanged, so the setters and StartRun itself can still be called.
    VELMORA_RETURN_IF_ERROR(run->Start(side_packets, std::move(options)));
    // Written back so that GetServiceObject also finds the default objects created for this run.
    impl_->services = std::move(services);
    impl_->run = std::move(run);
    return absl::OkStatus();
  });
}

// StartRun reads the value once, so a later change does not reach a run that has already started.
void CalculatorGraph::SetMemoryBudget(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->memory_budget = bytes;
}

absl::Status CalculatorGraph::AddPacketToInputStream(
    const std::string& stream_name, const Packet& packet) {
  return AddPacketToInputStream(stream_name, Packet(packet));
}

absl::Status CalculatorGraph::AddPacketToInputStream(
    const std::string& stream_name, Packet&& packet) {
  GraphRun* run;
  int input = -1;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    run = impl_->run.get();
    if (run == nullptr) {
      return absl::FailedPreconditionError(
          "AddPacketToInputStream called before StartRun: the graph is not "
          "running.");
    }
    auto it = impl_->graph_inputs.find(stream_name);
    if (it != impl_->graph_inputs.end()) input = it->second;
  }
  if (input < 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "AddPacketToInputStream called on input stream ", Quoted(stream_name),
        " which is not a graph input stream."));
  }
  // Must run without the mutex: in the waiting mode this call can block until there is room, and
  // Cancel needs the same mutex to reach the run and end that wait.
  return run->AddPacket(input, std::move(packet));
}

absl::Status CalculatorGraph::CloseInputStream(const std::string& stream_name) {
  GraphRun* run;
  int input = -1;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    run = impl_->run.get();
    if (run == nullptr) {
      return absl::FailedPreconditionError(
          "CloseInputStream called before StartRun: the graph is not "
          "running.");
    }
    auto it = impl_->graph_inputs.find(stream_name);
    if (it != impl_->graph_inputs.end()) input = it->second;
  }
  if (input < 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "CloseInputStream called on input stream ", Quoted(stream_name),
        " which is not a graph input stream."));
  }
  return run->CloseInput(input);
}

absl::Status CalculatorGraph::CloseAllInputStreams() {
  GraphRun* run = impl_->Run();
  // Before a run there is nothing to close.
  if (run == nullptr) return absl::OkStatus();
  return run->CloseAllInputs();
}

// A cancel before StartRun is not remembered and does not affect a run started later.
void CalculatorGraph::Cancel() {
  if (GraphRun* run = impl_->Run()) run->Cancel();
}

absl::Status CalculatorGraph::WaitUntilDone() {
  GraphRun* run = impl_->Run();
  if (run == nullptr) {
    return absl::FailedPreconditionError(
        "WaitUntilDone called on a graph that was never started.");
  }
  return run->WaitUntilDone();
}

absl::Status CalculatorGraph::WaitUntilIdle() {
  GraphRun* run = impl_->Run();
  if (run == nullptr) {
    return absl::FailedPreconditionError(
        "WaitUntilIdle called on a graph that was never started.");
  }
  return run->WaitUntilIdle();
}

// Reports errors of the run only; a failed Initialize or StartRun leaves no run, so this stays
// false and the returned status is the only sign.
bool CalculatorGraph::HasError() const {
  GraphRun* run = impl_->Run();
  return run != nullptr && run->HasError();
}

absl::Status CalculatorGraph::GetCombinedErrors() const {
  GraphRun* run = impl_->Run();
  return run == nullptr ? absl::OkStatus() : run->CombinedErrors();
}

}  // namespace kit
