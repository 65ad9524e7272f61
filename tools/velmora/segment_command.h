// `velmora segment`: opens the input, chooses the model, composes the view's
// graph resource, checks the model files, runs every frame through a Velmora
// segmenter into the output, and draws the contact sheet when asked. On any
// error nothing is left under the output's name (nor the sheet's).
#ifndef VELMORA_TOOLS_VELMORA_SEGMENT_COMMAND_H_
#define VELMORA_TOOLS_VELMORA_SEGMENT_COMMAND_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "tools/velmora/command_line.h"

namespace velmora::cli {

struct SegmentEnvironment {
  // The command's own graph resources; see view_graphs.h.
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
};

absl::Status Segment(const SegmentRequest& request,
                     const SegmentEnvironment& environment,
                     SegmentSummary* summary);

// The one summary line of a successful run.
std::string SummaryLine(const SegmentSummary& summary);

// The model file of `model`, found as VelmoraGpu will find it (through the
// kit's file lookup, so after any bundle override is in place) and read as a
// model: a missing or damaged file is reported before the run, by name.
absl::Status CheckModel(Model model, const std::string& bundle_folder);

// The replace view's picture: a file that decodes as a picture.
absl::Status CheckBackground(const std::string& path);

}  // namespace velmora::cli

#endif  // VELMORA_TOOLS_VELMORA_SEGMENT_COMMAND_H_
