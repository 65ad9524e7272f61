// Test-only stages and helpers for the graph runtime's tests. Each test
// executable compiles test_calculators.cc, which registers the stages below
// under their class names.
//
//   PassThroughCalculator     n inputs -> n outputs, packets unchanged
//   SinkCalculator            consumes any inputs, emits nothing
//   CounterSourceCalculator   source: ints 0..COUNT-1 (side packet COUNT,
//                             optional, default 10) at timestamps 0..
//   IntSourceCalculator       no streams; output side packet: int VALUE
//                             (input side packet VALUE, optional; else 42)
//   SidePacketReaderCalculator per input packet emits the int side packet
//                             VALUE (or -1 when it is absent)
//   DropOddCalculator         int in, only even ints out
//   PairCalculator            inputs A and B; emits 1*(A present) +
//                             2*(B present) per invocation
//   FailOpenCalculator        Open fails with "open failed on purpose"
//   FailProcessCalculator     Process fails on the int 3
//   GateCalculator            pass-through that waits on the test gate
//                             (graph service kTestGate) before each packet
//   ReverseDelayCalculator    pass-through of ints; sleeps (8 - v % 8) ms and
//                             records the most Process calls seen at once
//                             in max_running
//   SerialReverseDelayCalculator  the same, declared one call at a time
//   MeetCalculator            pass-through of ints; a negative int sleeps
//                             5 ms, any other waits (up to 5 s) for another
//                             call to run beside it; records max_running
//   BackwardsCalculator       emits each int at its timestamp - 5 (which
//                             breaks its default timestamp offset of 0)
//   ThreadNameCalculator      emits the worker thread's name per packet
//   EventLogCalculator        pass-through that logs Open/Process/Close
//   ImmediatePairCalculator   like PairCalculator, declares the immediate
//                             input policy itself
//   BoundsCalculator          process_timestamp_bounds; emits the input
//                             timestamp as int for every invocation
#ifndef TESTS_FRAMEWORK_TEST_CALCULATORS_H_
#define TESTS_FRAMEWORK_TEST_CALCULATORS_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kit/framework/calculator.pb.h"
#include "kit/framework/calculator_graph.h"
#include "kit/framework/graph_service.h"
#include "kit/framework/packet.h"

namespace kit::testing {

// A gate the GateCalculator waits on: Open(n) lets n more packets through.
class TestGate {
 public:
  void Open(int packets);
  void OpenForever();
  // Waits until a packet may pass or `stop` says the run is stopping.
  bool Pass(const std::function<bool()>& stop);
  int Waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int allowance_ = 0;
  bool forever_ = false;
  int waiting_ = 0;
};

extern const GraphService<TestGate> kTestGate;

// The most ReverseDelayCalculator (or MeetCalculator) Process calls that
// overlapped.
extern std::atomic<int> max_running;
// MeetCalculator::Process calls that have returned.
extern std::atomic<int> meet_calls;

// Events "node:Open", "node:Process", "node:Close" of EventLogCalculator.
class EventLog {
 public:
  static void Record(const std::string& event);
  static std::vector<std::string> Take();
  static int Count(const std::string& event);
};

CalculatorGraphConfig ParseConfig(const std::string& text);

// Collects the packets of one stream (thread-safe).
class Collector {
 public:
  absl::Status Attach(CalculatorGraph& graph, const std::string& stream);
  std::vector<Packet> Packets() const;
  std::vector<int> Ints() const;
  std::vector<int64_t> Timestamps() const;
  // Waits until `count` packets arrived (or `timeout_ms` passed).
  bool WaitFor(size_t count, int timeout_ms = 10000) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Packet> packets_;
};

}  // namespace kit::testing

#endif  // TESTS_FRAMEWORK_TEST_CALCULATORS_H_
