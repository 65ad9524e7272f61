// Input stream handlers: the policy that decides when a node is ready to run
// and which packets one invocation receives.
//
// The runtime keeps one InputQueue per input stream of a node and calls the
// node's handler, with the node's lock held, whenever a queue changes. A
// handler is created per node and used under that node's lock only, so it
// needs no locking of its own. Registered handlers:
//   "DefaultInputStreamHandler"   runs at timestamp t once every input is
//                                 settled at t (a packet at t, or a bound past
//                                 t); options DefaultInputStreamHandlerOptions
//   "ImmediateInputStreamHandler" runs as soon as any input has a packet, one
//                                 timestamp at a time, without waiting for
//                                 the other inputs
//   "FixedSizeInputStreamHandler" the default policy, after trimming: when a
//                                 queue reaches trigger_queue_size packets,
//                                 the oldest timestamps are dropped from
//                                 every queue (so it drops packets); options
//                                 FixedSizeInputStreamHandlerOptions
#ifndef KIT_FRAMEWORK_INPUT_STREAM_HANDLER_H_
#define KIT_FRAMEWORK_INPUT_STREAM_HANDLER_H_

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "kit/framework/calculator_options.pb.h"
#include "kit/framework/packet.h"
#include "kit/framework/registry.h"
#include "kit/framework/timestamp.h"

namespace kit {

// One input stream of a node as its handler sees it.
struct InputQueue {
  // Queued packets, in strictly increasing timestamp order.
  std::deque<Packet> packets;
  // Every packet below `bound` has arrived (and is queued or consumed).
  // Done() once the stream is closed.
  Timestamp bound = Timestamp::PreStream();

  // The smallest timestamp this stream may still deliver.
  Timestamp NextTimestamp() const {
    return packets.empty() ? bound : packets.front().Timestamp();
  }
  bool IsDone() const { return packets.empty() && bound == Timestamp::Done(); }
};

enum class NodeReadiness {
  kNotReady,
  // Process should run at *input_timestamp.
  kReadyForProcess,
  // Every input is done: the node should close.
  kReadyForClose,
};

class InputStreamHandler {
 public:
  virtual ~InputStreamHandler() = default;

  // Called once per node before the run. `options` are the handler options
  // of the node (from its configuration or its contract).
  virtual absl::Status Initialize(const CalculatorOptions& /*options*/) {
    return absl::OkStatus();
  }

  // Decides whether the node can run. `last_timestamp` is the input
  // timestamp of the node's previous invocation (Unstarted() before the
  // first). With `process_timestamp_bounds`, a timestamp that every input has
  // settled without a packet is also ready (all inputs then empty). May drop
  // packets from the queues.
  virtual NodeReadiness GetReadiness(std::vector<InputQueue>& queues,
                                     bool process_timestamp_bounds,
                                     Timestamp last_timestamp,
                                     Timestamp* input_timestamp) = 0;

  // Moves the packets at `input_timestamp` out of the queues into `packets`
  // (resized to one entry per queue; empty entries where a queue has none).
  virtual void FillInputSet(Timestamp input_timestamp,
                            std::vector<InputQueue>& queues,
                            std::vector<Packet>* packets);

  // Every timestamp below the returned one is settled on all inputs and has
  // no queued packet: the node will not be invoked below it again.
  static Timestamp SettledBound(const std::vector<InputQueue>& queues);
};

using InputStreamHandlerFactory =
    std::function<std::unique_ptr<InputStreamHandler>()>;

class InputStreamHandlerRegistry {
 public:
  static NameRegistry<InputStreamHandlerFactory>& Get();

  template <class T>
  static bool Register(const std::string& name) {
    return ReportRegistration(
        Get().Register(name, [] { return std::make_unique<T>(); }));
  }
};

}  // namespace kit

#define REGISTER_INPUT_STREAM_HANDLER(Class)                            \
  [[maybe_unused]] __attribute__((used)) static const bool              \
  KIT_REGISTRY_CONCAT(kit_input_stream_handler_registered_, __LINE__) = \
      ::kit::InputStreamHandlerRegistry::Register<Class>(#Class)

#endif  // KIT_FRAMEWORK_INPUT_STREAM_HANDLER_H_
