// velmora: the command-line program. `velmora segment INPUT... -o OUTPUT`
// segments the person in every frame of a video or of pictures through the
// library's pipeline, `velmora live INPUT OUTPUT` as the frames come;
// `velmora --help` tells the rest.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "frontend/video/av_support.h"
#include "frontend/view_graphs.h"
#include "glog/logging.h"
#include "kit/calculators/tensor/inference_calculator_base.h"
#include "opencv2/core/utils/logger.hpp"
#include "platform/cpu_cores.h"
#include "segmenter/velmora_log.h"
#include "tools/velmora/command_line.h"
#include "tools/velmora/segment_command.h"
#include "tools/velmora/usage_error.h"

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "unknown"
#endif

namespace {

std::atomic<bool> interrupted{false};

void OnSignal(int /*signal*/) { interrupted.store(true); }

// Decoding and encoding take about as much CPU per frame as one interpreter
// of the fast model: unless the user set the inference stages' plan, they
// plan for the free cores less one, so that on 2 cores one interpreter runs
// without a pause while the other core decodes, encodes and runs the mask
// stages (two interpreters there would take the codec's core and stall the
// frames it feeds). Set before any thread starts.
void PlanInferenceBesideTheCodec() {
  if (std::getenv(kit::kInferenceCoresVariable) != nullptr) return;
  const int cores = std::max(1, velmora::FreeCores() - 1);
  setenv(kit::kInferenceCoresVariable, std::to_string(cores).c_str(), 1);
}

void CatchInterrupts() {
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // A second signal ends the program at once.
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  // A closed pipe and a file-size limit become write errors, which end the
  // run with its message and clean up, instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

// The foreign libraries' lines, kept while the command ran, after its own.
void ShowForeignLogs(bool verbose) {
  const std::vector<std::string> lines = velmora::video::TakeForeignLogs();
  if (!verbose) return;
  for (const std::string& foreign : lines) {
    std::fprintf(stderr, "  %s\n", foreign.c_str());
  }
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "velmora: %s\nTry 'velmora --help' for more.\n",
               message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using velmora::cli::CommandLine;
  const CommandLine line = velmora::cli::ParseCommandLine(
      std::vector<std::string>(argv + 1, argv + argc));
  switch (line.action) {
    case CommandLine::Action::kHelp:
      std::fputs(velmora::cli::HelpText().c_str(), stdout);
      return 0;
    case CommandLine::Action::kVersion:
      std::printf("velmora %s\n", VELMORA_VERSION);
      return 0;
    case CommandLine::Action::kUsageError:
      return UsageError(line.error);
    case CommandLine::Action::kSegment:
      break;
  }

  // The library is quiet unless --verbose asks for its lines: then they go
  // through glog, to stderr (the command reports its errors itself).
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = google::GLOG_INFO;
  google::InitGoogleLogging("velmora");
  if (line.segment.verbose) VelmoraSetLoggingEnabled(true);
  cv::utils::logging::setLogLevel(line.segment.verbose
                                      ? cv::utils::logging::LOG_LEVEL_INFO
                                      : cv::utils::logging::LOG_LEVEL_SILENT);
  velmora::video::CaptureForeignLogs(line.segment.verbose);
  CatchInterrupts();
  PlanInferenceBesideTheCodec();

  velmora::cli::SegmentEnvironment environment;
  environment.resource_folder = velmora::frontend::DefaultResourceFolder();
  environment.progress_bar = ::isatty(STDERR_FILENO) == 1;
  environment.interrupted = &interrupted;
  velmora::cli::SegmentSummary summary;
  const absl::Status status =
      velmora::cli::Segment(line.segment, environment, &summary);
  // With the video on standard output, the summary goes to stderr.
  FILE* report = line.segment.output == "-" ? stderr : stdout;
  const bool verbose = line.segment.verbose;
  if (line.segment.json && !velmora::cli::IsUsageError(status)) {
    std::fprintf(report, "%s\n",
                 velmora::cli::SummaryJson(summary, status).c_str());
  }
  if (status.ok()) {
    if (!line.segment.json && !line.segment.quiet) {
      std::fputs(velmora::cli::InputLines(summary).c_str(), stderr);
      std::fprintf(summary.kept_existing ? stderr : report, "%s\n",
                   velmora::cli::SummaryLine(summary).c_str());
    }
    ShowForeignLogs(verbose);
    return 0;
  }
  if (velmora::cli::IsUsageError(status)) {
    return UsageError(std::string(status.message()));
  }
  // After an interrupt, whatever it broke is the interrupt's doing.
  std::fprintf(stderr, "velmora: %s\n",
               interrupted.load() ? "interrupted"
                                  : std::string(status.message()).c_str());
  ShowForeignLogs(verbose);
  std::fflush(stderr);
  std::fflush(stdout);
  const int code = interrupted.load() ? 130 : 1;
  // A pipeline left running would be waited for by an orderly exit.
  if (summary.pipeline_abandoned) std::_Exit(code);
  return code;
}
