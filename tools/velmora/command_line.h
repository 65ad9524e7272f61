// The velmora command's arguments: what a `velmora ...` invocation asks for,
// checked for usage errors (unknown options, missing or malformed values,
// contradicting choices). Whether the named files exist is not checked
// here; that is the command's run-time work.
#ifndef VELMORA_TOOLS_VELMORA_COMMAND_LINE_H_
#define VELMORA_TOOLS_VELMORA_COMMAND_LINE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frontend/controls.h"
#include "frontend/views.h"

namespace velmora::cli {

using frontend::Model;
using frontend::ModelForFrame;
using frontend::ModelName;
using frontend::ParseView;
using frontend::Quality;
using frontend::View;
using frontend::ViewName;

struct SegmentRequest {
  std::vector<std::string> inputs;
  std::string output;
  View view = View::kOutput;
  std::string background;      // --view replace only
  std::optional<Model> model;  // unset: chosen by the input's aspect ratio
  std::string bundle;          // empty: the library's own bundle
  Quality quality = Quality::kFast;
  frontend::Controls controls;  // the mask effects and the blur strength
  bool blur_strength_given = false;
  std::string contact_sheet;    // empty: none
  std::int64_t max_frames = 0;  // 0: every frame
  double timeout_seconds = 30;
  bool quiet = false;    // no progress bar, no summary line
  bool verbose = false;  // the kit's informational log lines
  // What becomes of an existing OUTPUT: refused, replaced (-y) or kept, the
  // run skipped (-n).
  enum class Existing { kRefuse, kOverwrite, kKeep };
  Existing existing = Existing::kRefuse;
  std::string codec;         // the video encoder; empty: by container
  std::optional<int> crf;    // constant quality, 0..63
  std::int64_t bitrate = 0;  // bits per second; 0: quality mode
  std::string preset;        // the encoder's speed preset; empty: default
  double fps = 0;            // the output's frame rate; 0: the input's
  bool no_audio = false;     // leave the input's audio out
  std::string format;        // the output's container; empty: by name
  std::string input_format;  // the input's demuxer; empty: probed
  bool json = false;         // a JSON summary on stdout
  bool live = false;         // `velmora live` or --live
  // A damaged input fails the run (exit 1, nothing written) instead of a
  // warning.
  bool strict = false;
  // The threads of the job's three parts; 0: each part's own default.
  int decode_threads = 0;  // the video decoder's
  int encode_threads = 0;  // the video encoder's
  int graph_threads = 0;   // the graph's workers (inference, mask stages)
};

struct CommandLine {
  // kSegment for both `velmora segment` and `velmora live` (the request's
  // `live` tells them apart).
  enum class Action { kSegment, kHelp, kVersion, kUsageError };
  Action action = Action::kUsageError;
  SegmentRequest segment;
  std::string error;  // for kUsageError: what is wrong, one line
};

// `arguments` are the words after the program name.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// The text of `velmora --help`.
std::string HelpText();

}  // namespace velmora::cli

#endif  // VELMORA_TOOLS_VELMORA_COMMAND_LINE_H_
