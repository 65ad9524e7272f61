// "InOrderOutputStreamHandler": publishes the outputs of a node's
// invocations in the order their inputs were taken, holding back those that
// finish before an earlier one.
#include <set>

#include "kit/framework/output_stream_handler.h"

namespace kit {

class InOrderOutputStreamHandler : public OutputStreamHandler {
 public:
  void OnInvocationDone(uint64_t sequence,
                        std::vector<uint64_t>* publishable) override {
    if (sequence != next_) {
      finished_early_.insert(sequence);
      return;
    }
    publishable->push_back(next_++);
    while (!finished_early_.empty() && *finished_early_.begin() == next_) {
      finished_early_.erase(finished_early_.begin());
      publishable->push_back(next_++);
    }
  }

 private:
  uint64_t next_ = 0;
  std::set<uint64_t> finished_early_;
};

REGISTER_OUTPUT_STREAM_HANDLER(InOrderOutputStreamHandler);

}  // namespace kit
