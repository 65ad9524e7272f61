// CalculatorContract: what a stage declares about itself for one node, in its
// static GetContract(CalculatorContract*).
//
// The contract is built once per node at graph initialisation, before the
// stage object exists. It exposes the node's connected ports (by tag and
// index, as written in the configuration) so the stage can give each a
// PacketType, and lets the stage choose its input policy, its timestamp
// offset and the graph services it needs. Ports the stage asks for but the
// node leaves unconnected make initialisation fail (see Collection). Used by
// one thread; the runtime keeps it for the node's lifetime.
#ifndef KIT_FRAMEWORK_CALCULATOR_CONTRACT_H_
#define KIT_FRAMEWORK_CALCULATOR_CONTRACT_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "kit/framework/calculator.pb.h"
#include "kit/framework/calculator_options_util.h"
#include "kit/framework/graph_service.h"
#include "kit/framework/packet_type.h"

namespace kit {

class CalculatorContract {
 public:
  CalculatorContract() = default;
  CalculatorContract(const CalculatorContract&) = delete;
  CalculatorContract& operator=(const CalculatorContract&) = delete;

  // Builds the port collections from the node's entries. Fails on entries
  // that do not parse (see tag_map.h).
  absl::Status Initialize(const CalculatorGraphConfig::Node& node,
                          const std::string& node_name);

  PacketTypeSet& Inputs() { return inputs_; }
  PacketTypeSet& Outputs() { return outputs_; }
  PacketTypeSet& InputSidePackets() { return input_side_packets_; }
  PacketTypeSet& OutputSidePackets() { return output_side_packets_; }
  const PacketTypeSet& Inputs() const { return inputs_; }
  const PacketTypeSet& Outputs() const { return outputs_; }
  const PacketTypeSet& InputSidePackets() const { return input_side_packets_; }
  const PacketTypeSet& OutputSidePackets() const {
    return output_side_packets_;
  }

  // The node's options extension of type T (the default instance when the
  // node carries none).
  template <class T>
  const T& Options() const {
    return GetOptions<T>(node_->options());
  }
  const CalculatorOptions& GetCalculatorOptions() const {
    return node_->options();
  }
  const CalculatorGraphConfig::Node& GetNodeConfig() const { return *node_; }
  const std::string& GetNodeName() const { return node_name_; }

  // The input policy the stage needs ("ImmediateInputStreamHandler", ...).
  // A handler set in the node's configuration takes precedence.
  void SetInputStreamHandler(const std::string& name) {
    input_stream_handler_ = name;
  }
  void SetInputStreamHandlerOptions(const CalculatorOptions& options) {
    input_stream_handler_options_ = options;
  }
  const std::string& GetInputStreamHandler() const {
    return input_stream_handler_;
  }
  const CalculatorOptions& GetInputStreamHandlerOptions() const {
    return input_stream_handler_options_;
  }

  // When true, Process is also called for a timestamp at which no input has
  // a packet but every input's bound has passed it (all inputs empty).
  void SetProcessTimestampBounds(bool process_timestamp_bounds) {
    process_timestamp_bounds_ = process_timestamp_bounds;
  }
  bool GetProcessTimestampBounds() const { return process_timestamp_bounds_; }

  // Output timestamps relative to the input timestamp. With an offset k
  // (the default is 0) the node promises that everything it emits after
  // seeing inputs up to t is at t + k or later, so the runtime advances the
  // node's output bounds to t + k + 1 after each invocation at t, and along
  // with its input bounds while the node has nothing to process: nodes
  // downstream settle even when this node emits nothing for a timestamp.
  void SetTimestampOffset(int64_t offset) { timestamp_offset_ = offset; }
  // For a stage that emits at timestamps unrelated to its inputs (earlier
  // ones, for instance): its output bounds then advance only with what it
  // emits and with SetNextTimestampBound.
  void ClearTimestampOffset() { timestamp_offset_.reset(); }
  std::optional<int64_t> GetTimestampOffset() const {
    return timestamp_offset_;
  }

  // For a stage whose Process keeps state from call to call: the runtime
  // then runs one invocation of the node at a time, whatever the node's
  // max_in_flight says (an upper bound, so one at a time always meets it),
  // and a graph configuration cannot make such a stage race with itself.
  void SetProcessOneAtATime() { process_one_at_a_time_ = true; }
  bool GetProcessOneAtATime() const { return process_one_at_a_time_; }

  // For a stage whose Process is thread-safe and worth running on several
  // frames at once: the invocations that may run at once when the node's
  // configuration leaves max_in_flight unset (a configured value wins).
  void SetDefaultMaxInFlight(int n) { default_max_in_flight_ = n; }
  int GetDefaultMaxInFlight() const { return default_max_in_flight_; }

  // Declares a graph service the stage reads through the context.
  template <class T>
  ServiceRequest& UseService(const GraphService<T>& service) {
    ServiceRequest& request = service_requests_[service.key()];
    request = ServiceRequest(service.Erased());
    return request;
  }
  const std::map<std::string, ServiceRequest>& ServiceRequests() const {
    return service_requests_;
  }

 private:
  const CalculatorGraphConfig::Node* node_ = nullptr;
  std::string node_name_;
  PacketTypeSet inputs_;
  PacketTypeSet outputs_;
  PacketTypeSet input_side_packets_;
  PacketTypeSet output_side_packets_;
  std::string input_stream_handler_;
  CalculatorOptions input_stream_handler_options_;
  bool process_timestamp_bounds_ = false;
  bool process_one_at_a_time_ = false;
  int default_max_in_flight_ = 1;
  std::optional<int64_t> timestamp_offset_ = 0;
  std::map<std::string, ServiceRequest> service_requests_;
};

}  // namespace kit

#endif  // KIT_FRAMEWORK_CALCULATOR_CONTRACT_H_
