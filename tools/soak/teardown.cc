#include "tools/soak/teardown.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "tools/soak/frame_source.h"
#include "tools/soak/observed_velmora.h"
#include "tools/soak/process_stats.h"

namespace velmora::soak {
namespace {

using Clock = std::chrono::steady_clock;

// Generous bounds, so that only a fault reaches them.
constexpr auto kRoundLimit = std::chrono::seconds(120);
// How long a round waits for its threads to end. Together with the 10 s wait for a delivery it
// stays below the 120 s round limit, so a leftover thread is reported as a failure instead of
// aborting the process.
constexpr auto kPatience = std::chrono::seconds(60);
// How long the feeder waits for a delivery to release at, and how long
// without any delivery means that it will not come.
constexpr auto kDeliveryWait = std::chrono::seconds(10);
constexpr auto kQuiet = std::chrono::milliseconds(300);

// kAtOnce and kUnstarted release right after the feeding, kDuringDelivery while the delegate
// sleeps, and kInsideDelivery from the delegate's own call. An unstarted segmenter is still
// offered its frames.
enum class Moment { kAtOnce, kDuringDelivery, kInsideDelivery, kUnstarted };

struct FrameSize {
  int width;
  int height;
};
// A round keeps one size throughout, so a Round can compare every mask with a single width and
// height.
constexpr FrameSize kSizes[] = {{64, 48},   {320, 240},  {640, 480},
                                {480, 640}, {1280, 720}, {7, 3}};

// Aborts the process when a round runs past its limit: a release that never
// returns cannot be recovered from, and the abort names the round.
class Watchdog {
 public:
  Watchdog() : thread_([this] { Watch(); }) {}
  // The flag is set under the mutex, so Watch cannot miss the notification between testing it and
  // going to sleep. The join comes after the lock is given up, because Watch needs the mutex to
  // leave its loop.
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void Begin(int round) {
    std::lock_guard<std::mutex> lock(mutex_);
    round_ = round;
    since_ = Clock::now();
  }
  void End() {
    std::lock_guard<std::mutex> lock(mutex_);
    round_ = -1;
  }

 private:
  // Holds the mutex except while waiting. It wakes about once a second, so a hung round is noticed
  // roughly 120 to 121 s after Begin; early or spurious wakes do no harm, as every condition is
  // read anew.
  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      changed_.wait_for(lock, std::chrono::seconds(1));
      if (round_ >= 0 && Clock::now() - since_ > kRoundLimit) {
        std::fprintf(
            stderr,
            "teardown: round %d has not ended after %lld s: the "
            "release is deadlocked\n",
            round_,
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::seconds>(kRoundLimit)
                    .count()));
        std::abort();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  // -1 between rounds, when no time limit runs.
  int round_ = -1;
  Clock::time_point since_;
  bool stop_ = false;
  // Declared last so that it is initialized last: the thread starts at once and uses all the
  // members above.
  std::thread thread_;
};

// One segmenter's delegate and observer. It outlives the segmenter and its
// whole run.
class Round : public DeliveryObserver, public VelmoraDelegate {
 public:
  Round(Moment moment, int trigger, int slow_us)
      : moment_(moment), trigger_(trigger), slow_us_(slow_us) {}

  // Hands the segmenter to the round, to be released from inside a
  // delivery.
  void Hold(std::shared_ptr<ObservedVelmora> segmenter) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = std::move(segmenter);
  }
  // Takes back a segmenter that no delivery released.
  std::shared_ptr<ObservedVelmora> TakeBack() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The move leaves held_ null under the lock, so a trigger delivery that comes later finds
    // nothing to release. Either the delivery or the feeder gets the reference, never both.
    return std::move(held_);
  }

  void WillDeliver(KitGraph* /*graph*/, CVPixelBufferRef pixelBuffer,
                   kit::Timestamp timestamp) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (release_begun_) {
      Fail("a frame reached the segmenter after its destruction began");
    }
    const std::int64_t index = SubmissionIndex(timestamp);
    if (index <= last_index_) {
      Fail(absl::StrCat("frame ", index, " delivered after frame ",
                        last_index_));
    }
    last_index_ = std::max(last_index_, index);
    if (static_cast<int>(CVPixelBufferGetWidth(pixelBuffer)) != width_ ||
        static_cast<int>(CVPixelBufferGetHeight(pixelBuffer)) != height_) {
      Fail("a mask of another size than its frame");
    }
  }

  void DidDeliver() override {}

  void velmoraDidOutputPixelBuffer(Velmora* /*velmora*/,
                                   CVPixelBufferRef /*pixelBuffer*/) override {
    std::shared_ptr<ObservedVelmora> release;
    bool slow = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (release_begun_) {
        Fail(
            "a delivery reached the delegate after the segmenter's "
            "destruction began");
      }
      const int number = delivered_++;
      last_delivery_ = Clock::now();
      if (number == trigger_) {
        if (moment_ == Moment::kInsideDelivery && held_ != nullptr) {
          release = std::move(held_);
          released_inside_ = true;
        } else if (moment_ == Moment::kDuringDelivery) {
          inside_ = true;
          slow = true;
        }
      }
      changed_.notify_all();
    }
    if (release != nullptr) {
      release.reset();  // the last reference, inside this delivery
      return;
    }
    if (slow) {
      std::this_thread::sleep_for(std::chrono::microseconds(slow_us_));
      std::lock_guard<std::mutex> lock(mutex_);
      inside_ = false;
    }
  }

  // Waits until the trigger delivery is inside the delegate (or has
  // released the segmenter); false when it did not come in time, or when no
  // delivery came for a while (nothing is left in flight to bring it).
  bool WaitForTrigger() {
    const Clock::time_point deadline = Clock::now() + kDeliveryWait;
    std::unique_lock<std::mutex> lock(mutex_);
    // Counted from this call at the earliest. Without that, an old last_delivery_, or the clock's
    // epoch when nothing was delivered yet, would end the wait at once.
    Clock::time_point quiet_since = std::max(Clock::now(), last_delivery_);
    while (!inside_ && !released_inside_) {
      const Clock::time_point now = Clock::now();
      quiet_since = std::max(quiet_since, last_delivery_);
      // Each delivery restarts the quiet time: if the last one comes 100 ms into the wait, it
      // gives up after about 400 ms. The 10 s deadline matters only while deliveries keep coming.
      if (now > deadline || now - quiet_since > kQuiet) return false;
      changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
  }

  // The release takes effect when the last reference goes, which may be a
  // delivery's or the feeder's that held the segmenter a moment longer:
  // frames may still be delivered until then, none after.
  void WillBeDestroyed() override {
    std::lock_guard<std::mutex> lock(mutex_);
    release_begun_ = true;
  }
  bool released_inside() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return released_inside_;
  }
  bool inside() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inside_;
  }
  int delivered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
  }
  std::vector<std::string> failures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }
  void set_size(int width, int height) {
    std::lock_guard<std::mutex> lock(mutex_);
    width_ = width;
    height_ = height;
  }

 private:
  // The caller must hold mutex_. At most 8 failures are kept, so one broken round cannot flood the
  // report.
  void Fail(std::string failure) {
    if (failures_.size() < 8) failures_.push_back(std::move(failure));
  }

  // These three are constant and may be read without the mutex; the other state is guarded by it.
  const Moment moment_;
  const int trigger_;
  const int slow_us_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<ObservedVelmora> held_;
  int width_ = 0;
  int height_ = 0;
  int delivered_ = 0;
  Clock::time_point last_delivery_;
  // Starts at -1 so that index 0 passes as the first frame.
  std::int64_t last_index_ = -1;
  bool inside_ = false;
  bool released_inside_ = false;
  bool release_begun_ = false;
  std::vector<std::string> failures_;
};

const char* MomentName(Moment moment) {
  switch (moment) {
    case Moment::kAtOnce:
      return "at once";
    case Moment::kDuringDelivery:
      return "during a delivery";
    case Moment::kInsideDelivery:
      return "inside a delivery";
    case Moment::kUnstarted:
      return "unstarted";
  }
  return "?";
}

}  // namespace

TeardownReport RunTeardowns(const TeardownOptions& options) {
  TeardownReport report;
  Watchdog watchdog;
  report.threads_before = ThreadCount();
  std::mt19937 rng(options.seed);
  const Clock::time_point start = Clock::now();
  for (int r = 0; r < options.rounds; ++r) {
    watchdog.Begin(r);
    const std::uint32_t roll = rng() % 16;
    const Moment moment = roll == 0   ? Moment::kUnstarted
                          : roll < 7  ? Moment::kAtOnce
                          : roll < 11 ? Moment::kDuringDelivery
                                      : Moment::kInsideDelivery;
    const int frames = static_cast<int>(
        rng() % static_cast<std::uint32_t>(options.max_frames + 1));
    // Of frames offered at once, the first two are accepted: release at the
    // first or second delivery.
    const int trigger = static_cast<int>(rng() % 2);
    const FrameSize size = kSizes[rng() % std::size(kSizes)];
    const FrameKind kind = static_cast<FrameKind>(rng() % 3);
    auto round = std::make_shared<Round>(moment, trigger,
                                         500 + static_cast<int>(rng() % 7500));
    round->set_size(size.width, size.height);

    std::shared_ptr<ObservedVelmora> segmenter =
        Velmora::init<ObservedVelmora>();
    segmenter->setObserver(round.get());
    segmenter->setDelegate(round);
    if (moment != Moment::kUnstarted) segmenter->startGraph();
    FrameSource source;
    if (!source.Reset(size.width, size.height, kind)) {
      report.failures.push_back("cannot make frames");
      break;
    }
    // Released inside a delivery, the segmenter may go while frames are
    // still being offered: the feeder holds it weakly, and a weak reference
    // yields nothing once its destruction has begun.
    const std::weak_ptr<ObservedVelmora> weak = segmenter;
    if (moment == Moment::kInsideDelivery) round->Hold(std::move(segmenter));
    for (int f = 0; f < frames; ++f) {
      PixelBufferRef frame = source.Next();
      std::shared_ptr<ObservedVelmora> feeding = weak.lock();
      if (feeding == nullptr) break;
      feeding->processVideoFrame(frame.get());
      feeding.reset();
      ++report.offered;
      const std::uint32_t pause = rng() % 4;
      if (pause > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(pause - 1));
    }

    Clock::time_point release_start = Clock::now();
    if (moment == Moment::kInsideDelivery) {
      if (frames > 0) round->WaitForTrigger();
      segmenter = round->TakeBack();
      if (round->released_inside()) ++report.inside_delivery;
    } else if (moment == Moment::kDuringDelivery && frames > 0) {
      if (round->WaitForTrigger() && round->inside()) {
        ++report.during_delivery;
      }
    }
    if (segmenter != nullptr) {
      release_start = Clock::now();
      segmenter.reset();
    }
    report.longest_release_ms = std::max(
        report.longest_release_ms,
        std::chrono::duration<double, std::milli>(Clock::now() - release_start)
            .count());
    if (moment == Moment::kUnstarted) ++report.unstarted;

    // The run of a segmenter released inside a delivery ends on a thread of
    // its own; every thread of the round goes.
    const Clock::time_point deadline = Clock::now() + kPatience;
    int threads = ThreadCount();
    while (threads > report.threads_before && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      threads = ThreadCount();
    }
    report.most_threads_after_round =
        std::max(report.most_threads_after_round, threads);
    if (threads > report.threads_before) {
      report.failures.push_back(absl::StrCat(
          "round ", r, " (", MomentName(moment), "): ", threads,
          " threads remain of ", report.threads_before, " before"));
    }
    report.delivered += round->delivered();
    for (const std::string& f : round->failures()) {
      report.failures.push_back(
          absl::StrCat("round ", r, " (", MomentName(moment), "): ", f));
    }
    ++report.rounds;
    watchdog.End();
    if (options.log != nullptr && options.log_every > 0 &&
        report.rounds % options.log_every == 0) {
      std::fprintf(options.log,
                   "teardown: %d rounds, %lld frames offered, %lld delivered, "
                   "%d released inside a delivery, %d during one\n",
                   report.rounds, static_cast<long long>(report.offered),
                   static_cast<long long>(report.delivered),
                   report.inside_delivery, report.during_delivery);
      std::fflush(options.log);
    }
    if (report.failures.size() > 40) break;
  }
  report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (options.log != nullptr) {
    std::fprintf(options.log, "%s", Describe(report).c_str());
    std::fflush(options.log);
  }
  return report;
}

std::string Describe(const TeardownReport& report) {
  std::string text = absl::StrFormat(
      "teardown: %s\n"
      "  rounds   %d (%d never started, %d released while a delivery was in "
      "the delegate, %d from inside a delivery)\n"
      "  frames   %lld offered, %lld delivered\n"
      "  time     %.1f s, longest release %.1f ms\n"
      "  threads  %d before, at most %d after a round\n",
      report.ok() ? "passed" : "FAILED", report.rounds, report.unstarted,
      report.during_delivery, report.inside_delivery,
      static_cast<long long>(report.offered),
      static_cast<long long>(report.delivered), report.seconds,
      report.longest_release_ms, report.threads_before,
      report.most_threads_after_round);
  for (const std::string& failure : report.failures) {
    absl::StrAppend(&text, "  failure  ", failure, "\n");
  }
  return text;
}

}  // namespace velmora::soak
