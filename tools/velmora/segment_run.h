// One pass of frames through a Velmora segmenter: frames are decoded on a
// thread of their own into 32-bit BGRA pixel buffers from a pool, handed to
// the segmenter, and what it delivers on "output_video" is encoded, in frame
// order, on another thread, so decoding, segmenting and encoding overlap.
//
// No frame is lost: the segmenter drops a frame offered while 2 are in
// flight, so the feeder offers the next frame only once the delegate has
// given a slot back. Deliveries are counted from the delegate: the graph
// object frees a frame's slot before it calls the delegate, so frames
// offered minus frames delivered is never below the frames in flight.
//
// A pipeline that stops delivering ends the run with an error instead of a
// hang: a watcher waits for the graph's run to end (a stage that fails puts
// the graph into its error state, which ends the run, and its error is
// reported), and a run that delivers nothing for `timeout_seconds` while
// frames are in flight is given up (the graph may then still be busy; the
// result says so, and the segmenter is left alone instead of torn down,
// which would wait for it).
#ifndef VELMORA_TOOLS_VELMORA_SEGMENT_RUN_H_
#define VELMORA_TOOLS_VELMORA_SEGMENT_RUN_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "absl/status/status.h"
#include "opencv2/core.hpp"
#include "platform/ns_bundle.h"
#include "tools/velmora/frame_sink.h"
#include "tools/velmora/frame_source.h"

namespace velmora::cli {

struct RunSettings {
  // The bundle whose "velmora_gpu.binarypb" the segmenter runs.
  std::shared_ptr<NSBundle> graph_bundle;
  // The graph resource as the user knows it, for messages.
  std::string graph_name;
  double timeout_seconds = 30;
  // 0: every frame of the source.
  std::int64_t max_frames = 0;
  // Frames (by index from 0) whose input and output pictures the result
  // keeps, for the contact sheet.
  std::set<std::int64_t> keep;
  // Called on the encoding thread after each frame written, with the count.
  std::function<void(std::int64_t written)> on_written;
  // Set (from a signal handler, say) to stop the run with an error.
  const std::atomic<bool>* interrupted = nullptr;
};

struct RunResult {
  std::int64_t frames_in = 0;   // handed to the segmenter
  std::int64_t frames_out = 0;  // delivered and written
  double seconds = 0;           // from the segmenter's creation to the end
  std::map<std::int64_t, cv::Mat> kept_inputs;   // BGR
  std::map<std::int64_t, cv::Mat> kept_outputs;  // BGR
  // After an error: the graph may still be running a stage, so the
  // segmenter and its graph were left alive (the process should end soon).
  bool pipeline_abandoned = false;
};

// Runs every frame of `source` (or the first max_frames) into `sink`. The
// sink is not committed here. The kit's file lookup resolves model files
// against whatever bundle it uses at the time (see kit/util/resource_bundle.h).
absl::Status RunFrames(FrameSource& source, FrameSink& sink,
                       const RunSettings& settings, RunResult* result);

}  // namespace velmora::cli

#endif  // VELMORA_TOOLS_VELMORA_SEGMENT_RUN_H_
