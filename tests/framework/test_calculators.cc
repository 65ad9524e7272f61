/*
 * Registers small stages that graph tests wire together by class name, and implements the helpers
 * with which a test steers and watches a run. A stage declares its ports in GetContract and then
 * acts in Open or Process, some of them failing, stalling or emitting out of step on purpose.
 * Control enters through the gate service, which holds GateCalculator inside Process until the
 * test opens it. Results come back through Collector, the event log and two atomic counters. The
 * log and the counters are process-wide, so a test sees what earlier runs left there unless it
 * clears them first.
 */
#include "tests/framework/test_calculators.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "kit/framework/calculator_base.h"
#include "kit/framework/calculator_registry.h"

namespace kit::testing {

// Adds to the allowance instead of replacing it: Open(2) then Open(3) admits five packets,
// including ones that arrive later. All waiters are woken because one call may admit several.
void TestGate::Open(int packets) {
  std::lock_guard<std::mutex> lock(mu_);
  allowance_ += packets;
  cv_.notify_all();
}

// Nothing here sets the flag back. From now on Pass neither checks nor spends the allowance.
void TestGate::OpenForever() {
  std::lock_guard<std::mutex> lock(mu_);
  forever_ = true;
  cv_.notify_all();
}

// Returns true once the caller may go on, false if `stop` answers true while the gate is shut. An
// open gate admits without asking `stop`. Since `stop` runs with mu_ held, it must not call back
// into this gate.
bool TestGate::Pass(const std::function<bool()>& stop) {
  std::unique_lock<std::mutex> lock(mu_);
  ++waiting_;
  while (!forever_ && allowance_ == 0) {
    if (stop()) {
      --waiting_;
      return false;
    }
    // The wait is bounded because nothing signals cv_ when the run begins to stop; `stop` has to
    // be polled, here about every 2 ms. Early or spurious wakeups are harmless, as the loop tests
    // the gate again.
    cv_.wait_for(lock, std::chrono::milliseconds(2));
  }
  // Spent under the same lock that saw it above zero. If one unit wakes two waiters, the first to
  // relock takes it to 0 and the second finds 0 and waits again.
  if (!forever_) --allowance_;
  --waiting_;
  return true;
}

// Pass gives up mu_ only inside its timed wait, so this counts callers that really blocked. One
// just released still counts until it has the lock again.
int TestGate::Waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_;
}

const GraphService<TestGate> kTestGate("kTestGate", [] {
  return absl::StatusOr<std::shared_ptr<TestGate>>(
      std::make_shared<TestGate>());
});

namespace {

// Allocated on first use and never deleted, so a late Record during program exit still finds a
// live mutex. The same holds for the vector below.
std::mutex& EventMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
// Returns the shared vector itself; callers must hold EventMutex() for as long as they use it.
std::vector<std::string>& Events() {
  static auto* events = new std::vector<std::string>();
  return *events;
}

}  // namespace

void EventLog::Record(const std::string& event) {
  std::lock_guard<std::mutex> lock(EventMutex());
  Events().push_back(event);
}

// Reading and emptying happen in one locked swap, so an event recorded meanwhile lands in this
// result or in the next one, never in both or neither.
std::vector<std::string> EventLog::Take() {
  std::lock_guard<std::mutex> lock(EventMutex());
  std::vector<std::string> events;
  events.swap(Events());
  return events;
}

// Matches the whole string, and sees only events recorded since the last Take.
int EventLog::Count(const std::string& event) {
  std::lock_guard<std::mutex> lock(EventMutex());
  int count = 0;
  for (const std::string& e : Events()) count += e == event;
  return count;
}

// Malformed text marks the test as failed but does not stop it: the caller still gets a config,
// whatever the parser left in it. ASSERT_TRUE could not be used here, as it returns void from the
// enclosing function.
CalculatorGraphConfig ParseConfig(const std::string& text) {
  CalculatorGraphConfig config;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config))
      << text;
  return config;
}

// The callback keeps a bare pointer to this Collector, so the object must stay alive and in place
// while the graph can still deliver packets.
absl::Status Collector::Attach(CalculatorGraph& graph,
                               const std::string& stream) {
  return graph.ObserveOutputStream(stream, [this](const Packet& packet) {
    std::lock_guard<std::mutex> lock(mu_);
    packets_.push_back(packet);
    cv_.notify_all();
    return absl::OkStatus();
  });
}

// Hands out a copy, because a later delivery may reallocate packets_.
std::vector<Packet> Collector::Packets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return packets_;
}

// Fits only streams whose packets hold ints. Each accessor locks separately, so during a run
// Ints() and a following Timestamps() may differ in length.
std::vector<int> Collector::Ints() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<int> ints;
  for (const Packet& packet : packets_) ints.push_back(packet.Get<int>());
  return ints;
}

std::vector<int64_t> Collector::Timestamps() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<int64_t> timestamps;
  for (const Packet& packet : packets_) {
    timestamps.push_back(packet.Timestamp().Value());
  }
  return timestamps;
}

// Returns at once if enough packets are already there, and false on timeout. More than `count` may
// have arrived by the time it returns.
bool Collector::WaitFor(size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return packets_.size() >= count; });
}

// ---------------------------------------------------------------------------

class PassThroughCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    // Checked before the loop, which uses one index for both sides: with two inputs and one
    // output, index 1 would have no output.
    if (cc->Inputs().NumEntries() != cc->Outputs().NumEntries()) {
      return absl::InvalidArgumentError(
          "PassThroughCalculator needs as many outputs as inputs.");
    }
    for (int i = 0; i < cc->Inputs().NumEntries(); ++i) {
      cc->Inputs().Get(i).SetAny();
      cc->Outputs().Get(i).SetSameAs(&cc->Inputs().Get(i));
    }
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    for (int i = 0; i < cc->Inputs().NumEntries(); ++i) {
      // An input set may be partly filled. If only input 0 has a packet at this timestamp, only
      // output 0 gets one.
      if (!cc->Inputs().Get(i).IsEmpty()) {
        cc->Outputs().Get(i).AddPacket(cc->Inputs().Get(i).Value());
      }
    }
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(PassThroughCalculator);

class SinkCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    for (PacketType& input : cc->Inputs()) input.SetAny();
    for (PacketType& side : cc->InputSidePackets()) side.SetAny();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext*) override { return absl::OkStatus(); }
};
REGISTER_CALCULATOR(SinkCalculator);

class CounterSourceCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Outputs().Index(0).Set<int>();
    if (cc->InputSidePackets().HasTag("COUNT")) {
      cc->InputSidePackets().Tag("COUNT").Set<int>().Optional();
    }
    return absl::OkStatus();
  }
  absl::Status Open(CalculatorContext* cc) override {
    // The tag is looked up only if the node declares it, and read only if a packet was supplied;
    // otherwise the default count stays.
    if (cc->InputSidePackets().HasTag("COUNT") &&
        !cc->InputSidePackets().Tag("COUNT").IsEmpty()) {
      count_ = cc->InputSidePackets().Tag("COUNT").Get<int>();
    }
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    // With a count of 3, calls one to three emit 0, 1 and 2 and the fourth stops the source. A
    // count of zero or less stops it on the first call.
    if (next_ >= count_) return StatusStop();
    cc->Outputs().Index(0).Add(new int(next_), Timestamp(next_));
    ++next_;
    return absl::OkStatus();
  }

 private:
  int count_ = 10;
  int next_ = 0;
};
REGISTER_CALCULATOR(CounterSourceCalculator);

class IntSourceCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->OutputSidePackets().Index(0).Set<int>();
    if (cc->InputSidePackets().HasTag("VALUE")) {
      cc->InputSidePackets().Tag("VALUE").Set<int>().Optional();
    }
    return absl::OkStatus();
  }
  absl::Status Open(CalculatorContext* cc) override {
    int value = 42;
    if (cc->InputSidePackets().HasTag("VALUE") &&
        !cc->InputSidePackets().Tag("VALUE").IsEmpty()) {
      value = cc->InputSidePackets().Tag("VALUE").Get<int>();
    }
    // Set in Open, so these nodes can be chained: the first, lacking VALUE, supplies 42 and each
    // later one passes on what it received.
    cc->OutputSidePackets().Index(0).Set(MakePacket<int>(value));
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext*) override { return absl::OkStatus(); }
};
REGISTER_CALCULATOR(IntSourceCalculator);

class SidePacketReaderCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    cc->Outputs().Index(0).Set<int>();
    if (cc->InputSidePackets().HasTag("VALUE")) {
      cc->InputSidePackets().Tag("VALUE").Set<int>().Optional();
    }
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    // A supplied value of -1 looks the same downstream as an absent side packet.
    int value = -1;
    if (cc->InputSidePackets().HasTag("VALUE") &&
        !cc->InputSidePackets().Tag("VALUE").IsEmpty()) {
      value = cc->InputSidePackets().Tag("VALUE").Get<int>();
    }
    cc->Outputs().Index(0).Add(new int(value), cc->InputTimestamp());
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(SidePacketReaderCalculator);

class DropOddCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).Set<int>();
    cc->Outputs().Index(0).Set<int>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    // Comparing with 0 also drops negative odd numbers, since -3 % 2 is -1 in C++. A dropped value
    // leaves a gap in the output timestamps.
    if (cc->Inputs().Index(0).Get<int>() % 2 == 0) {
      cc->Outputs().Index(0).AddPacket(cc->Inputs().Index(0).Value());
    }
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(DropOddCalculator);

absl::Status PairContract(CalculatorContract* cc) {
  cc->Inputs().Tag("A").SetAny();
  cc->Inputs().Tag("B").SetAny();
  cc->Outputs().Index(0).Set<int>();
  return absl::OkStatus();
}

absl::Status EmitPair(CalculatorContext* cc) {
  // Each input owns one bit: A alone gives 1, B alone 2, both 3.
  int mask = (cc->Inputs().Tag("A").IsEmpty() ? 0 : 1) +
             (cc->Inputs().Tag("B").IsEmpty() ? 0 : 2);
  cc->Outputs().Index(0).Add(new int(mask), cc->InputTimestamp());
  return absl::OkStatus();
}

class PairCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    return PairContract(cc);
  }
  absl::Status Process(CalculatorContext* cc) override { return EmitPair(cc); }
};
REGISTER_CALCULATOR(PairCalculator);

class ImmediatePairCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->SetInputStreamHandler("ImmediateInputStreamHandler");
    // Inputs are taken out of step, so outputs follow arrival, not a
    // common timestamp order.
    cc->ClearTimestampOffset();
    return PairContract(cc);
  }
  absl::Status Process(CalculatorContext* cc) override {
    int mask = (cc->Inputs().Tag("A").IsEmpty() ? 0 : 1) +
               (cc->Inputs().Tag("B").IsEmpty() ? 0 : 2);
    // Timestamps come from the stage's own counter, 0, 1, 2 and so on in call order, so they keep
    // rising even when the inputs arrive out of step.
    cc->Outputs().Index(0).Add(new int(mask), Timestamp(next_++));
    return absl::OkStatus();
  }

 private:
  // A plain integer, so this stage relies on its Process calls not overlapping.
  int64_t next_ = 0;
};
REGISTER_CALCULATOR(ImmediatePairCalculator);

class FailOpenCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    for (PacketType& input : cc->Inputs()) input.SetAny();
    for (PacketType& output : cc->Outputs()) output.SetAny();
    return absl::OkStatus();
  }
  absl::Status Open(CalculatorContext*) override {
    return absl::NotFoundError("open failed on purpose");
  }
  absl::Status Process(CalculatorContext*) override { return absl::OkStatus(); }
};
REGISTER_CALCULATOR(FailOpenCalculator);

class FailProcessCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).Set<int>();
    cc->Outputs().Index(0).Set<int>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    // For inputs 0, 1, 2, 3 the first three are forwarded; the 3 is not, and its call returns the
    // error.
    if (cc->Inputs().Index(0).Get<int>() == 3) {
      return absl::DataLossError("process failed on 3");
    }
    cc->Outputs().Index(0).AddPacket(cc->Inputs().Index(0).Value());
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(FailProcessCalculator);

class GateCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    cc->Outputs().Index(0).SetSameAs(&cc->Inputs().Index(0));
    cc->UseService(kTestGate);
    return absl::OkStatus();
  }
  absl::Status Open(CalculatorContext* cc) override {
    gate_ = cc->Service(kTestGate);
    // Fails the open here, since Process uses the pointer without a check.
    if (gate_ == nullptr) return absl::InternalError("no gate");
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    // A false result means the run is stopping: the packet is dropped and OK returned, so this
    // stage adds no error of its own.
    if (!gate_->Pass([cc] { return cc->IsRunStopping(); })) {
      return absl::OkStatus();
    }
    cc->Outputs().Index(0).AddPacket(cc->Inputs().Index(0).Value());
    return absl::OkStatus();
  }

 private:
  std::shared_ptr<TestGate> gate_;
};
REGISTER_CALCULATOR(GateCalculator);

// Nothing here resets these two. The peak is taken from each calculator object's own count, so two
// nodes running one call each leave it at 1.
std::atomic<int> max_running{0};
std::atomic<int> meet_calls{0};

namespace {
// Raises max_running to `running` calls at once if it is lower.
void RecordRunning(int running) {
  int seen = max_running.load();
  // A failed exchange reloads `seen`, so the loop ends once another thread has stored an equal or
  // higher peak. With `running` 3 and a rival storing 4, the 4 stays.
  while (running > seen && !max_running.compare_exchange_weak(seen, running)) {
  }
}
}  // namespace

class ReverseDelayCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).Set<int>();
    cc->Outputs().Index(0).Set<int>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    const int running = ++running_;
    RecordRunning(running);
    int value = cc->Inputs().Index(0).Get<int>();
    // Value 0 sleeps 8 ms and value 7 sleeps 1 ms, so among calls that overlap, later values tend
    // to finish first. Value 8 starts again at 8 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(8 - value % 8));
    cc->Outputs().Index(0).AddPacket(cc->Inputs().Index(0).Value());
    --running_;
    return absl::OkStatus();
  }

 private:
  std::atomic<int> running_{0};
};
REGISTER_CALCULATOR(ReverseDelayCalculator);

class SerialReverseDelayCalculator : public ReverseDelayCalculator {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    // Process is inherited, so this declaration is the only difference from the parallel stage.
    cc->SetProcessOneAtATime();
    return ReverseDelayCalculator::GetContract(cc);
  }
};
REGISTER_CALCULATOR(SerialReverseDelayCalculator);

class MeetCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).Set<int>();
    cc->Outputs().Index(0).Set<int>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    const int value = cc->Inputs().Index(0).Get<int>();
    const int running = ++running_;
    RecordRunning(running);
    // Stays set for the life of the object: after one overlap, later calls no longer wait. The
    // first call sees 1 and waits, the second sees 2 and releases both.
    if (running >= 2) met_ = true;
    // Negative values do not wait, yet they count in running_ and so can release a call that does.
    if (value < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(5);
      // The deadline keeps a graph that never overlaps calls from hanging. The packet is forwarded
      // either way, so max_running, not the output, tells whether calls met.
      while (!met_.load() && !cc->IsRunStopping() &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    cc->Outputs().Index(0).AddPacket(cc->Inputs().Index(0).Value());
    --running_;
    ++meet_calls;
    return absl::OkStatus();
  }

 private:
  std::atomic<int> running_{0};
  std::atomic<bool> met_{false};  // two calls have run at once
};
REGISTER_CALCULATOR(MeetCalculator);

class BackwardsCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).Set<int>();
    cc->Outputs().Index(0).Set<int>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    // An input at 20 leaves at 15, while the contract keeps the default offset.
    cc->Outputs().Index(0).AddPacket(
        cc->Inputs().Index(0).Value().At(cc->InputTimestamp() - 5));
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(BackwardsCalculator);

class ThreadNameCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    cc->Outputs().Index(0).Set<std::string>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    cc->Outputs().Index(0).Add(new std::string(name), cc->InputTimestamp());
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(ThreadNameCalculator);

class EventLogCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    for (int i = 0; i < cc->Inputs().NumEntries(); ++i) {
      cc->Inputs().Get(i).SetAny();
    }
    for (int i = 0; i < cc->Outputs().NumEntries(); ++i) {
      cc->Outputs().Get(i).SetAny();
    }
    return absl::OkStatus();
  }
  absl::Status Open(CalculatorContext* cc) override {
    EventLog::Record(cc->NodeName() + ":Open");
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    // Logged before forwarding, so for a given packet this entry precedes that of an event-logging
    // node downstream.
    EventLog::Record(cc->NodeName() + ":Process");
    // The contract lets the port counts differ, so the loop stops at the smaller: with three
    // inputs and one output, only input 0 is forwarded.
    for (int i = 0;
         i < cc->Inputs().NumEntries() && i < cc->Outputs().NumEntries(); ++i) {
      if (!cc->Inputs().Get(i).IsEmpty()) {
        cc->Outputs().Get(i).AddPacket(cc->Inputs().Get(i).Value());
      }
    }
    return absl::OkStatus();
  }
  absl::Status Close(CalculatorContext* cc) override {
    EventLog::Record(cc->NodeName() + ":Close");
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(EventLogCalculator);

class BoundsCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    for (PacketType& input : cc->Inputs()) input.SetAny();
    cc->Outputs().Index(0).Set<int>();
    cc->SetProcessTimestampBounds(true);
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    // Uses the call's timestamp and not a packet, as a call made for a timestamp bound may have
    // every input empty. The cast needs timestamps that fit an int.
    cc->Outputs().Index(0).Add(
        new int(static_cast<int>(cc->InputTimestamp().Value())),
        cc->InputTimestamp());
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(BoundsCalculator);

}  // namespace kit::testing
