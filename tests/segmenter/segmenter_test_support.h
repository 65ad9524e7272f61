// Test-only stages and helpers for the graph object and segmenter tests.
// segmenter_test_support.cc registers these stages under the names given:
//
//   SegmenterTestPassThroughCalculator  one input -> one output, unchanged
//   SegmenterTestGateCalculator         pass-through that notes each frame
//                                       (timestamp, pixel buffer) and holds
//                                       it until TheGate() lets it pass or
//                                       the run stops (then it still emits
//                                       it, so a stopped run has packets to
//                                       tempt a late delivery with)
//   SegmenterTestEnterCalculator        pass-through; counts frames entering
//   SegmenterTestLeaveCalculator        pass-through; counts frames leaving
//                                       (with Enter: frames between the two)
//   SegmenterTestToIntCalculator        emits the int 7 at each input's
//                                       timestamp (a wrong payload for a
//                                       frame stream)
//   SegmenterTestSidePacketSourceCalculator  produces the int side packet 7
//                                       on its one untagged output side
//                                       packet (declared of any type)
//
// Every stage counts its live instances, so a test can see that a run has
// ended (the runtime destroys the stages at the end of a run).
#ifndef TESTS_SEGMENTER_SEGMENTER_TEST_SUPPORT_H_
#define TESTS_SEGMENTER_SEGMENTER_TEST_SUPPORT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/framework/calculator.pb.h"
#include "kit/framework/timestamp.h"
#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer.h"
#include "platform/ns_bundle.h"
#include "segmenter/velmora.h"
#include "tests/platform/temp_dir.h"

namespace segmenter_testing {

// Generous bound for waits on the pipeline, so a fault fails the test
// instead of hanging it. Never a speed requirement.
inline constexpr std::chrono::seconds kPatience{60};

kit::CalculatorGraphConfig ParseConfig(const std::string& text);

// input_video -> SegmenterTestGateCalculator -> output_video.
std::string GatedGraphText();
// input_video -> SegmenterTestPassThroughCalculator -> output_video.
std::string PassThroughGraphText();

// A BGRA buffer of its own, its first byte set to `mark`.
PixelBufferRef MakeFrame(std::uint8_t mark = 0, int width = 4, int height = 4);

// What SegmenterTestGateCalculator saw.
struct Arrival {
  kit::Timestamp timestamp;
  CVPixelBufferRef buffer = nullptr;  // Identity only.
};

class Gate {
 public:
  // Closed, no arrivals.
  void Reset();
  // Lets `frames` more frames pass.
  void Permit(int frames);
  // Lets every frame pass from now on.
  void OpenForever();
  // Holds every frame from now on (arrivals are kept).
  void Close();
  std::vector<Arrival> Arrivals() const;
  // Waits until `count` frames have arrived; false on timeout.
  bool WaitForArrivals(std::size_t count) const;

  // Called by the stage.
  void Arrive(const Arrival& arrival);
  // Waits for a permit; returns early when `stopping` says so.
  void Pass(const std::function<bool()>& stopping);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Arrival> arrivals_;
  int permits_ = 0;
  bool open_ = false;
};

Gate& TheGate();

// Frames between SegmenterTestEnterCalculator and ...LeaveCalculator.
struct Probe {
  std::atomic<int> entered{0};
  std::atomic<int> left{0};
  std::atomic<int> mostBetween{0};
  void Reset() {
    entered = 0;
    left = 0;
    mostBetween = 0;
  }
};

Probe& TheProbe();

// Live instances of the test stages.
int LiveStages();
// Waits until no test stage lives; false on timeout.
bool WaitForNoLiveStages();

// A temporary folder used as a bundle.
class TempBundle {
 public:
  TempBundle();
  const std::shared_ptr<NSBundle>& bundle() const { return bundle_; }
  const std::string& path() const { return dir_.path(); }
  // Writes `bytes` as the resource `name`.binarypb.
  void WriteResource(const std::string& name, const std::string& bytes) const;
  void WriteGraph(const std::string& name,
                  const kit::CalculatorGraphConfig& config) const;

 private:
  TempDir dir_;
  std::shared_ptr<NSBundle> bundle_;
};

// A segmenter class whose bundle is whatever the test sets.
class TestVelmora : public Velmora {
 public:
  explicit TestVelmora(InitKey key) : Velmora(key) {}
  static std::shared_ptr<NSBundle> classBundle();
  static void setClassBundle(std::shared_ptr<NSBundle> bundle);
};

// Records every output frame. Thread-safe. `onDelivery` (optional, set
// before frames flow) runs inside each delivery, after it was recorded.
class RecordingDelegate : public VelmoraDelegate {
 public:
  struct Delivery {
    Velmora* velmora = nullptr;
    CVPixelBufferRef buffer = nullptr;
    std::size_t retainCount = 0;  // Of the buffer, during the call.
    std::uint8_t firstByte = 0;   // Of the buffer, during the call.
  };

  void velmoraDidOutputPixelBuffer(Velmora* velmora,
                                   CVPixelBufferRef pixelBuffer) override;

  std::vector<Delivery> Deliveries() const;
  std::size_t Count() const;
  // Waits until `count` frames have arrived; false on timeout.
  bool WaitForCount(std::size_t count) const;

  std::function<void(Velmora*, CVPixelBufferRef)> onDelivery;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Delivery> deliveries_;
};

// Polls `condition` until it holds; false on timeout.
bool Eventually(const std::function<bool()>& condition);

}  // namespace segmenter_testing

#endif  // TESTS_SEGMENTER_SEGMENTER_TEST_SUPPORT_H_
