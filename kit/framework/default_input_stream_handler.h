// "DefaultInputStreamHandler": a node runs at timestamp t once every input
// is settled at t, that is holds a packet at t or has a bound past t. The
// smallest such timestamp runs first, so a node sees its timestamps in
// increasing order. With batch_size n > 1 the node is only reported ready
// once n timestamps are ready (or its inputs are done).
#ifndef KIT_FRAMEWORK_DEFAULT_INPUT_STREAM_HANDLER_H_
#define KIT_FRAMEWORK_DEFAULT_INPUT_STREAM_HANDLER_H_

#include "kit/framework/input_stream_handler.h"

namespace kit {

class DefaultInputStreamHandler : public InputStreamHandler {
 public:
  absl::Status Initialize(const CalculatorOptions& options) override;
  NodeReadiness GetReadiness(std::vector<InputQueue>& queues,
                             bool process_timestamp_bounds,
                             Timestamp last_timestamp,
                             Timestamp* input_timestamp) override;

  // The readiness rule without batching, shared with the fixed-size handler.
  static NodeReadiness SyncedReadiness(const std::vector<InputQueue>& queues,
                                       bool process_timestamp_bounds,
                                       Timestamp last_timestamp,
                                       Timestamp* input_timestamp);

 private:
  int batch_size_ = 1;
  // Timestamps of the current batch still to be reported ready.
  int batch_left_ = 0;
};

}  // namespace kit

#endif  // KIT_FRAMEWORK_DEFAULT_INPUT_STREAM_HANDLER_H_
