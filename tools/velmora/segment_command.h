// `velmora segment`: opens the input, chooses the model, composes the view's
// graph resource, checks the model files, runs every frame through a Velmora
// segmenter into the output, and draws the contact sheet when asked. On any
// error nothing is left under the output's name (nor the sheet's).
#ifndef VELMORA_TOOLS_VELMORA_SEGMENT_COMMAND_H_
#define VELMORA_TOOLS_VELMORA_SEGMENT_COMMAND_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "frontend/video/decode_report.h"
#include "tools/velmora/command_line.h"

namespace velmora::cli {

struct SegmentEnvironment {
  // The view graph resources; see frontend/view_graphs.h.
  std::string resource_folder;
  bool progress_bar = false;
  const std::atomic<bool>* interrupted = nullptr;
};

struct SegmentSummary {
  std::int64_t frames_in = 0;
  std::int64_t frames_out = 0;
  double seconds = 0;
  View view = View::kOutput;
  std::string model;  // what ran, and why: "square (768x576 is 4:3)"
  std::string output;
  std::string contact_sheet;
  // The pipeline stopped delivering and was left running: end the process
  // without tearing it down.
  bool pipeline_abandoned = false;
  std::string encoder;    // a video output's, "H.264 (libx264)"
  int audio_streams = 0;  // copied into the output
  bool live = false;
  double latency_p50_ms = 0;  // live: from a frame's arrival to its output
  double latency_p99_ms = 0;
  std::vector<double> latencies_ms;  // live: every written frame's, in order
  // -n found OUTPUT there and kept it: nothing was done.
  bool kept_existing = false;
  // A video input's: what decoding met, and whether it was read to its end
  // (not cut by --frames or an interrupt).
  bool decoded_video = false;
  bool read_to_end = false;
  video::DecodeReport decode;
  // A warning for a damaged input and a note for an overstated header
  // (each "INPUT: ..."), empty when there is none.
  std::string input_warning;
  std::string input_note;
};

absl::Status Segment(const SegmentRequest& request,
                     const SegmentEnvironment& environment,
                     SegmentSummary* summary);

// The one summary line of a successful run.
std::string SummaryLine(const SegmentSummary& summary);
// The warning and note lines of the input ("velmora: warning: ..."), each
// ending in a newline; empty when the input was whole.
std::string InputLines(const SegmentSummary& summary);
// The same as one JSON object; with a failure, {"ok": false, "error": ...}
// and what was done before it.
std::string SummaryJson(const SegmentSummary& summary,
                        const absl::Status& status);

}  // namespace velmora::cli

#endif  // VELMORA_TOOLS_VELMORA_SEGMENT_COMMAND_H_
