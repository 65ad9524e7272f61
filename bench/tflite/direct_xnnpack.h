// The benchmark network built straight on XNNPACK's subgraph API, with no
// model file and no interpreter in between: the floor that the delegate path
// is measured against.
//
// Not thread-safe: one caller invokes at a time. The object keeps its own copy
// of the weights, which XNNPACK reads for as long as the runtime lives.
#ifndef VELMORA_BENCH_TFLITE_DIRECT_XNNPACK_H_
#define VELMORA_BENCH_TFLITE_DIRECT_XNNPACK_H_

#include <xnnpack.h>

#include <deque>
#include <memory>
#include <vector>

#include "absl/status/statusor.h"
#include "bench/tflite/network.h"

namespace velmora::bench {

class DirectXnnpackNetwork {
 public:
  // threads <= 1 runs on the calling thread.
  static absl::StatusOr<std::unique_ptr<DirectXnnpackNetwork>> Create(
      const Network& network, int threads);
  ~DirectXnnpackNetwork();

  DirectXnnpackNetwork(const DirectXnnpackNetwork&) = delete;
  DirectXnnpackNetwork& operator=(const DirectXnnpackNetwork&) = delete;

  float* input() { return input_.data(); }
  const float* output() const { return output_.data(); }
  size_t output_size() const { return output_.size() - kSlack; }

  absl::Status Invoke();

 private:
  // XNNPACK may read this many floats past the end of an external buffer.
  static constexpr size_t kSlack = XNN_EXTRA_BYTES / sizeof(float);

  DirectXnnpackNetwork() = default;

  Network network_;
  std::deque<std::vector<float>> storage_;  // weights made while building
  std::vector<float> input_;
  std::vector<float> output_;
  pthreadpool_t pool_ = nullptr;
  xnn_runtime_t runtime_ = nullptr;
};

}  // namespace velmora::bench

#endif  // VELMORA_BENCH_TFLITE_DIRECT_XNNPACK_H_
