// ValidatedGraph: a configuration after subgraph expansion and validation,
// with everything the runtime needs resolved: each node's stage, contract,
// stream handlers, executor and sorted index, and each stream's and side
// packet's producer and consumers.
//
// Built once by Create() on the initialising thread, then read-only (except
// AddObserver before a run) and shared by the run's threads.
#ifndef KIT_FRAMEWORK_VALIDATED_GRAPH_H_
#define KIT_FRAMEWORK_VALIDATED_GRAPH_H_

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "kit/framework/calculator.pb.h"
#include "kit/framework/calculator_contract.h"
#include "kit/framework/calculator_registry.h"

namespace kit {

// A consumer of a stream or side packet: node and port position.
struct PortRef {
  int node = -1;
  int port = -1;
};

struct NodeInfo {
  // Position in the (expanded) configuration; -1 for internal nodes.
  int config_index = -1;
  int sorted_index = -1;
  std::string name;
  const CalculatorGraphConfig::Node* config = nullptr;
  CalculatorEntry entry;
  std::unique_ptr<CalculatorContract> contract;
  std::string input_stream_handler;
  CalculatorOptions input_stream_handler_options;
  std::string output_stream_handler;
  CalculatorOptions output_stream_handler_options;
  std::string executor;  // "" is the default executor
  int max_in_flight = 1;
  // Per input port.
  std::vector<int> input_streams;  // stream index
  std::vector<bool> back_edge;
  // Per output port.
  std::vector<int> output_streams;
  std::vector<int> input_side_packets;  // side packet index
  std::vector<int> output_side_packets;

  bool IsSource() const { return input_streams.empty(); }
};

struct StreamInfo {
  std::string name;
  // Producing node and port; node -1 for a graph input stream.
  PortRef producer;
  std::vector<PortRef> consumers;
};

struct SidePacketInfo {
  std::string name;
  // Producing node and port; node -1 when the packet comes from StartRun.
  PortRef producer;
  std::vector<PortRef> consumers;
  // Some consumer does not declare it optional.
  bool required = false;
};

class ValidatedGraph {
 public:
  static absl::StatusOr<std::unique_ptr<ValidatedGraph>> Create(
      const CalculatorGraphConfig& config);

  // Adds an internal node that consumes `stream_name` with the given stage.
  absl::Status AddInternalNode(const std::string& stream_name,
                               const std::string& node_name,
                               CalculatorEntry entry);

  const CalculatorGraphConfig& Config() const { return config_; }
  const std::vector<NodeInfo>& Nodes() const { return nodes_; }
  const std::vector<StreamInfo>& Streams() const { return streams_; }
  const std::vector<SidePacketInfo>& SidePackets() const {
    return side_packets_;
  }
  // Stream indexes of the graph input streams, in declaration order.
  const std::vector<int>& GraphInputStreams() const {
    return graph_input_streams_;
  }
  int FindStream(const std::string& name) const;
  bool IsGraphInput(int stream) const {
    return static_cast<size_t>(stream) < is_graph_input_.size() &&
           is_graph_input_[stream];
  }
  int FindSidePacket(const std::string& name) const;
  // Packets per input queue (max_queue_size resolved; -1 for no limit).
  int MaxQueueSize() const;

 private:
  absl::Status Build();
  absl::Status InitializeNode(int config_index, NodeInfo* node);
  absl::Status ConnectStreams();
  absl::Status SortNodes();
  absl::Status ConnectSidePackets();
  absl::Status CheckTypes() const;
  absl::Status CheckSidePacketCycles() const;
  int AddStream(const std::string& name);
  int AddSidePacket(const std::string& name);

  CalculatorGraphConfig config_;
  std::vector<NodeInfo> nodes_;
  std::vector<StreamInfo> streams_;
  std::vector<SidePacketInfo> side_packets_;
  std::map<std::string, int> stream_index_;
  std::map<std::string, int> side_packet_index_;
  std::vector<int> graph_input_streams_;
  std::vector<char> is_graph_input_;  // by stream index
  // Configurations of internal nodes (their contracts point into them).
  std::deque<CalculatorGraphConfig::Node> internal_configs_;
};

}  // namespace kit

#endif  // KIT_FRAMEWORK_VALIDATED_GRAPH_H_
