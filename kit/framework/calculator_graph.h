// CalculatorGraph: runs one graph configuration.
//
// Use (every call returns a status to check):
//   CalculatorGraph graph;
//   graph.Initialize(config);                    // expand, validate, sort
//   graph.ObserveOutputStream("out", callback);  // optional, before start
//   graph.StartRun({});                          // side packets, services
//   graph.AddPacketToInputStream("in", packet);  // from any thread
//   graph.CloseAllInputStreams();
//   absl::Status run = graph.WaitUntilDone();
//
// Initialize expands registered subgraphs, validates the whole configuration
// (every fault fails with a message naming it) and gives each node its
// "sorted index" in a topological order of the streams (back edges declared
// in input_stream_info excepted). StartRun checks the given side packets
// against those the graph needs, creates the requested graph services and
// executors (the pools the graph starts for itself have at most
// kMaxExecutorThreads threads in all, and a pool that cannot start its
// threads fails the start), creates the stages and returns; the stages open
// on the graph's worker threads afterwards, each once all its input side
// packets exist. A failure in Open, Process or Close puts the graph into its
// error state: the run stops, every later add is refused with "Graph has
// errors: " + the errors, and WaitUntilDone returns them.
//
// Each node input queue holds up to max_queue_size packets (0 means 100, a
// negative value no limit); while a queue is full, the graph input streams
// and source nodes upstream of it (back edges aside) are throttled. In the
// waiting add mode (the default) AddPacketToInputStream then blocks until there
// is room or the graph has failed or was cancelled; in the add-if-not-full mode
// it returns Unavailable at once. If throttling leaves the whole graph without
// work, the full queues are let grow (or, with report_deadlock, the run
// fails) so the graph never hangs.
//
// Threads: every method may be called from any thread, and from inside an
// observer callback except WaitUntilDone and WaitUntilIdle (they would wait
// for the calling thread itself). The destructor cancels a run that is still
// going and waits for it to end.
#ifndef KIT_FRAMEWORK_CALCULATOR_GRAPH_H_
#define KIT_FRAMEWORK_CALCULATOR_GRAPH_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "kit/framework/calculator.pb.h"
#include "kit/framework/executor.h"
#include "kit/framework/graph_service.h"
#include "kit/framework/packet.h"

namespace kit {

class CalculatorGraph {
 public:
  enum class GraphInputStreamAddMode {
    // Block while the stream is throttled.
    kWaitTillNotFull,
    // Fail with Unavailable while the stream is throttled.
    kAddIfNotFull,
  };

  CalculatorGraph();
  ~CalculatorGraph();
  CalculatorGraph(const CalculatorGraph&) = delete;
  CalculatorGraph& operator=(const CalculatorGraph&) = delete;

  // Once per graph object; a second call fails with
  // "CalculatorGraph can be initialized only once.". A failed call may be
  // repeated with another configuration.
  absl::Status Initialize(const CalculatorGraphConfig& config);
  bool IsInitialized() const;
  // The configuration after subgraph expansion, with the nodes in the order
  // of the configuration (not sorted). Only after a successful Initialize.
  const CalculatorGraphConfig& Config() const;

  // Calls `callback` for every packet on `stream_name`, in timestamp order,
  // one at a time, on a worker thread. An error from the callback puts the
  // graph into its error state. After Initialize, before StartRun.
  absl::Status ObserveOutputStream(
      const std::string& stream_name,
      std::function<absl::Status(const Packet&)> callback);

  // Makes `object` the graph's service object for `service` (before
  // StartRun); nodes that ask for the service get it instead of one created
  // by the service's default.
  template <class T>
  absl::Status SetServiceObject(const GraphService<T>& service,
                                std::shared_ptr<T> object) {
    return SetServiceObjectInternal(service.Erased(),
                                    std::shared_ptr<void>(std::move(object)));
  }
  // The object the run uses for `service`, or nullptr.
  template <class T>
  std::shared_ptr<T> GetServiceObject(const GraphService<T>& service) const {
    return std::static_pointer_cast<T>(
        GetServiceObjectInternal(service.key(), typeid(T)));
  }

  // Replaces or adds the executor called `name` ("" is the default one)
  // before StartRun.
  absl::Status SetExecutor(const std::string& name,
                           std::shared_ptr<Executor> executor);

  // The memory budget of the run (kit/framework/memory_budget.h), before
  // StartRun; 0 (the default) takes VELMORA_MEMORY_BUDGET_MB or, without
  // it, kDefaultMemoryBudgetBytes.
  void SetMemoryBudget(uint64_t bytes);

  void SetGraphInputStreamAddMode(GraphInputStreamAddMode mode);
  GraphInputStreamAddMode GetGraphInputStreamAddMode() const;

  // Starts the run. Once per graph object.
  absl::Status StartRun(const std::map<std::string, Packet>& side_packets);

  // Adds a packet to a graph input stream. Timestamps on a stream must
  // strictly increase.
  absl::Status AddPacketToInputStream(const std::string& stream_name,
                                      const Packet& packet);
  absl::Status AddPacketToInputStream(const std::string& stream_name,
                                      Packet&& packet);
  absl::Status CloseInputStream(const std::string& stream_name);
  absl::Status CloseAllInputStreams();

  // Stops a running graph as soon as possible: no further Process calls
  // start, opened stages are closed, and the run ends with a Cancelled
  // status. No effect on a graph that is not running.
  void Cancel();

  // Blocks until the run has ended and returns its status. On a graph that
  // was never started it returns a FailedPrecondition error at once.
  absl::Status WaitUntilDone();
  // Blocks until no node has work left that it can do with what it has
  // received (or the run has ended).
  absl::Status WaitUntilIdle();

  bool HasError() const;
  // The errors recorded so far, combined into one status (OK when none).
  absl::Status GetCombinedErrors() const;

 private:
  absl::Status SetServiceObjectInternal(GraphServiceBase service,
                                        std::shared_ptr<void> object);
  std::shared_ptr<void> GetServiceObjectInternal(const std::string& key,
                                                 std::type_index type) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kit

#endif  // KIT_FRAMEWORK_CALCULATOR_GRAPH_H_
