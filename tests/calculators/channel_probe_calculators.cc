/*
 * Stages that add a probe-specific offset to the ints they forward and count their calls in one
 * table for the whole process. Open and Process write the entry picked by the template argument,
 * and tests read it back through ProbeCounters. Graph workers and the test thread can meet at the
 * table, so a single mutex guards it. The counts outlive a graph, so a test that skips Reset sees
 * those of earlier runs.
 */
#include "tests/calculators/channel_probe_calculators.h"

#include <mutex>
#include <string>

#include "absl/strings/str_cat.h"
#include "kit/framework/calculator_registry.h"

namespace kit::testing {
namespace {

std::mutex counters_mutex;
std::array<ProbeCounts, kProbeCount> counters;

template <int N>
class ChannelProbeCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    for (int i = 0; i < cc->Inputs().NumEntries("IN"); ++i) {
      cc->Inputs().Get("IN", i).Set<int>();
      cc->Outputs().Get("OUT", i).Set<int>();
    }
    if (cc->InputSidePackets().HasTag("SEED")) {
      cc->InputSidePackets().Tag("SEED").Set<int>().Optional();
    }
    if (cc->OutputSidePackets().HasTag("NAME")) {
      cc->OutputSidePackets().Tag("NAME").Set<std::string>();
    }
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext* cc) override {
    std::lock_guard<std::mutex> lock(counters_mutex);
    ++counters[N].opens;
    // HasTag tells whether the node names SEED at all, IsEmpty whether the run supplied it.
    // Without a packet the entry keeps the seed it had.
    if (cc->InputSidePackets().HasTag("SEED") &&
        !cc->InputSidePackets().Tag("SEED").IsEmpty()) {
      counters[N].seed = cc->InputSidePackets().Tag("SEED").Get<int>();
    }
    if (cc->OutputSidePackets().HasTag("NAME")) {
      cc->OutputSidePackets().Tag("NAME").Set(
          MakePacket<std::string>(absl::StrCat("probe ", N)));
    }
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    if (cc->Inputs().NumEntries() == 0) return StatusStop();
    for (int i = 0; i < cc->Inputs().NumEntries("IN"); ++i) {
      const InputStreamShard& input = cc->Inputs().Get("IN", i);
      if (input.IsEmpty()) continue;
      {
        std::lock_guard<std::mutex> lock(counters_mutex);
        ++counters[N].processed_packets;
      }
      // Probe 1 turns 5 into 5 + 100 * 2 = 205.
      cc->Outputs().Get("OUT", i).AddPacket(
          MakePacket<int>(input.Get<int>() + 100 * (N + 1))
              .At(cc->InputTimestamp()));
    }
    return absl::OkStatus();
  }
};

using ChannelProbe0Calculator = ChannelProbeCalculator<0>;
using ChannelProbe1Calculator = ChannelProbeCalculator<1>;
using ChannelProbe2Calculator = ChannelProbeCalculator<2>;
REGISTER_CALCULATOR(ChannelProbe0Calculator);
REGISTER_CALCULATOR(ChannelProbe1Calculator);
REGISTER_CALCULATOR(ChannelProbe2Calculator);

}  // namespace

void ProbeCounters::Reset() {
  std::lock_guard<std::mutex> lock(counters_mutex);
  counters.fill(ProbeCounts{});
}

ProbeCounts ProbeCounters::Get(int probe) {
  std::lock_guard<std::mutex> lock(counters_mutex);
  // Returns a copy made under the lock; probe must be 0 to 2, as operator[] does not check it.
  return counters[probe];
}

}  // namespace kit::testing
