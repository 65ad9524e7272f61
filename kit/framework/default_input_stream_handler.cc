/*
 * Decides when a node may run, from the packets and bounds of its input queues. SyncedReadiness
 * picks the smallest pending timestamp and checks that no queue can still deliver it; it keeps no
 * state. GetReadiness takes that answer and, with batching configured, holds it back until enough
 * timestamps have gathered, carrying batch_left_ from call to call.
 */
#include "kit/framework/default_input_stream_handler.h"

#include <algorithm>
#include <set>

#include "absl/strings/str_cat.h"
#include "kit/framework/calculator_options_util.h"
#include "kit/framework/stream_handler.pb.h"

namespace kit {

REGISTER_INPUT_STREAM_HANDLER(DefaultInputStreamHandler);

absl::Status DefaultInputStreamHandler::Initialize(
    const CalculatorOptions& options) {
  batch_size_ =
      GetOptions<DefaultInputStreamHandlerOptions>(options).batch_size();
  if (batch_size_ < 1) {
    return absl::InvalidArgumentError(absl::StrCat(
        "DefaultInputStreamHandler batch_size must be at least 1, got ",
        batch_size_, "."));
  }
  return absl::OkStatus();
}

// Example: queue A holds a packet at 10 and queue B is empty. With B's bound at 10 a packet at 10
// may still come, so the node waits; with the bound at 11 it runs at 10. A node without queues is
// ready to close.
NodeReadiness DefaultInputStreamHandler::SyncedReadiness(
    const std::vector<InputQueue>& queues, bool process_timestamp_bounds,
    Timestamp last_timestamp, Timestamp* input_timestamp) {
  Timestamp min_next = Timestamp::Done();
  for (const InputQueue& queue : queues) {
    min_next = std::min(min_next, queue.NextTimestamp());
  }
  if (min_next == Timestamp::Done()) return NodeReadiness::kReadyForClose;
  bool has_packet = false;
  for (const InputQueue& queue : queues) {
    if (queue.packets.empty()) {
      // An empty queue settles min_next only when its bound is past it.
      if (queue.bound <= min_next) {
        has_packet = false;
        break;
      }
    } else if (queue.packets.front().Timestamp() == min_next) {
      has_packet = true;
    }
  }
  if (has_packet) {
    *input_timestamp = min_next;
    return NodeReadiness::kReadyForProcess;
  }
  // The comparison with last_timestamp keeps the node from running twice for the same settled
  // timestamp.
  if (process_timestamp_bounds) {
    // Every timestamp below min_next is settled and has no packet.
    Timestamp settled = min_next.PreviousAllowedInStream();
    if (settled.IsAllowedInStream() && settled > last_timestamp) {
      *input_timestamp = settled;
      return NodeReadiness::kReadyForProcess;
    }
  }
  return NodeReadiness::kNotReady;
}

NodeReadiness DefaultInputStreamHandler::GetReadiness(
    std::vector<InputQueue>& queues, bool process_timestamp_bounds,
    Timestamp last_timestamp, Timestamp* input_timestamp) {
  NodeReadiness readiness = SyncedReadiness(queues, process_timestamp_bounds,
                                            last_timestamp, input_timestamp);
  if (batch_size_ == 1 || readiness != NodeReadiness::kReadyForProcess) {
    return readiness;
  }
  // This timestamp was counted when the batch opened, so it passes without a new count.
  if (batch_left_ > 0) {
    --batch_left_;
    return readiness;
  }
  // Count the ready timestamps: those below every queue's settled bound.
  Timestamp settled = Timestamp::Done();
  for (const InputQueue& queue : queues) {
    settled = std::min(settled, queue.bound);
  }
  if (settled == Timestamp::Done()) return readiness;  // inputs are done
  std::set<Timestamp> ready;
  for (const InputQueue& queue : queues) {
    for (const Packet& packet : queue.packets) {
      if (packet.Timestamp() >= settled) break;
      ready.insert(packet.Timestamp());
    }
  }
  if (static_cast<int>(ready.size()) < batch_size_) {
    return NodeReadiness::kNotReady;
  }
  // This call reports the first of them: with 5, 6 and 7 ready and batch_size 3, two more calls
  // pass uncounted.
  batch_left_ = static_cast<int>(ready.size()) - 1;
  return readiness;
}

}  // namespace kit
