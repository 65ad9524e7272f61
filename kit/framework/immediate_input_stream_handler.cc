// "ImmediateInputStreamHandler": a node runs as soon as any input has a
// packet, without waiting for its other inputs to settle. Each invocation
// receives the packets at the smallest queued timestamp (usually from one
// input; the others are empty). Inputs are thus taken in arrival order per
// stream, and timestamps across streams need not increase.
#include "kit/framework/input_stream_handler.h"

namespace kit {

class ImmediateInputStreamHandler : public InputStreamHandler {
 public:
  NodeReadiness GetReadiness(std::vector<InputQueue>& queues,
                             bool process_timestamp_bounds,
                             Timestamp last_timestamp,
                             Timestamp* input_timestamp) override {
    Timestamp min_packet = Timestamp::Done();
    bool all_done = true;
    for (const InputQueue& queue : queues) {
      if (!queue.packets.empty()) {
        min_packet = std::min(min_packet, queue.packets.front().Timestamp());
      }
      all_done = all_done && queue.IsDone();
    }
    if (all_done) return NodeReadiness::kReadyForClose;
    if (min_packet != Timestamp::Done()) {
      *input_timestamp = min_packet;
      return NodeReadiness::kReadyForProcess;
    }
    if (process_timestamp_bounds) {
      Timestamp settled = SettledBound(queues).PreviousAllowedInStream();
      if (settled.IsAllowedInStream() && settled > last_timestamp) {
        *input_timestamp = settled;
        return NodeReadiness::kReadyForProcess;
      }
    }
    return NodeReadiness::kNotReady;
  }
};

REGISTER_INPUT_STREAM_HANDLER(ImmediateInputStreamHandler);

}  // namespace kit
