/*
 * Supplies the pipeline stages, the shared gate and probe, and the bundle and delegate helpers
 * with which tests drive and observe a running graph. The registered stages take no settings of
 * their own; they reach the test through process-wide objects, so the gate and probe keep their
 * state from one test to the next until they are reset. A frame reaching the gate stage is
 * recorded first, then held, then forwarded, which lets a test wait for its arrival before
 * releasing it. Blocking waits used by the tests are bounded by kPatience and report a timeout as
 * false.
 */
#include "tests/segmenter/segmenter_test_support.h"

#include <thread>

#include "absl/status/status.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "kit/framework/calculator_base.h"
#include "kit/framework/calculator_registry.h"
#include "kit/gpu/gpu_buffer.h"

namespace segmenter_testing {
namespace {

// Atomic because stages may be built and destroyed on other threads than the one polling the
// count.
std::atomic<int> gLiveStages{0};

// Counts the live instances of every test stage.
class CountedStage : public kit::CalculatorBase {
 public:
  CountedStage() { ++gLiveStages; }
  ~CountedStage() override { --gLiveStages; }
};

absl::Status PassThroughContract(kit::CalculatorContract* cc) {
  cc->Inputs().Index(0).SetAny();
  // Ties the output type to whatever the input carries, so the same stage fits streams of any
  // payload.
  cc->Outputs().Index(0).SetSameAs(&cc->Inputs().Index(0));
  return absl::OkStatus();
}

void Forward(kit::CalculatorContext* cc) {
  // Hands on the packet itself, so payload and timestamp both stay as they were.
  cc->Outputs().Index(0).AddPacket(cc->Inputs().Index(0).Value());
}

class SegmenterTestPassThroughCalculator : public CountedStage {
 public:
  static absl::Status GetContract(kit::CalculatorContract* cc) {
    return PassThroughContract(cc);
  }
  absl::Status Process(kit::CalculatorContext* cc) override {
    Forward(cc);
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(SegmenterTestPassThroughCalculator);

class SegmenterTestGateCalculator : public CountedStage {
 public:
  static absl::Status GetContract(kit::CalculatorContract* cc) {
    return PassThroughContract(cc);
  }
  absl::Status Process(kit::CalculatorContext* cc) override {
    const kit::Packet& packet = cc->Inputs().Index(0).Value();
    Arrival arrival;
    arrival.timestamp = packet.Timestamp();
    // A packet that holds no GpuBuffer is still recorded, with its buffer left null.
    if (auto buffer = packet.Share<kit::GpuBuffer>(); buffer.ok()) {
      arrival.buffer = (*buffer)->GetCVPixelBufferRef();
    }
    // Arrive must come before Pass: a test waits for the arrival while the frame is still held,
    // and only then grants the permit.
    TheGate().Arrive(arrival);
    TheGate().Pass([cc] { return cc->IsRunStopping(); });
    Forward(cc);
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(SegmenterTestGateCalculator);

class SegmenterTestEnterCalculator : public CountedStage {
 public:
  static absl::Status GetContract(kit::CalculatorContract* cc) {
    return PassThroughContract(cc);
  }
  absl::Status Process(kit::CalculatorContext* cc) override {
    Probe& probe = TheProbe();
    // For example, if this is the fifth frame to enter and two have left, three are between the
    // stages, this one included.
    const int between = ++probe.entered - probe.left.load();
    int most = probe.mostBetween.load();
    // Raises the maximum without a lock. A failed exchange reloads `most`, so the loop ends once
    // this value is stored or another thread has stored one at least as large.
    while (between > most &&
           !probe.mostBetween.compare_exchange_weak(most, between)) {
    }
    Forward(cc);
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(SegmenterTestEnterCalculator);

class SegmenterTestLeaveCalculator : public CountedStage {
 public:
  static absl::Status GetContract(kit::CalculatorContract* cc) {
    return PassThroughContract(cc);
  }
  absl::Status Process(kit::CalculatorContext* cc) override {
    // Counted before forwarding, so a frame is no longer "between" by the time a later stage sees
    // it.
    ++TheProbe().left;
    Forward(cc);
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(SegmenterTestLeaveCalculator);

class SegmenterTestToIntCalculator : public CountedStage {
 public:
  static absl::Status GetContract(kit::CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    cc->Outputs().Index(0).Set<int>();
    return absl::OkStatus();
  }
  absl::Status Process(kit::CalculatorContext* cc) override {
    cc->Outputs().Index(0).AddPacket(
        kit::MakePacket<int>(7).At(cc->InputTimestamp()));
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(SegmenterTestToIntCalculator);

class SegmenterTestSidePacketSourceCalculator : public CountedStage {
 public:
  static absl::Status GetContract(kit::CalculatorContract* cc) {
    // Declared as any type, so the contract does not reveal that the packet holds an int.
    cc->OutputSidePackets().Index(0).SetAny();
    return absl::OkStatus();
  }
  absl::Status Open(kit::CalculatorContext* cc) override {
    cc->OutputSidePackets().Index(0).Set(kit::MakePacket<int>(7));
    return absl::OkStatus();
  }
  absl::Status Process(kit::CalculatorContext* /*cc*/) override {
    // The side packet was already set in Open, so the first Process call just ends the source.
    return kit::StatusStop();
  }
};
REGISTER_CALCULATOR(SegmenterTestSidePacketSourceCalculator);

// Returns an unguarded reference; callers hold TestVelmoraBundleMutex() for as long as they use
// it.
std::shared_ptr<NSBundle>& TestVelmoraBundle() {
  static std::shared_ptr<NSBundle> bundle;
  return bundle;
}

std::mutex& TestVelmoraBundleMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

kit::CalculatorGraphConfig ParseConfig(const std::string& text) {
  kit::CalculatorGraphConfig config;
  // A parse failure marks the test as failed and prints the text, but the function still returns
  // the config.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config))
      << text;
  return config;
}

std::string GatedGraphText() {
  return R"pb(
    input_stream: "input_video"
    node {
      calculator: "SegmenterTestGateCalculator"
      input_stream: "input_video"
      output_stream: "output_video"
    }
  )pb";
}

std::string PassThroughGraphText() {
  return R"pb(
    input_stream: "input_video"
    node {
      calculator: "SegmenterTestPassThroughCalculator"
      input_stream: "input_video"
      output_stream: "output_video"
    }
  )pb";
}

PixelBufferRef MakeFrame(std::uint8_t mark, int width, int height) {
  CVPixelBufferRef raw = nullptr;
  EXPECT_EQ(CVPixelBufferCreate(width, height, kCVPixelFormatType_32BGRA,
                                nullptr, &raw),
            kCVReturnSuccess);
  // The create call returned an owned reference; the holder takes it over, so there is no separate
  // release here.
  PixelBufferRef frame = PixelBufferRef::Adopting(raw);
  CVPixelBufferLockBaseAddress(raw, 0);
  // Only the first byte is written, the blue byte of the first pixel. RecordingDelegate reads the
  // same byte back as firstByte, which lets a test tell frames apart.
  static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(raw))[0] = mark;
  CVPixelBufferUnlockBaseAddress(raw, 0);
  return frame;
}

void Gate::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  arrivals_.clear();
  permits_ = 0;
  open_ = false;
}

void Gate::Permit(int frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Permits add up: Permit(2) followed by Permit(1) lets three frames through.
  permits_ += frames;
  changed_.notify_all();
}

void Gate::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  permits_ = 0;
  open_ = false;
}

void Gate::OpenForever() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
  changed_.notify_all();
}

std::vector<Arrival> Gate::Arrivals() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return arrivals_;
}

bool Gate::WaitForArrivals(std::size_t count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts all arrivals since the last Reset, including frames still held, not just those that
  // come during the wait.
  return changed_.wait_for(lock, kPatience,
                           [&] { return arrivals_.size() >= count; });
}

void Gate::Arrive(const Arrival& arrival) {
  std::lock_guard<std::mutex> lock(mutex_);
  arrivals_.push_back(arrival);
  changed_.notify_all();
}

// Holds the caller until the gate is open, a permit is left or the run stops. With Permit(2) and
// three frames, two take permits down to 0 and the third waits. `stopping` runs with mutex_ held,
// so it must not call back into the gate.
void Gate::Pass(const std::function<bool()>& stopping) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The run's stop is not signalled to this condition, so look at it often.
  while (!open_ && permits_ == 0) {
    // Leaves without using up a permit.
    if (stopping()) return;
    changed_.wait_for(lock, std::chrono::milliseconds(1));
  }
  // An open gate spends no permits, so those left over still count until Close or Reset clears
  // them.
  if (!open_) --permits_;
}

Gate& TheGate() {
  static Gate gate;
  return gate;
}

Probe& TheProbe() {
  static Probe probe;
  return probe;
}

int LiveStages() { return gLiveStages.load(); }

bool WaitForNoLiveStages() {
  return Eventually([] { return LiveStages() == 0; });
}

// Relies on dir_ being declared before bundle_, so the folder exists when the bundle is made from
// its path.
TempBundle::TempBundle() : bundle_(NSBundle::bundleWithPath(dir_.path())) {
  EXPECT_NE(bundle_, nullptr) << dir_.path();
}

void TempBundle::WriteResource(const std::string& name,
                               const std::string& bytes) const {
  // `name` comes without its extension: "a" is written as "a.binarypb".
  dir_.WriteFile(name + ".binarypb", bytes);
}

void TempBundle::WriteGraph(const std::string& name,
                            const kit::CalculatorGraphConfig& config) const {
  WriteResource(name, config.SerializeAsString());
}

std::shared_ptr<NSBundle> TestVelmora::classBundle() {
  std::lock_guard<std::mutex> lock(TestVelmoraBundleMutex());
  // The shared pointer is copied under the lock, so the caller's bundle stays alive if another is
  // set later.
  return TestVelmoraBundle();
}

void TestVelmora::setClassBundle(std::shared_ptr<NSBundle> bundle) {
  std::lock_guard<std::mutex> lock(TestVelmoraBundleMutex());
  TestVelmoraBundle() = std::move(bundle);
}

void RecordingDelegate::velmoraDidOutputPixelBuffer(
    Velmora* velmora, CVPixelBufferRef pixelBuffer) {
  Delivery delivery;
  delivery.velmora = velmora;
  delivery.buffer = pixelBuffer;
  delivery.retainCount = CVPixelBufferGetRetainCount(pixelBuffer);
  CVPixelBufferLockBaseAddress(pixelBuffer, kCVPixelBufferLock_ReadOnly);
  // With no base address, firstByte keeps its default of 0.
  if (const auto* base = static_cast<const std::uint8_t*>(
          CVPixelBufferGetBaseAddress(pixelBuffer))) {
    delivery.firstByte = base[0];
  }
  CVPixelBufferUnlockBaseAddress(pixelBuffer, kCVPixelBufferLock_ReadOnly);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    deliveries_.push_back(delivery);
    changed_.notify_all();
  }
  // Runs after the lock is released, so the callback may call Count() or Deliveries() without
  // deadlock. A thread in WaitForCount can therefore wake before the callback has finished.
  if (onDelivery) onDelivery(velmora, pixelBuffer);
}

std::vector<RecordingDelegate::Delivery> RecordingDelegate::Deliveries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deliveries_;
}

std::size_t RecordingDelegate::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deliveries_.size();
}

bool RecordingDelegate::WaitForCount(std::size_t count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kPatience,
                           [&] { return deliveries_.size() >= count; });
}

bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // The condition is tested before the deadline, so it is checked at least once. It runs on the
  // calling thread with a pause of 1 ms between checks.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace segmenter_testing
