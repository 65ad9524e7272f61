// Test-only stages that show which channel of a switch did the work.
//
// "ChannelProbe0Calculator" .. "ChannelProbe2Calculator" (probe n):
//   input streams  IN:i (int)  -> output streams OUT:i (int): the value plus
//                                 100 * (n + 1), at the same timestamp
//   input side packet  SEED (int, optional): recorded when the probe opens
//   output side packet NAME (std::string, optional): "probe <n>"
// ProbeCounters records, per probe, how often it opened and processed and
// which seed it saw; reset it at the start of each test.
#ifndef VELMORA_TESTS_CALCULATORS_CHANNEL_PROBE_CALCULATORS_H_
#define VELMORA_TESTS_CALCULATORS_CHANNEL_PROBE_CALCULATORS_H_

#include <array>

namespace kit::testing {

inline constexpr int kProbeCount = 3;

struct ProbeCounts {
  int opens = 0;
  int processed_packets = 0;
  int seed = -1;  // -1: no seed seen
};

class ProbeCounters {
 public:
  static void Reset();
  static ProbeCounts Get(int probe);
};

}  // namespace kit::testing

#endif  // VELMORA_TESTS_CALCULATORS_CHANNEL_PROBE_CALCULATORS_H_
