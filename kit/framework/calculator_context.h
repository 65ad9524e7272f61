// CalculatorContext: what a stage sees during one call of Open, Process or
// Close.
//
// Inputs() holds, for each input stream, the packet at InputTimestamp() (or
// an empty packet). Outputs() collects what the stage emits; the runtime
// checks and publishes it after the call returns, in input-timestamp order.
// Timestamps on each output stream must strictly increase and must not fall
// below the stream's bound; a violation fails the call. Input side packets
// are available from Open on; output side packets may be set once each.
// A context belongs to one call on one thread; packets taken from it may be
// kept and shared freely.
#ifndef KIT_FRAMEWORK_CALCULATOR_CONTEXT_H_
#define KIT_FRAMEWORK_CALCULATOR_CONTEXT_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "kit/framework/calculator.pb.h"
#include "kit/framework/calculator_options_util.h"
#include "kit/framework/collection.h"
#include "kit/framework/graph_service.h"
#include "kit/framework/memory_budget.h"
#include "kit/framework/packet.h"
#include "kit/framework/timestamp.h"

namespace kit {

// The name of a port that is not connected.
const std::string& EmptyPortName();

class InputStreamShard {
 public:
  // The packet at the input timestamp; empty when the stream has none.
  const Packet& Value() const { return packet_; }
  bool IsEmpty() const { return packet_.IsEmpty(); }
  template <class T>
  const T& Get() const {
    return packet_.Get<T>();
  }
  // True once the stream is closed and all its packets were consumed.
  bool IsDone() const { return done_; }
  const std::string& Name() const { return *name_; }

 private:
  friend class NodeRuntime;
  Packet packet_;
  bool done_ = false;
  const std::string* name_ = &EmptyPortName();
};

class OutputStreamShard {
 public:
  // Takes ownership of *ptr and emits it at `timestamp`.
  template <class T>
  void Add(T* ptr, Timestamp timestamp) {
    AddPacket(Adopt(ptr).At(timestamp));
  }
  void AddPacket(const Packet& packet) { packets_.push_back(packet); }
  void AddPacket(Packet&& packet) { packets_.push_back(std::move(packet)); }
  // Promises that no packet below `bound` follows on this stream.
  void SetNextTimestampBound(Timestamp bound);
  // No packet follows on this stream.
  void Close() { closed_ = true; }
  bool IsClosed() const { return closed_; }
  const std::string& Name() const { return *name_; }

 private:
  friend class NodeRuntime;
  std::vector<Packet> packets_;
  std::optional<Timestamp> bound_;
  bool closed_ = false;
  const std::string* name_ = &EmptyPortName();
};

class OutputSidePacket {
 public:
  // Sets the side packet (timestamps are ignored). Setting it twice, or
  // setting an empty packet, fails the call.
  void Set(const Packet& packet);
  const std::string& Name() const { return *name_; }

 private:
  friend class NodeRuntime;
  Packet packet_;
  int set_count_ = 0;
  const std::string* name_ = &EmptyPortName();
};

using InputStreamShardSet = Collection<InputStreamShard>;
using OutputStreamShardSet = Collection<OutputStreamShard>;
using PacketSet = Collection<Packet>;
using OutputSidePacketSet = Collection<OutputSidePacket>;

class CalculatorContext {
 public:
  InputStreamShardSet& Inputs() { return inputs_; }
  const InputStreamShardSet& Inputs() const { return inputs_; }
  OutputStreamShardSet& Outputs() { return outputs_; }
  const PacketSet& InputSidePackets() const { return *input_side_packets_; }
  OutputSidePacketSet& OutputSidePackets() { return output_side_packets_; }

  // The timestamp of the current Process call: Unstarted() in Open and in
  // Process of a source node, Done() in Close.
  Timestamp InputTimestamp() const { return input_timestamp_; }

  template <class T>
  const T& Options() const {
    return GetOptions<T>(node_->options());
  }
  const CalculatorOptions& GetCalculatorOptions() const {
    return node_->options();
  }
  const std::string& NodeName() const { return *node_name_; }
  const std::string& CalculatorType() const { return node_->calculator(); }

  // Only from Open: changes the node's timestamp offset (see
  // CalculatorContract::SetTimestampOffset).
  void SetOffset(int64_t offset) { offset_request_ = offset; }

  // The service object, or nullptr when the node did not ask for it in
  // GetContract or an optional service could not be created.
  template <class T>
  std::shared_ptr<T> Service(const GraphService<T>& service) const {
    auto it = services_->find(service.key());
    if (it == services_->end() || it->second.type != typeid(T)) {
      return nullptr;
    }
    return std::static_pointer_cast<T>(it->second.object);
  }

  // True once the run was cancelled or failed elsewhere: long calls may
  // return early.
  bool IsRunStopping() const;

  // Counts `bytes` that the stage will hold for the rest of the run (`what`
  // says what they are, for the message) against the run's memory budget
  // (kit/framework/memory_budget.h). ResourceExhausted ("the node needs
  // <bytes> bytes for <what>, but ...") when the budget cannot take them: the
  // stage should then return that status without allocating. OK when the
  // context belongs to no run.
  absl::Status ReserveMemory(uint64_t bytes, absl::string_view what) const;

  struct ServiceObject {
    std::shared_ptr<void> object;
    std::type_index type = typeid(void);
  };

 private:
  friend class NodeRuntime;
  InputStreamShardSet inputs_;
  OutputStreamShardSet outputs_;
  const PacketSet* input_side_packets_ = nullptr;
  OutputSidePacketSet output_side_packets_;
  Timestamp input_timestamp_ = Timestamp::Unstarted();
  const CalculatorGraphConfig::Node* node_ = nullptr;
  const std::string* node_name_ = nullptr;
  const std::map<std::string, ServiceObject>* services_ = nullptr;
  std::optional<int64_t> offset_request_;
  const std::atomic<bool>* stopping_ = nullptr;
  MemoryBudget* memory_budget_ = nullptr;
};

}  // namespace kit

#endif  // KIT_FRAMEWORK_CALCULATOR_CONTEXT_H_
