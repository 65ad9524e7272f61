/*
 * Turns a graph configuration into a checked ValidatedGraph, or a status naming the first problem
 * found. Create copies the configuration and runs Build, which expands subgraphs, checks
 * executors, names the nodes and resolves each one through InitializeNode. The later steps then
 * link ports by name and rely on that order: ConnectStreams fills in the producers and consumers
 * that SortNodes walks, ConnectSidePackets does the same for side packets, and CheckTypes compares
 * both ends of the finished links. Nodes, streams and side packets refer to each other by their
 * positions in nodes_, streams_ and side_packets_, so entries are only appended and never
 * reordered. AddInternalNode extends a built graph in the same way.
 */
#include "kit/framework/validated_graph.h"

#include <algorithm>
#include <set>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "kit/framework/executor.h"
#include "kit/framework/input_stream_handler.h"
#include "kit/framework/output_stream_handler.h"
#include "kit/framework/subgraph_expansion.h"
#include "kit/framework/tag_map.h"
#include "platform/status_macros.h"

namespace kit {
namespace {

constexpr int kDefaultMaxQueueSize = 100;

// Keeps the status code and adds the context after the message. The result is a new Status, so
// payloads attached to the original do not carry over.
absl::Status Annotate(const absl::Status& status, absl::string_view context) {
  if (status.ok()) return status;
  return absl::Status(status.code(),
                      absl::StrCat(status.message(), " ", context));
}

std::string Quoted(absl::string_view text) {
  return absl::StrCat("\"", text, "\"");
}

// The empty name and "default" mean the same executor. Callers store both as "", so comparisons
// after that need only one spelling.
bool IsDefaultExecutorName(const std::string& name) {
  return name.empty() || name == "default";
}

// Checks every port of one collection was given a type and was connected.
absl::Status CheckPorts(const PacketTypeSet& ports, const char* what,
                        const NodeInfo& node) {
  // Only the first missing request is reported, and it is checked before the types, so an
  // unconnected port is named ahead of any untyped one.
  if (!ports.MissingRequests().empty()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Node ", Quoted(node.name), " (", node.config->calculator(), ") needs ",
        what, " ", ports.MissingRequests().front(),
        ", which the node does not connect."));
  }
  for (int id = 0; id < ports.NumEntries(); ++id) {
    // A port passes only if its type is set and also does not print as "[Unset]"; either sign
    // alone is enough to reject it.
    if (!ports.Get(id).IsSet() || ports.Get(id).DebugTypeName() == "[Unset]") {
      auto [tag, index] = ports.GetTagMap().TagAndIndexFromId(id);
      return absl::InvalidArgumentError(absl::StrCat(
          "The ", what, " ",
          Quoted(FormatTagIndexName(tag, index, ports.Name(id))), " of node ",
          Quoted(node.name), " was given no packet type by the contract of ",
          node.config->calculator(), "."));
    }
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<std::unique_ptr<ValidatedGraph>> ValidatedGraph::Create(
    const CalculatorGraphConfig& config) {
  auto graph = std::unique_ptr<ValidatedGraph>(new ValidatedGraph());
  // The graph works on its own copy, because the nodes keep pointers into config_. The caller's
  // configuration may change or go away afterwards, while the graph itself stays at one heap
  // address.
  graph->config_ = config;
  VELMORA_RETURN_IF_ERROR(graph->Build());
  return graph;
}

// Resolves the three cases of the setting: 0 means unset and gives 100, a negative value such as
// -5 becomes -1 for no limit, and a positive value is used as it is.
int ValidatedGraph::MaxQueueSize() const {
  if (config_.max_queue_size() == 0) return kDefaultMaxQueueSize;
  return config_.max_queue_size() < 0 ? -1 : config_.max_queue_size();
}

int ValidatedGraph::FindStream(const std::string& name) const {
  auto it = stream_index_.find(name);
  return it == stream_index_.end() ? -1 : it->second;
}

int ValidatedGraph::FindSidePacket(const std::string& name) const {
  auto it = side_packet_index_.find(name);
  return it == side_packet_index_.end() ? -1 : it->second;
}

// Returns the index for a name, creating the entry on first use. The candidate index is the size
// of streams_ before the insert, and emplace leaves an existing entry alone, so the map and the
// vector grow together. Growing streams_ can move its elements, so take references to them only
// after this call.
int ValidatedGraph::AddStream(const std::string& name) {
  auto [it, inserted] =
      stream_index_.emplace(name, static_cast<int>(streams_.size()));
  if (inserted) {
    streams_.emplace_back();
    streams_.back().name = name;
  }
  return it->second;
}

// Works like AddStream but on its own map and vector, so a stream and a side packet may share a
// name without being linked.
int ValidatedGraph::AddSidePacket(const std::string& name) {
  auto [it, inserted] =
      side_packet_index_.emplace(name, static_cast<int>(side_packets_.size()));
  if (inserted) {
    side_packets_.emplace_back();
    side_packets_.back().name = name;
  }
  return it->second;
}

absl::Status ValidatedGraph::Build() {
  // Expansion must come first: it rewrites config_, while everything below counts its nodes and
  // keeps pointers into it.
  VELMORA_RETURN_IF_ERROR(ExpandSubgraphs(&config_));

  // The loop body returns at once, so a single packet generator in the expanded configuration is
  // enough to reject the graph. Status handlers below are treated the same way.
  for (const PacketGeneratorConfig& generator : config_.packet_generator()) {
    return absl::NotFoundError(absl::StrCat(
        "No registered object with name: ", generator.packet_generator(),
        "; Unable to find PacketGenerator ",
        Quoted(generator.packet_generator())));
  }
  for (const StatusHandlerConfig& handler : config_.status_handler()) {
    return absl::NotFoundError(absl::StrCat(
        "No registered object with name: ", handler.status_handler(),
        "; Unable to find StatusHandler ", Quoted(handler.status_handler())));
  }
  if (config_.num_threads() < 0 ||
      config_.num_threads() > kMaxExecutorThreads) {
    return absl::InvalidArgumentError(
        absl::StrCat("num_threads must lie in 0..", kMaxExecutorThreads,
                     ", got ", config_.num_threads(), "."));
  }
  // Holds the names in their normalised form, with "" for the default executor. It serves both to
  // find duplicates and, further down, to check the executor each node asks for.
  std::set<std::string> executor_names;
  for (const ExecutorConfig& executor : config_.executor()) {
    std::string name =
        IsDefaultExecutorName(executor.name()) ? "" : executor.name();
    // Because the names are normalised, declaring one executor with no name and another as
    // "default" counts as a duplicate.
    if (!executor_names.insert(name).second) {
      return absl::InvalidArgumentError(absl::StrCat(
          "The executor ", Quoted(executor.name()), " is declared twice."));
    }
    if (executor.type().empty()) {
      return absl::InvalidArgumentError(
          absl::StrCat("The executor ", Quoted(executor.name()),
                       " is declared without a type."));
    }
    // Only the success of the lookup matters here; the factory is dropped. This makes an unknown
    // type fail during validation.
    absl::StatusOr<ExecutorFactory> factory =
        ExecutorRegistry::Get().Lookup(executor.type());
    if (!factory.ok()) {
      return absl::NotFoundError(absl::StrCat(
          factory.status().message(), "; Unable to find the type ",
          Quoted(executor.type()), " of executor ", Quoted(executor.name())));
    }
  }

  // Canonical node names: the name, else the calculator; names that occur
  // more than once get "_1", "_2", ... in configuration order.
  std::map<std::string, int> base_counts;
  // The counting pass has to finish before any name is given out, since the first of several equal
  // names already needs its suffix.
  for (const auto& node : config_.node()) {
    ++base_counts[node.name().empty() ? node.calculator() : node.name()];
  }
  std::map<std::string, int> seen;
  // Sized once up front, so the pointers to elements passed to InitializeNode stay valid
  // throughout the loops below.
  nodes_.resize(config_.node_size());
  for (int i = 0; i < config_.node_size(); ++i) {
    const auto& node = config_.node(i);
    // Two unnamed nodes with calculator "Blur" have a count of 2 and become "Blur_1" and "Blur_2",
    // while a single one stays "Blur". An explicit name "Blur" on another node counts towards the
    // same base.
    std::string base = node.name().empty() ? node.calculator() : node.name();
    nodes_[i].name =
        base_counts[base] > 1 ? absl::StrCat(base, "_", ++seen[base]) : base;
  }
  for (int i = 0; i < config_.node_size(); ++i) {
    VELMORA_RETURN_IF_ERROR(InitializeNode(i, &nodes_[i]));
    const std::string& executor = nodes_[i].executor;
    // An empty name is the default executor and needs no declaration; any other name must be in
    // the graph's list.
    if (!executor.empty() && executor_names.count(executor) == 0) {
      return absl::InvalidArgumentError(
          absl::StrCat("The executor ", Quoted(executor), " of node ",
                       Quoted(nodes_[i].name),
                       " is not declared in the graph's executor list."));
    }
  }
  // SortNodes reads the producers and input_streams that ConnectStreams fills in, and CheckTypes
  // needs the links of both streams and side packets, so it runs last.
  VELMORA_RETURN_IF_ERROR(ConnectStreams());
  VELMORA_RETURN_IF_ERROR(SortNodes());
  VELMORA_RETURN_IF_ERROR(ConnectSidePackets());
  return CheckTypes();
}

// Resolves all that one node needs without looking at other nodes: stage, contract, handlers,
// executor, concurrency and back edges. Each setting is stored in its final form, so later code
// does not have to repeat the choice between node, contract and graph defaults.
absl::Status ValidatedGraph::InitializeNode(int config_index, NodeInfo* node) {
  const auto& config = config_.node(config_index);
  node->config_index = config_index;
  // Points into config_, so the node list must not change once this has been set.
  node->config = &config;
  absl::StatusOr<CalculatorEntry> entry =
      CalculatorRegistry::Get().Lookup(config.calculator());
  if (!entry.ok()) {
    return absl::NotFoundError(absl::StrCat(entry.status().message(),
                                            "; Unable to find Calculator ",
                                            Quoted(config.calculator())));
  }
  node->entry = *std::move(entry);
  node->contract = std::make_unique<CalculatorContract>();
  VELMORA_RETURN_IF_ERROR(node->contract->Initialize(config, node->name));
  // The stage's own callback declares the port types on the contract. CheckPorts can therefore
  // only run after it, and a failure keeps its status code but gains the node's name.
  absl::Status status = node->entry.get_contract(node->contract.get());
  if (!status.ok()) {
    return absl::Status(
        status.code(),
        absl::StrCat("GetContract of ", config.calculator(),
                     " failed to validate node ", Quoted(node->name), ": ",
                     status.message()));
  }
  CalculatorContract& contract = *node->contract;
  for (auto [ports, what] :
       {std::pair<PacketTypeSet*, const char*>{&contract.Inputs(),
                                               "input stream"},
        {&contract.Outputs(), "output stream"},
        {&contract.InputSidePackets(), "input side packet"},
        {&contract.OutputSidePackets(), "output side packet"}}) {
    VELMORA_RETURN_IF_ERROR(CheckPorts(*ports, what, *node));
  }

  // Input stream handler: the node's configuration, else the stage's
  // contract, else the graph's default.
  if (config.has_input_stream_handler()) {
    // Name and options are taken from the same source as a pair. A node that names a handler but
    // gives no options does not pick up the graph's options.
    node->input_stream_handler =
        config.input_stream_handler().input_stream_handler();
    node->input_stream_handler_options =
        config.input_stream_handler().options();
  } else if (!contract.GetInputStreamHandler().empty()) {
    node->input_stream_handler = contract.GetInputStreamHandler();
    node->input_stream_handler_options =
        contract.GetInputStreamHandlerOptions();
  } else {
    node->input_stream_handler =
        config_.input_stream_handler().input_stream_handler();
    node->input_stream_handler_options =
        config_.input_stream_handler().options();
  }
  if (!InputStreamHandlerRegistry::Get().IsRegistered(
          node->input_stream_handler)) {
    return absl::NotFoundError(
        absl::StrCat(Quoted(node->input_stream_handler),
                     " is not a registered input stream handler."));
  }
  // Only two levels apply here, the node and then the graph; unlike for input handlers, the
  // contract is not asked.
  const OutputStreamHandlerConfig& output_handler =
      config.has_output_stream_handler() ? config.output_stream_handler()
                                         : config_.output_stream_handler();
  node->output_stream_handler = output_handler.output_stream_handler();
  node->output_stream_handler_options = output_handler.options();
  if (!OutputStreamHandlerRegistry::Get().IsRegistered(
          node->output_stream_handler)) {
    return absl::NotFoundError(
        absl::StrCat(Quoted(node->output_stream_handler),
                     " is not a registered output stream handler."));
  }

  node->executor =
      IsDefaultExecutorName(config.executor()) ? "" : config.executor();
  if (config.max_in_flight() < 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "max_in_flight of node ", Quoted(node->name),
        " must not be negative, got ", config.max_in_flight(), "."));
  }
  // Zero means the node leaves the limit to the contract's default.
  const int max_in_flight = config.max_in_flight() > 0
                                ? config.max_in_flight()
                                : contract.GetDefaultMaxInFlight();
  // A stage that processes one packet set at a time gets 1 whatever was configured: a setting of 4
  // still gives 1. For other stages the lower bound of 1 covers a contract default of 0.
  node->max_in_flight =
      contract.GetProcessOneAtATime() ? 1 : std::max(1, max_in_flight);

  // Uses the contract's port ids as positions, the same order in which ConnectStreams appends to
  // input_streams, so SortNodes can index both with one port number. Ports not mentioned in
  // input_stream_info stay ordinary edges.
  node->back_edge.assign(contract.Inputs().NumEntries(), false);
  for (const InputStreamInfo& info : config.input_stream_info()) {
    absl::StatusOr<std::pair<std::string, int>> tag_index =
        ParseTagIndex(info.tag_index());
    if (!tag_index.ok()) {
      return Annotate(
          tag_index.status(),
          absl::StrCat("(input_stream_info of node ", Quoted(node->name), ")"));
    }
    int id = contract.Inputs().GetTagMap().GetId(tag_index->first,
                                                 tag_index->second);
    if (id < 0) {
      return absl::InvalidArgumentError(absl::StrCat(
          "input_stream_info ", Quoted(info.tag_index()), " of node ",
          Quoted(node->name), " names no input stream of the node."));
    }
    // If two entries name the same port, the later one decides.
    node->back_edge[id] = info.back_edge();
  }
  return absl::OkStatus();
}

// Links streams in three passes: graph inputs, then the outputs of all nodes, then the inputs of
// all nodes. An input name that nothing produces still gets an entry, with producer node -1, and
// is left for SortNodes to report.
absl::Status ValidatedGraph::ConnectStreams() {
  for (const std::string& entry : config_.input_stream()) {
    absl::StatusOr<TagIndexName> parsed = ParseTagIndexName(entry);
    if (!parsed.ok()) return Annotate(parsed.status(), "(graph input_stream)");
    int stream = AddStream(parsed->name);
    if (streams_[stream].producer.node != -1 || IsGraphInput(stream)) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Output Stream ", Quoted(parsed->name), " defined twice."));
    }
    graph_input_streams_.push_back(stream);
    // The flags reach only as far as the highest graph input index. IsGraphInput answers false
    // beyond the end, so streams added later need no entry.
    if (is_graph_input_.size() <= static_cast<size_t>(stream)) {
      is_graph_input_.resize(stream + 1, 0);
    }
    is_graph_input_[stream] = 1;
  }
  for (int n = 0; n < static_cast<int>(nodes_.size()); ++n) {
    NodeInfo& node = nodes_[n];
    const PacketTypeSet& outputs = node.contract->Outputs();
    for (int port = 0; port < outputs.NumEntries(); ++port) {
      int stream = AddStream(outputs.Name(port));
      StreamInfo& info = streams_[stream];
      bool is_graph_input = IsGraphInput(stream);
      // A stream has exactly one source, so a name already produced by a node, even by another
      // port of this one, or fed in as a graph input is refused.
      if (info.producer.node != -1 || is_graph_input) {
        return absl::InvalidArgumentError(absl::StrCat(
            "Output Stream ", Quoted(info.name), " defined twice."));
      }
      info.producer = PortRef{n, port};
      node.output_streams.push_back(stream);
    }
  }
  for (int n = 0; n < static_cast<int>(nodes_.size()); ++n) {
    NodeInfo& node = nodes_[n];
    const PacketTypeSet& inputs = node.contract->Inputs();
    for (int port = 0; port < inputs.NumEntries(); ++port) {
      int stream = AddStream(inputs.Name(port));
      // Any number of ports may consume a stream, and one node may appear several times if it
      // connects the stream to several ports.
      streams_[stream].consumers.push_back(PortRef{n, port});
      node.input_streams.push_back(stream);
    }
  }
  return absl::OkStatus();
}

// Gives each node its sorted_index, then reports streams without a producer, and cycles last. With
// nodes C (reads b), A (makes a) and B (reads a, makes b) in that order, pending starts as 1, 0,
// 1, the order becomes A, B, C, and C gets index 2.
absl::Status ValidatedGraph::SortNodes() {
  // Kahn's algorithm over the stream edges (back edges and streams without
  // a producing node excepted); among the nodes that are ready, the one
  // first in the configuration goes first, so the order is deterministic.
  const int count = static_cast<int>(nodes_.size());
  std::vector<int> pending(count, 0);
  std::vector<std::vector<int>> downstream(count);
  for (int n = 0; n < count; ++n) {
    const NodeInfo& node = nodes_[n];
    for (int port = 0; port < static_cast<int>(node.input_streams.size());
         ++port) {
      int producer = streams_[node.input_streams[port]].producer.node;
      // Graph inputs and streams without a producer hold nobody back. A node that reads its own
      // output waits on itself and never becomes ready unless that port is marked as a back edge.
      if (producer < 0 || node.back_edge[port]) continue;
      ++pending[n];
      // Edges are counted per port: a node reading two streams from one producer has pending 2 and
      // is listed twice, so both counts are taken off when that producer is placed.
      downstream[producer].push_back(n);
    }
  }
  // An ordered set, so begin() is the ready node that comes first in the configuration.
  std::set<int> ready;
  for (int n = 0; n < count; ++n) {
    if (pending[n] == 0) ready.insert(n);
  }
  std::vector<int> order;
  while (!ready.empty()) {
    int n = *ready.begin();
    ready.erase(ready.begin());
    order.push_back(n);
    for (int next : downstream[n]) {
      if (--pending[next] == 0) ready.insert(next);
    }
  }
  std::vector<std::string> in_cycle;
  // Nodes still pending are on a cycle or downstream of one. They are appended anyway so that
  // order holds every node once, which the index assignment below depends on, and so that a
  // missing stream can be reported ahead of the cycle.
  for (int n = 0; n < count; ++n) {
    if (pending[n] > 0) {
      in_cycle.push_back(Quoted(nodes_[n].name));
      order.push_back(n);
    }
  }
  for (int i = 0; i < count; ++i) nodes_[order[i]].sorted_index = i;

  // Streams that nothing produces, reported for the first consuming node in
  // sorted order.
  for (int n : order) {
    const NodeInfo& node = nodes_[n];
    for (int stream : node.input_streams) {
      const StreamInfo& info = streams_[stream];
      bool is_graph_input = IsGraphInput(stream);
      if (info.producer.node == -1 && !is_graph_input) {
        return absl::InvalidArgumentError(
            absl::StrCat("Input Stream ", Quoted(info.name),
                         " for node with sorted index ", node.sorted_index,
                         " does not have a corresponding output stream."));
      }
    }
  }
  if (!in_cycle.empty()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "The streams between nodes ", absl::StrJoin(in_cycle, ", "),
        " form a cycle; mark the stream that closes the loop as a back edge "
        "in input_stream_info."));
  }
  return absl::OkStatus();
}

// Producers are recorded for all nodes before consumers are. A side packet without a producer is
// accepted here, because it can be supplied at StartRun.
absl::Status ValidatedGraph::ConnectSidePackets() {
  for (int n = 0; n < static_cast<int>(nodes_.size()); ++n) {
    NodeInfo& node = nodes_[n];
    const PacketTypeSet& outputs = node.contract->OutputSidePackets();
    for (int port = 0; port < outputs.NumEntries(); ++port) {
      int side_packet = AddSidePacket(outputs.Name(port));
      SidePacketInfo& info = side_packets_[side_packet];
      if (info.producer.node != -1) {
        return absl::InvalidArgumentError(absl::StrCat(
            "Output Side Packet ", Quoted(info.name), " defined twice."));
      }
      info.producer = PortRef{n, port};
      node.output_side_packets.push_back(side_packet);
    }
  }
  for (int n = 0; n < static_cast<int>(nodes_.size()); ++n) {
    NodeInfo& node = nodes_[n];
    const PacketTypeSet& inputs = node.contract->InputSidePackets();
    for (int port = 0; port < inputs.NumEntries(); ++port) {
      int side_packet = AddSidePacket(inputs.Name(port));
      SidePacketInfo& info = side_packets_[side_packet];
      info.consumers.push_back(PortRef{n, port});
      // One consumer that needs the packet is enough: with one optional and one mandatory consumer
      // the packet is required, in whichever order they come.
      if (!inputs.Get(port).IsOptional()) info.required = true;
      node.input_side_packets.push_back(side_packet);
    }
  }
  return CheckSidePacketCycles();
}

absl::Status ValidatedGraph::CheckSidePacketCycles() const {
  // A node opens only once the nodes producing its side packets have set
  // them, so a cycle of side packets would keep its nodes closed forever.
  // Kahn's algorithm over "producer opens before consumer"; whatever is
  // left over sits on a cycle. Iterative, so long chains cannot exhaust
  // the stack.
  const int count = static_cast<int>(nodes_.size());
  std::vector<int> pending(count, 0);
  std::vector<std::vector<int>> consumers(count);
  for (int n = 0; n < count; ++n) {
    for (int side_packet : nodes_[n].input_side_packets) {
      int producer = side_packets_[side_packet].producer.node;
      // Packets that no node produces impose no opening order between nodes.
      if (producer < 0) continue;
      ++pending[n];
      consumers[producer].push_back(n);
    }
  }
  // A plain stack is enough here, unlike in SortNodes, because only which nodes remain matters and
  // not the order they were taken in.
  std::vector<int> ready;
  for (int n = 0; n < count; ++n) {
    if (pending[n] == 0) ready.push_back(n);
  }
  while (!ready.empty()) {
    int n = ready.back();
    ready.pop_back();
    for (int consumer : consumers[n]) {
      if (--pending[consumer] == 0) ready.push_back(consumer);
    }
  }
  std::vector<std::string> names;
  for (int n = 0; n < count; ++n) {
    if (pending[n] > 0) names.push_back(Quoted(nodes_[n].name));
  }
  if (names.empty()) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat(
      "The side packets between nodes ", absl::StrJoin(names, ", "),
      " form a cycle, so none of them could open."));
}

// Compares the types at both ends of each link, back edges included. Graph input streams and side
// packets from outside have no producing contract to compare with, so they are skipped.
absl::Status ValidatedGraph::CheckTypes() const {
  for (const StreamInfo& stream : streams_) {
    if (stream.producer.node < 0) continue;
    const NodeInfo& producer = nodes_[stream.producer.node];
    const PacketType& produced =
        producer.contract->Outputs().Get(stream.producer.port);
    for (const PortRef& consumer_ref : stream.consumers) {
      const NodeInfo& consumer = nodes_[consumer_ref.node];
      const PacketType& expected =
          consumer.contract->Inputs().Get(consumer_ref.port);
      if (!expected.IsConsistentWith(produced)) {
        return absl::InvalidArgumentError(absl::StrCat(
            "Input stream ", Quoted(stream.name), " of node ",
            Quoted(consumer.name), " expects packets of type ",
            expected.DebugTypeName(), " but node ", Quoted(producer.name),
            " produces ", produced.DebugTypeName(), "."));
      }
    }
  }
  for (const SidePacketInfo& side_packet : side_packets_) {
    if (side_packet.producer.node < 0) continue;
    const NodeInfo& producer = nodes_[side_packet.producer.node];
    const PacketType& produced =
        producer.contract->OutputSidePackets().Get(side_packet.producer.port);
    for (const PortRef& consumer_ref : side_packet.consumers) {
      const NodeInfo& consumer = nodes_[consumer_ref.node];
      const PacketType& expected =
          consumer.contract->InputSidePackets().Get(consumer_ref.port);
      if (!expected.IsConsistentWith(produced)) {
        return absl::InvalidArgumentError(absl::StrCat(
            "Input side packet ", Quoted(side_packet.name), " of node ",
            Quoted(consumer.name), " expects type ", expected.DebugTypeName(),
            " but node ", Quoted(producer.name), " produces ",
            produced.DebugTypeName(), "."));
      }
    }
  }
  return absl::OkStatus();
}

// Appends a node with one input to an already built graph, reading an existing stream. It is not
// in config_, so its config_index stays -1, and it keeps the defaults of NodeInfo: the default
// executor and one invocation in flight.
absl::Status ValidatedGraph::AddInternalNode(const std::string& stream_name,
                                             const std::string& node_name,
                                             CalculatorEntry entry) {
  int stream = FindStream(stream_name);
  if (stream < 0 ||
      (streams_[stream].producer.node < 0 && !IsGraphInput(stream))) {
    return absl::NotFoundError(
        absl::StrCat("Unable to attach an observer to output stream ",
                     Quoted(stream_name), " because it doesn't exist."));
  }
  // A deque keeps its elements in place when it grows at the end, so the pointers that earlier
  // internal nodes hold to their configurations stay valid.
  internal_configs_.emplace_back();
  CalculatorGraphConfig::Node& config = internal_configs_.back();
  config.set_name(node_name);
  config.set_calculator(node_name);
  config.add_input_stream(stream_name);

  NodeInfo node;
  node.name = node_name;
  node.config = &config;
  node.entry = std::move(entry);
  node.contract = std::make_unique<CalculatorContract>();
  // If either of these two calls fails, nodes_ and streams_ are still unchanged, since both are
  // only touched at the end.
  VELMORA_RETURN_IF_ERROR(node.contract->Initialize(config, node_name));
  VELMORA_RETURN_IF_ERROR(node.entry.get_contract(node.contract.get()));
  node.input_stream_handler = "DefaultInputStreamHandler";
  node.output_stream_handler = "InOrderOutputStreamHandler";
  node.back_edge.assign(1, false);
  node.input_streams.push_back(stream);
  // Equal to the node's position at the end of nodes_, so it sorts after all existing nodes,
  // including the producer it reads from.
  node.sorted_index = static_cast<int>(nodes_.size());
  int index = static_cast<int>(nodes_.size());
  streams_[stream].consumers.push_back(PortRef{index, 0});
  // May move the vector's storage, so references into Nodes() taken before this call must not be
  // used after it.
  nodes_.push_back(std::move(node));
  return absl::OkStatus();
}

}  // namespace kit
