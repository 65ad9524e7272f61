// Silences the library's and protobuf's log lines for a fuzz run (they cost
// more than most inputs and bury the one report that matters), unless
// VELMORA_FUZZ_VERBOSE is set. Fatal log lines still print and abort.
#ifndef VELMORA_FUZZ_SUPPORT_QUIET_LOGS_H_
#define VELMORA_FUZZ_SUPPORT_QUIET_LOGS_H_

namespace velmora::fuzz {

void QuietLogs();
// VELMORA_FUZZ_VERBOSE is set: the targets say how each input ended.
bool Verbose();

}  // namespace velmora::fuzz

#endif  // VELMORA_FUZZ_SUPPORT_QUIET_LOGS_H_
