// Keeps a fuzz run's own cost down. QuietLogs() silences the library's and
// protobuf's log lines (they cost more than most inputs and bury the one
// report that matters), unless VELMORA_FUZZ_VERBOSE is set; fatal log lines
// still print and abort.
#ifndef VELMORA_FUZZ_SUPPORT_QUIET_LOGS_H_
#define VELMORA_FUZZ_SUPPORT_QUIET_LOGS_H_

// Marks harness code that touches every pixel (filling frames, checking
// masks): its loops are no part of the code under test and would cost more
// in coverage callbacks than the pipeline itself.
#define VELMORA_FUZZ_HARNESS_LOOP __attribute__((no_sanitize("coverage")))

namespace velmora::fuzz {

void QuietLogs();
// VELMORA_FUZZ_VERBOSE is set: the targets say how each input ended.
bool Verbose();

}  // namespace velmora::fuzz

#endif  // VELMORA_FUZZ_SUPPORT_QUIET_LOGS_H_
