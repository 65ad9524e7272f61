// "FixedSizeInputStreamHandler": the default readiness rule, after trimming
// the queues. When any queue holds trigger_queue_size packets or more, the
// oldest timestamps are dropped from every queue of the node so that the
// fullest of those queues keeps target_queue_size packets. Dropped packets
// never reach the stage. With fixed_min_size, trimming to
// target_queue_size goes on while the queues stay above it.
#include <algorithm>

#include "absl/strings/str_cat.h"
#include "kit/framework/calculator_options_util.h"
#include "kit/framework/default_input_stream_handler.h"
#include "kit/framework/stream_handler.pb.h"

namespace kit {

class FixedSizeInputStreamHandler : public InputStreamHandler {
 public:
  absl::Status Initialize(const CalculatorOptions& options) override {
    const auto& fixed = GetOptions<FixedSizeInputStreamHandlerOptions>(options);
    trigger_ = fixed.trigger_queue_size();
    target_ = fixed.target_queue_size();
    fixed_min_size_ = fixed.fixed_min_size();
    if (target_ < 1 || trigger_ < target_) {
      return absl::InvalidArgumentError(absl::StrCat(
          "FixedSizeInputStreamHandler needs 1 <= target_queue_size <= "
          "trigger_queue_size, got target ",
          target_, " and trigger ", trigger_, "."));
    }
    return absl::OkStatus();
  }

  NodeReadiness GetReadiness(std::vector<InputQueue>& queues,
                             bool process_timestamp_bounds,
                             Timestamp last_timestamp,
                             Timestamp* input_timestamp) override {
    Trim(queues);
    return DefaultInputStreamHandler::SyncedReadiness(
        queues, process_timestamp_bounds, last_timestamp, input_timestamp);
  }

 private:
  void Trim(std::vector<InputQueue>& queues) {
    size_t largest = 0;
    for (const InputQueue& queue : queues) {
      largest = std::max(largest, queue.packets.size());
    }
    int threshold = trimming_ && fixed_min_size_ ? target_ + 1 : trigger_;
    if (static_cast<int>(largest) < threshold) {
      trimming_ = false;
      return;
    }
    trimming_ = true;
    // The oldest timestamp to keep: the one that leaves target_ packets in
    // the queue that is over the threshold and holds the latest of them.
    Timestamp keep_from = Timestamp::Unstarted();
    for (const InputQueue& queue : queues) {
      int size = static_cast<int>(queue.packets.size());
      if (size < threshold) continue;
      keep_from =
          std::max(keep_from, queue.packets[size - target_].Timestamp());
    }
    for (InputQueue& queue : queues) {
      while (!queue.packets.empty() &&
             queue.packets.front().Timestamp() < keep_from) {
        queue.packets.pop_front();
      }
    }
  }

  int trigger_ = 2;
  int target_ = 1;
  bool fixed_min_size_ = false;
  bool trimming_ = false;
};

REGISTER_INPUT_STREAM_HANDLER(FixedSizeInputStreamHandler);

}  // namespace kit
