// velmora_demo: drives the segmenter over generated frames and prints what it
// did: frames offered, accepted into the pipeline, refused at the limit of
// frames in flight, delivered, their timestamps and the frame rate.
//
//   velmora_demo [--frames=N] [--width=W] [--height=H] [--work-us=U]
//
// The demo's own subclass of the segmenter finds its graph resource in the
// demo's bundle (velmora_demo.bundle next to the executable): a pass-through
// graph made of the demo's own stage, so every accepted frame comes back as
// the very pixel buffer that was submitted. Frames are BGRA buffers from a
// pool, each stamped with its number in its first pixel. --work-us makes the
// delegate spend that long on each frame, as an application would.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "kit/framework/calculator_base.h"
#include "kit/framework/calculator_registry.h"
#include "kit/framework/timestamp.h"
#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer.h"
#include "platform/cv_pixel_buffer_pool.h"
#include "platform/ns_bundle.h"
#include "segmenter/velmora.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int frames = 600;
  int width = 640;
  int height = 480;
  int workMicroseconds = 0;
};

bool ParseInt(const char* argument, const char* prefix, int minimum,
              int maximum, int* out) {
  const std::size_t length = std::strlen(prefix);
  if (std::strncmp(argument, prefix, length) != 0) return false;
  char* end = nullptr;
  const long value = std::strtol(argument + length, &end, 10);
  if (end == argument + length || *end != '\0' || value < minimum ||
      value > maximum) {
    std::fprintf(stderr, "velmora_demo: %s wants a number from %d to %d\n",
                 prefix, minimum, maximum);
    std::exit(2);
  }
  *out = static_cast<int>(value);
  return true;
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (ParseInt(a, "--frames=", 1, 10000000, &options.frames) ||
        ParseInt(a, "--width=", 1, 16384, &options.width) ||
        ParseInt(a, "--height=", 1, 16384, &options.height) ||
        ParseInt(a, "--work-us=", 0, 1000000, &options.workMicroseconds)) {
      continue;
    }
    std::fprintf(stderr,
                 "usage: velmora_demo [--frames=N] [--width=W] [--height=H] "
                 "[--work-us=U]\n");
    std::exit(2);
  }
  return options;
}

// What the demo's stage saw: every frame the pipeline accepted.
struct StageLog {
  std::mutex mutex;
  std::int64_t frames = 0;
  kit::Timestamp first;
  kit::Timestamp last;
  bool increasing = true;
};

StageLog& TheStageLog() {
  static StageLog log;
  return log;
}

// Hands every input packet on unchanged and notes its timestamp.
class DemoPassThroughCalculator : public kit::CalculatorBase {
 public:
  static absl::Status GetContract(kit::CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    cc->Outputs().Index(0).SetSameAs(&cc->Inputs().Index(0));
    return absl::OkStatus();
  }
  absl::Status Process(kit::CalculatorContext* cc) override {
    const kit::Packet& packet = cc->Inputs().Index(0).Value();
    {
      StageLog& log = TheStageLog();
      std::lock_guard<std::mutex> lock(log.mutex);
      if (log.frames == 0) log.first = packet.Timestamp();
      if (log.frames > 0 && packet.Timestamp() <= log.last) {
        log.increasing = false;
      }
      log.last = packet.Timestamp();
      ++log.frames;
    }
    cc->Outputs().Index(0).AddPacket(packet);
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(DemoPassThroughCalculator);

// The demo's segmenter: its anchor lies in this executable, so its graph
// resource comes from the demo's bundle.
class DemoVelmora : public Velmora {
 public:
  BUNDLE_ANCHOR_DECLARE()
  explicit DemoVelmora(InitKey key) : Velmora(key) {}
};
BUNDLE_ANCHOR_DEFINE(DemoVelmora)

class DemoDelegate : public VelmoraDelegate {
 public:
  DemoDelegate(std::size_t frames, int workMicroseconds)
      : submitted_(frames), workMicroseconds_(workMicroseconds) {}

  // Called by the feeder before it submits frame `number`.
  void noteSubmitted(std::uint32_t number, CVPixelBufferRef buffer) {
    submitted_[number] = buffer;
  }

  void velmoraDidOutputPixelBuffer(Velmora* /*velmora*/,
                                   CVPixelBufferRef pixelBuffer) override {
    std::uint32_t number = 0;
    CVPixelBufferLockBaseAddress(pixelBuffer, kCVPixelBufferLock_ReadOnly);
    std::memcpy(&number, CVPixelBufferGetBaseAddress(pixelBuffer),
                sizeof(number));
    CVPixelBufferUnlockBaseAddress(pixelBuffer, kCVPixelBufferLock_ReadOnly);
    const bool same =
        number < submitted_.size() && submitted_[number] == pixelBuffer;
    if (workMicroseconds_ > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(workMicroseconds_));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++delivered_;
    if (same) ++identical_;
    lastDelivery_ = Clock::now();
    changed_.notify_all();
  }

  // Waits until `count` frames have arrived or `timeout` has passed.
  void waitForDeliveries(std::int64_t count, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return delivered_ >= count; });
  }

  std::int64_t delivered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
  }
  std::int64_t identical() {
    std::lock_guard<std::mutex> lock(mutex_);
    return identical_;
  }
  Clock::time_point lastDelivery() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastDelivery_;
  }

 private:
  std::vector<CVPixelBufferRef> submitted_;
  const int workMicroseconds_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t delivered_ = 0;
  std::int64_t identical_ = 0;
  Clock::time_point lastDelivery_;
};

// A frame's content: a gradient that moves with the frame number, and the
// number itself in the first pixel.
void PaintFrame(CVPixelBufferRef buffer, std::uint32_t number) {
  CVPixelBufferLockBaseAddress(buffer, 0);
  auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  const std::size_t width = CVPixelBufferGetWidth(buffer);
  const std::size_t height = CVPixelBufferGetHeight(buffer);
  const std::size_t stride = CVPixelBufferGetBytesPerRow(buffer);
  for (std::size_t y = 0; y < height; ++y) {
    std::uint8_t* row = base + y * stride;
    for (std::size_t x = 0; x < width; ++x) {
      row[4 * x + 0] = static_cast<std::uint8_t>(x + number);
      row[4 * x + 1] = static_cast<std::uint8_t>(y);
      row[4 * x + 2] = static_cast<std::uint8_t>(x + y);
      row[4 * x + 3] = 255;
    }
  }
  std::memcpy(base, &number, sizeof(number));
  CVPixelBufferUnlockBaseAddress(buffer, 0);
}

double Seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);

  CVPixelBufferPoolRef rawPool = nullptr;
  if (CVPixelBufferPoolCreate(options.width, options.height,
                              kCVPixelFormatType_32BGRA, nullptr, nullptr,
                              &rawPool) != kCVReturnSuccess) {
    std::fprintf(stderr, "velmora_demo: cannot create a %dx%d frame pool\n",
                 options.width, options.height);
    return 1;
  }
  const PixelBufferPoolRef pool = PixelBufferPoolRef::Adopting(rawPool);

  const std::shared_ptr<NSBundle> bundle =
      NSBundle::bundleForClass<DemoVelmora>();
  std::printf("velmora_demo: graph resource %s/%s.%s\n",
              bundle ? bundle->resourcePath().c_str() : "(no bundle)",
              Velmora::kGraphResourceName, Velmora::kGraphResourceExtension);

  std::shared_ptr<DemoVelmora> segmenter = Velmora::init<DemoVelmora>();
  if (segmenter->kitGraph() == nullptr) {
    std::fprintf(stderr, "velmora_demo: the graph resource did not load\n");
    return 1;
  }
  auto delegate =
      std::make_shared<DemoDelegate>(options.frames, options.workMicroseconds);
  segmenter->setDelegate(delegate);
  segmenter->startGraph();

  const Clock::time_point start = Clock::now();
  int maxInFlight = 0;
  for (int i = 0; i < options.frames; ++i) {
    CVPixelBufferRef rawFrame = nullptr;
    if (CVPixelBufferPoolCreatePixelBuffer(pool.get(), &rawFrame) !=
        kCVReturnSuccess) {
      std::fprintf(stderr, "velmora_demo: the pool gave no frame\n");
      return 1;
    }
    const PixelBufferRef frame = PixelBufferRef::Adopting(rawFrame);
    const auto number = static_cast<std::uint32_t>(i);
    PaintFrame(frame.get(), number);
    delegate->noteSubmitted(number, frame.get());
    segmenter->processVideoFrame(frame.get());
    maxInFlight =
        std::max(maxInFlight, segmenter->kitGraph()->framesInFlight());
  }
  const Clock::time_point fed = Clock::now();

  // Every accepted frame comes back; wait for the last of them.
  std::int64_t accepted = 0;
  {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    while (segmenter->kitGraph()->framesInFlight() > 0 &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    StageLog& log = TheStageLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    accepted = log.frames;
  }
  delegate->waitForDeliveries(accepted, std::chrono::seconds(30));
  const std::int64_t delivered = delegate->delivered();
  const Clock::time_point lastDelivery =
      delivered > 0 ? delegate->lastDelivery() : fed;

  const Clock::time_point teardownStart = Clock::now();
  segmenter.reset();
  const Clock::time_point teardownEnd = Clock::now();

  StageLog& log = TheStageLog();
  std::lock_guard<std::mutex> lock(log.mutex);
  const double elapsed = Seconds(lastDelivery - start);
  std::printf("frames    %dx%d BGRA from a pool, delegate work %d us\n",
              options.width, options.height, options.workMicroseconds);
  std::printf("offered   %d\n", options.frames);
  std::printf("accepted  %lld\n", static_cast<long long>(accepted));
  std::printf("refused   %lld (limit %d in flight; at most %d seen)\n",
              static_cast<long long>(options.frames - accepted),
              Velmora::kMaxFramesInFlight, maxInFlight);
  std::printf("delivered %lld, %lld of them the very buffer submitted\n",
              static_cast<long long>(delivered),
              static_cast<long long>(delegate->identical()));
  if (log.frames > 0) {
    std::printf("timestamps %lld .. %lld, %s\n",
                static_cast<long long>(log.first.Value()),
                static_cast<long long>(log.last.Value()),
                log.increasing ? "strictly increasing" : "NOT increasing");
  }
  std::printf("time      %.3f s to feed, %.3f s to the last delivery\n",
              Seconds(fed - start), elapsed);
  if (elapsed > 0) {
    std::printf("rate      %.0f frames/s offered, %.0f frames/s delivered\n",
                options.frames / Seconds(fed - start), delivered / elapsed);
  }
  std::printf("teardown  %.3f ms\n",
              1000.0 * Seconds(teardownEnd - teardownStart));

  const bool ok = accepted > 0 && delivered == accepted &&
                  delegate->identical() == delivered && log.increasing &&
                  maxInFlight <= Velmora::kMaxFramesInFlight;
  if (!ok) std::fprintf(stderr, "velmora_demo: the run did not add up\n");
  return ok ? 0 : 1;
}
