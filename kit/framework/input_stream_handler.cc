/*
 * Holds what the node input policies share: taking one invocation's packets off the queue fronts
 * and working out how far all inputs have settled.
 */
#include "kit/framework/input_stream_handler.h"

namespace kit {

void InputStreamHandler::FillInputSet(Timestamp input_timestamp,
                                      std::vector<InputQueue>& queues,
                                      std::vector<Packet>* packets) {
  // Checking just the front is enough for a timestamp no queue has packets below; later packets
  // stay queued.
  packets->resize(queues.size());
  for (size_t i = 0; i < queues.size(); ++i) {
    InputQueue& queue = queues[i];
    if (!queue.packets.empty() &&
        queue.packets.front().Timestamp() == input_timestamp) {
      (*packets)[i] = std::move(queue.packets.front());
      queue.packets.pop_front();
    } else {
      (*packets)[i] = Packet();
    }
  }
}

Timestamp InputStreamHandler::SettledBound(
    const std::vector<InputQueue>& queues) {
  // A front packet at 30 and an empty queue bounded at 20 give 20; with no queues the result stays
  // Done().
  Timestamp settled = Timestamp::Done();
  for (const InputQueue& queue : queues) {
    settled = std::min(settled, queue.NextTimestamp());
  }
  return settled;
}

}  // namespace kit
