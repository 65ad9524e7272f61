// One pass of frames through a VelmoraPipeline (segmenter/velmora_pipeline.h):
// frames are decoded on a thread of their own into 32-bit BGRA pixel buffers
// from a pool, handed to the pipeline, and what it delivers on
// "output_video" is encoded, in frame order, on another thread, so decoding,
// segmenting and encoding overlap. The pipeline keeps at most 2 frames in
// flight, so none is lost, and the feeder keeps the encoder's backlog short.
// Outside live runs the decoding and encoding threads run at a lower
// priority than the segmenter's, so that on few cores they fill its pauses
// instead of slowing it.
//
// Live runs (RunSettings::live) never queue behind: frames arrive at their
// own rate (a file or pipe is paced by its timestamps, a device delivers
// them itself), and when the segmenter has no free slot for a frame the
// next one to arrive replaces it; the replaced frames are counted as
// dropped, and each written frame's latency from its arrival is kept. An
// interrupt ends a live run as the end of its input does.
//
// A pipeline that stops delivering ends the run with an error instead of a
// hang: a graph whose run ends early (a stage that fails) is reported with
// its error, and a run that delivers nothing for `timeout_seconds` while
// frames are in flight is given up (the graph may then still be busy; the
// result says so when its teardown did not end).
#ifndef VELMORA_TOOLS_VELMORA_SEGMENT_RUN_H_
#define VELMORA_TOOLS_VELMORA_SEGMENT_RUN_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "opencv2/core.hpp"
#include "segmenter/velmora_pipeline.h"
#include "tools/velmora/frame_sink.h"
#include "tools/velmora/frame_source.h"

namespace velmora::cli {

struct RunSettings {
  // The graph bundle, its name, the timeout and the interrupt flag (which
  // also ends the waits of the decoder and the encoder).
  VelmoraPipeline::Options pipeline;
  // 0: every frame of the source.
  std::int64_t max_frames = 0;
  // Frames (by index from 0) whose input and output pictures the result
  // keeps, for the contact sheet.
  std::set<std::int64_t> keep;
  // The outputs' alpha is part of the picture: kept outputs are laid over
  // a checkerboard.
  bool alpha = false;
  // Called on the encoding thread after each frame written, with the count.
  std::function<void(std::int64_t written)> on_written;
  bool live = false;
  // Live: pace the source by its timestamps (false for a device, which
  // delivers frames at its own rate).
  bool paced = true;
  // The interrupt flag; in a live run it ends the input instead of the run
  // (settings.pipeline.interrupted is then left unset).
  const std::atomic<bool>* interrupted = nullptr;
};

struct RunResult {
  std::int64_t frames_in = 0;   // handed to the segmenter
  std::int64_t frames_out = 0;  // delivered and written
  std::int64_t dropped = 0;     // live: replaced by a newer frame
  // Live: milliseconds from each written frame's arrival to its write.
  std::vector<double> latencies_ms;
  double seconds = 0;  // from the segmenter's creation to the end
  std::map<std::int64_t, cv::Mat> kept_inputs;   // BGR
  std::map<std::int64_t, cv::Mat> kept_outputs;  // BGR
  // After a timeout: the graph may still be running a stage, and its
  // teardown did not end, so it was left alive (the process should end
  // soon).
  bool pipeline_abandoned = false;
};

// Runs every frame of `source` (or the first max_frames) into `sink`. The
// sink is not committed here. The kit's file lookup resolves model files
// against whatever bundle it uses at the time (see kit/util/resource_bundle.h).
absl::Status RunFrames(FrameSource& source, FrameSink& sink,
                       const RunSettings& settings, RunResult* result);

}  // namespace velmora::cli

#endif  // VELMORA_TOOLS_VELMORA_SEGMENT_RUN_H_
