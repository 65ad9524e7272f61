// FramePipeline: one started Velmora segmenter over a given graph bundle,
// fed by any number of callers, each of whom gets back the output of its own
// frames. It knows nothing of Python; the module wraps it.
//
// Tickets. Every submitted frame gets a ticket, numbered from 0 in
// submission order. The segmenter delivers one output per accepted frame, in
// frame order, so the n-th delivery is the output of ticket n. Submit waits
// while 2 frames are in flight instead of offering a third, which the
// segmenter would drop; no frame is ever lost. An output stays here until
// its ticket is collected or discarded.
//
// Failures end the pipeline for good: a start failure carries the
// segmenter's log line; a run that ends while frames are expected (a stage
// failed, which puts the graph into its error state and ends the run) fails
// every waiting and later call with the kit's error; an output that takes
// longer than the timeout fails its caller and every later one with
// DeadlineExceeded; closing then gives the graph 2 seconds to end and
// leaves it to the process if it does not.
//
// Threads. Every method may be called from any thread. Deliveries run on
// the graph's worker threads and touch only this object's state: they never
// call back into the caller's code. Close waits until the run has ended.
#ifndef VELMORA_PYTHON_SRC_FRAME_PIPELINE_H_
#define VELMORA_PYTHON_SRC_FRAME_PIPELINE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/cf_holder.h"
#include "platform/ns_bundle.h"

namespace velmora::python {

class PipelineSegmenter;
struct PipelineState;

class FramePipeline {
 public:
  struct Options {
    // The bundle whose "velmora_gpu.binarypb" the segmenter runs.
    std::shared_ptr<NSBundle> graph_bundle;
    // The graph resource as the user knows it, for messages.
    std::string graph_name;
    // Longest wait for a slot or an output.
    double timeout_seconds = 30;
  };

  // Creates and starts the segmenter. Errors: NotFound when the graph
  // resource cannot be read, FailedPrecondition when the start fails; both
  // messages hold the segmenter's log line.
  static absl::StatusOr<std::unique_ptr<FramePipeline>> Start(
      const Options& options);

  ~FramePipeline();
  FramePipeline(const FramePipeline&) = delete;
  FramePipeline& operator=(const FramePipeline&) = delete;

  // Offers `frame` (32-bit BGRA) once fewer than 2 frames are in flight and
  // returns its ticket. The pipeline holds its own reference to the frame.
  absl::StatusOr<std::int64_t> Submit(CVPixelBufferRef frame);

  // Waits for the output of `ticket` and hands it over. A ticket is
  // collected once; collecting an unknown, discarded or already collected
  // ticket is InvalidArgument.
  absl::StatusOr<PixelBufferRef> Collect(std::int64_t ticket);

  // The output of `ticket` is not wanted: it is dropped when it comes (or
  // now, when it is here already). Unknown tickets are ignored.
  void Discard(std::int64_t ticket);

  // Tears the segmenter down; later calls fail with FailedPrecondition.
  // Idempotent.
  void Close();

  std::int64_t submitted() const;
  std::int64_t delivered() const;

 private:
  FramePipeline(std::shared_ptr<PipelineState> state,
                std::shared_ptr<PipelineSegmenter> segmenter);

  std::shared_ptr<PipelineState> state_;
  // Orders ticket numbers with the frames handed to the segmenter.
  std::mutex submit_mutex_;
  std::mutex close_mutex_;
  std::shared_ptr<PipelineSegmenter> segmenter_;
  std::thread watcher_;
};

}  // namespace velmora::python

#endif  // VELMORA_PYTHON_SRC_FRAME_PIPELINE_H_
