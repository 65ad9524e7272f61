/*
 * Feeds a segmenter a long series of frames of changing size and checks what comes back. RunSoak
 * is the feeding thread: Schedule picks each segment's size and kind, FrameSource makes the
 * frames, and Tracker learns a frame's size before it is offered. Deliveries arrive on the
 * pipeline's worker threads and pass through WillDeliver, velmoraDidOutputPixelBuffer and
 * DidDeliver, in that order. Tracker's mutex guards what both sides share, apart from the atomics
 * for offered frames. After the last offer the run drains, releases the segmenter and then judges
 * memory and threads.
 */
#include "tools/soak/soak.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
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

// Long enough for any frame on a loaded machine; reaching it is a stall.
constexpr auto kPatience = std::chrono::seconds(60);
// Offers without a single delivery that count as a stall.
constexpr std::int64_t kOffersWithoutDelivery = 50000;
// Later failures are only counted, so a fault on every frame cannot fill the memory that the run
// measures.
constexpr int kMaxFailuresKept = 40;

struct FrameSize {
  int width;
  int height;
};

// More sizes than the pipeline keeps buffer pools for (16), landscape and
// portrait, common and odd, so that pools are evicted and made again.
constexpr FrameSize kSizes[] = {
    {640, 480},   {480, 640}, {1280, 720}, {720, 1280}, {1920, 1080},
    {1080, 1920}, {320, 240}, {240, 320},  {960, 540},  {540, 960},
    {256, 256},   {256, 144}, {1024, 768}, {800, 600},  {160, 120},
    {640, 360},   {360, 640}, {100, 100},  {333, 17},   {17, 333},
    {1, 1},       {3, 5},     {1000, 1},   {2, 2000},
};
constexpr int kSizeCount = sizeof(kSizes) / sizeof(kSizes[0]);

// Sizes of submitted frames, by submission index modulo the ring's length;
// a frame still undelivered after this many later submissions is a fault.
constexpr std::int64_t kRing = 1 << 16;

// Puts both sides in one word, so a size is stored and read in one atomic step. 640x480 becomes
// 640 * 65536 + 480 = 41943520. The height must stay below 65536 or it would spill into the width.
std::uint32_t Pack(int width, int height) {
  return static_cast<std::uint32_t>(width) << 16 |
         static_cast<std::uint32_t>(height);
}

double Megabytes(std::size_t bytes) { return bytes / (1024.0 * 1024.0); }

// What the feeding thread and the deliveries share, and the checks made on
// every delivery.
class Tracker : public DeliveryObserver, public VelmoraDelegate {
 public:
  // The generator is separate from the feeder's because deliveries draw from it on other threads,
  // under mutex_. The changed seed gives it a sequence of its own.
  explicit Tracker(const SoakOptions& options)
      : options_(options), sizes_(kRing), rng_(options.seed ^ 0x5eedu) {}

  // Before the frame is offered.
  void NoteOffered(std::int64_t index, int width, int height) {
    // The size goes in before offered_ moves on, so a delivery that sees the new count also sees
    // the size. The store to offered_ gives that order, which is why the size itself can be
    // relaxed.
    sizes_[index % kRing].store(Pack(width, height), std::memory_order_relaxed);
    offered_.store(index + 1);
  }

  // Checks a delivery's place in the order, then its size, and leaves the buffer in expected_ for
  // the delegate call that follows. The tests form one chain because a size can be looked up only
  // for an index that was offered and still has its slot.
  void WillDeliver(KitGraph* graph, CVPixelBufferRef pixelBuffer,
                   kit::Timestamp timestamp) override {
    const std::int64_t index = SubmissionIndex(timestamp);
    const int in_flight = graph->framesInFlight();
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t offered = offered_.load();
    // last_index_ starts at -1, so frame 0 passes. Gaps are allowed, because a refused frame uses
    // up an index without being delivered: 4, 5, 8 is fine, 4, 5, 5 is not.
    if (index <= last_index_) {
      Record(absl::StrCat("frame ", index, " delivered after frame ",
                          last_index_, ": out of order or twice"));
    } else if (index >= offered) {
      Record(absl::StrCat("a delivery for frame ", index, " of only ", offered,
                          " offered"));
    } else if (offered - index > kRing) {
      Record(absl::StrCat("frame ", index, " delivered ", offered - index,
                          " offers later"));
    } else {
      // Slots are reused every 65536 frames: frame 70000 sits in slot 4464 until frame 135536 is
      // noted. By then 135537 are offered, and the branch above catches the delivery because 65537
      // > 65536.
      const std::uint32_t size =
          sizes_[index % kRing].load(std::memory_order_relaxed);
      const std::uint32_t got =
          Pack(static_cast<int>(CVPixelBufferGetWidth(pixelBuffer)),
               static_cast<int>(CVPixelBufferGetHeight(pixelBuffer)));
      if (size != got) {
        Record(absl::StrCat("frame ", index, " of ", size >> 16, "x",
                            size & 0xffff, " came back as ", got >> 16, "x",
                            got & 0xffff));
      }
    }
    last_index_ = std::max(last_index_, index);
    if (in_flight > Velmora::kMaxFramesInFlight) {
      Record(absl::StrCat(in_flight, " frames in flight at a delivery"));
    }
    expected_ = pixelBuffer;
    ++kit_deliveries_;
    last_delivery_offered_ = offered;
    changed_.notify_all();
  }

  // Matches the buffer against the one WillDeliver announced, then sometimes checks its pixels or
  // holds up the worker thread. The choices are made under mutex_, but the checking and sleeping
  // come after its release, so the feeder can read the counters meanwhile.
  void velmoraDidOutputPixelBuffer(Velmora* /*velmora*/,
                                   CVPixelBufferRef pixelBuffer) override {
    bool check_mask = false;
    int sleep_us = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (released_)
        Record("a delivery reached the delegate after the release");
      if (expected_ != pixelBuffer) {
        Record("the delegate got a frame the graph object did not deliver");
      }
      expected_ = nullptr;
      ++delivered_;
      check_mask = options_.check_mask_every > 0 &&
                   delivered_ % options_.check_mask_every == 0;
      // With very_slow_delivery_every at 1000, about one delivery in 1000 sleeps 50 ms; the others
      // may still draw a short sleep of 1 to 9.999 ms. Zero turns either kind off before the
      // modulo is reached.
      if (options_.very_slow_delivery_every > 0 &&
          rng_() % options_.very_slow_delivery_every == 0) {
        sleep_us = 50000;
      } else if (options_.slow_delivery_every > 0 &&
                 rng_() % options_.slow_delivery_every == 0) {
        sleep_us = 1000 + static_cast<int>(rng_() % 9000);
      }
    }
    if (check_mask) CheckMask(pixelBuffer);
    if (sleep_us > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(sleep_us));
    }
  }

  void DidDeliver() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The delegate call clears expected_, so a pointer still here means that call never came. Once
    // the release has begun, that is allowed.
    if (expected_ != nullptr && !releasing_) {
      Record("a frame the graph object delivered did not reach the delegate");
    }
    expected_ = nullptr;
  }

  // Waits until a delivery after the `seen`-th one has begun; false after
  // kPatience.
  bool WaitForDeliveryAfter(std::int64_t seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    // kit_deliveries_ only grows, so a delivery that began between the reading of `seen` and this
    // call satisfies the wait at once.
    return changed_.wait_for(lock, kPatience,
                             [&] { return kit_deliveries_ > seen; });
  }

  std::int64_t kit_deliveries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return kit_deliveries_;
  }
  std::int64_t delivered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
  }
  std::int64_t masks_checked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return masks_checked_;
  }
  std::int64_t last_delivery_offered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_delivery_offered_;
  }

  // The segmenter is about to be released; from the end of its release no
  // delivery may reach the delegate.
  void NoteReleasing() {
    std::lock_guard<std::mutex> lock(mutex_);
    releasing_ = true;
  }
  void NoteReleased() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
  }

  void Fail(const std::string& failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    Record(failure);
  }
  std::vector<std::string> failures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> all = failures_;
    if (failures_dropped_ > 0) {
      all.push_back(absl::StrCat("... and ", failures_dropped_, " more"));
    }
    return all;
  }

 private:
  // With mutex_ held.
  void Record(const std::string& failure) {
    if (static_cast<int>(failures_.size()) < kMaxFailuresKept) {
      failures_.push_back(failure);
    } else {
      ++failures_dropped_;
    }
  }

  // Accepts a BGRA buffer in which blue and green are zero and red equals alpha: bytes 0, 0, 200,
  // 200 pass, 0, 0, 200, 255 fail. The scan ends at the first bad pixel. It runs without mutex_,
  // which is taken only to record the result.
  void CheckMask(CVPixelBufferRef mask) {
    CVPixelBufferLockBaseAddress(mask, kCVPixelBufferLock_ReadOnly);
    const auto* base =
        static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(mask));
    const std::size_t width = CVPixelBufferGetWidth(mask);
    const std::size_t height = CVPixelBufferGetHeight(mask);
    const std::size_t stride = CVPixelBufferGetBytesPerRow(mask);
    bool layout = base != nullptr && CVPixelBufferGetPixelFormatType(mask) ==
                                         kCVPixelFormatType_32BGRA;
    for (std::size_t y = 0; layout && y < height; ++y) {
      // Rows are found by the stride, which may exceed 4 * width.
      const std::uint8_t* row = base + y * stride;
      for (std::size_t x = 0; x < width; ++x) {
        const std::uint8_t* p = row + 4 * x;
        if (p[0] != 0 || p[1] != 0 || p[2] != p[3]) {
          layout = false;
          break;
        }
      }
    }
    CVPixelBufferUnlockBaseAddress(mask, kCVPixelBufferLock_ReadOnly);
    std::lock_guard<std::mutex> lock(mutex_);
    ++masks_checked_;
    if (!layout) {
      Record(absl::StrCat("a ", width, "x", height,
                          " mask without the mask layout"));
    }
  }

  const SoakOptions& options_;
  std::vector<std::atomic<std::uint32_t>> sizes_;
  std::atomic<std::int64_t> offered_{0};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::mt19937 rng_;
  std::int64_t last_index_ = -1;
  std::int64_t kit_deliveries_ = 0;
  std::int64_t delivered_ = 0;
  std::int64_t masks_checked_ = 0;
  std::int64_t last_delivery_offered_ = 0;
  CVPixelBufferRef expected_ = nullptr;  // identity only
  bool releasing_ = false;
  bool released_ = false;
  std::vector<std::string> failures_;
  int failures_dropped_ = 0;
};

// Which size and kind of frames come next: the sizes, each with its kind,
// in one order, drawn once and repeated pass after pass, so that the
// pipeline's pools are in the same state at the same point of every pass.
class Schedule {
 public:
  // The order and the kinds are drawn here, before the feeder uses the same generator at moments
  // that depend on timing, so they follow from the seed and not from how fast deliveries come.
  // Rolls 0 to 5 give pooled frames, 6 and 7 fresh ones, 8 and 9 wrapped ones.
  Schedule(const SoakOptions& options, std::mt19937& rng)
      : options_(options), rng_(rng), order_(kSizeCount), kinds_(kSizeCount) {
    for (int i = 0; i < kSizeCount; ++i) {
      order_[i] = i;
      const std::uint32_t roll = rng_() % 10;
      kinds_[i] = roll < 6   ? FrameKind::kPooled
                  : roll < 8 ? FrameKind::kFresh
                             : FrameKind::kWrapped;
    }
    std::shuffle(order_.begin(), order_.end(), rng_);
  }

  // The current segment: its size, kind and number of frames.
  FrameSize size{0, 0};
  FrameKind kind = FrameKind::kPooled;
  std::int64_t frames = 0;

  // Moves to the next segment; true when it begins a new pass.
  bool Next() {
    // Taken before position_ moves: with 24 sizes in a pass, calls 1, 25, 49 and so on return
    // true.
    const bool new_pass = position_ == 0;
    size = kSizes[order_[position_]];
    kind = kinds_[order_[position_]];
    position_ = (position_ + 1) % kSizeCount;
    // With limits of 20 and 50 the span is 30, and rng_() % 31 gives 20 to 50 frames, both ends
    // included. A maximum below the minimum gives a span of 0 and so the minimum.
    const int span = std::max(
        0, options_.frames_per_size_max - options_.frames_per_size_min);
    frames = options_.frames_per_size_min +
             static_cast<int>(rng_() % static_cast<std::uint32_t>(span + 1));
    return new_pass;
  }

 private:
  const SoakOptions& options_;
  std::mt19937& rng_;
  std::vector<int> order_;
  std::vector<FrameKind> kinds_;  // by size
  int position_ = 0;
};

// A null log turns it off. Each message is flushed, so the log is current even if the process dies
// during the run.
void Log(const SoakOptions& options, const char* format, ...) {
  if (options.log == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(options.log, format, args);
  va_end(args);
  std::fflush(options.log);
}

}  // namespace

// Failures from the first offer on are collected in the tracker and copied to the report at the
// end. A fault that leaves the loop early therefore still goes through the drain, the release and
// the checks.
SoakReport RunSoak(const SoakOptions& options) {
  SoakReport report;
  Log(options,
      "soak: %lld frames, %d to %d frames per size over %d sizes per pass, "
      "%d warm-up passes, seed %u\n",
      static_cast<long long>(options.frames), options.frames_per_size_min,
      options.frames_per_size_max, kSizeCount, options.warmup_passes,
      options.seed);

  // Declared before the segmenter, so it is destroyed after it on each way out. The delegate
  // pointer has a deleter that does nothing, because the tracker lives on the stack.
  Tracker tracker(options);
  auto delegate = std::shared_ptr<Tracker>(&tracker, [](Tracker*) {});
  std::shared_ptr<ObservedVelmora> segmenter = Velmora::init<ObservedVelmora>();
  if (segmenter->kitGraph() == nullptr) {
    report.failures.push_back("the segmenter has no graph object");
    return report;
  }
  segmenter->setObserver(&tracker);
  segmenter->setDelegate(delegate);
  segmenter->startGraph();
  KitGraph& graph = *segmenter->kitGraph();

  std::mt19937 rng(options.seed);
  Schedule schedule(options, rng);
  FrameSource source;
  std::int64_t segment_left = 0;
  const Clock::time_point start = Clock::now();
  Clock::time_point last_log = start;
  std::int64_t last_log_offered = 0;
  bool stopped = false;
  // With 2 warm-up passes this turns true when the third pass begins. Until then samples raise the
  // warm-up peak, afterwards the measured one.
  auto measuring = [&] { return report.passes > options.warmup_passes; };
  auto sample = [&] {
    const std::size_t rss = ResidentBytes();
    const int threads = ThreadCount();
    if (measuring()) {
      report.measured_rss_peak = std::max(report.measured_rss_peak, rss);
      report.max_threads = std::max(report.max_threads, threads);
    } else {
      report.warmup_rss_peak = std::max(report.warmup_rss_peak, rss);
    }
    return std::make_pair(rss, threads);
  };

  for (std::int64_t i = 0; i < options.frames && !stopped; ++i) {
    if (segment_left == 0) {
      // The previous segment's frames go before its pool.
      source = FrameSource();
      if (schedule.Next()) {
        if (report.passes > 0) {
          // Sampled before passes is raised, so the end of the last warm-up pass still counts as
          // warm-up. The old source is already gone, so its pool is not held at this point.
          const auto [rss, threads] = sample();
          report.pass_end_rss.push_back(rss);
          if (report.passes == options.warmup_passes) {
            report.warmup_threads = threads;
          }
          Log(options, "pass %lld ended at %lld offered: rss %.1f MB\n",
              static_cast<long long>(report.passes),
              static_cast<long long>(report.offered), Megabytes(rss));
        }
        ++report.passes;
      }
      segment_left = schedule.frames;
      ++report.sizes;
      if (!source.Reset(schedule.size.width, schedule.size.height,
                        schedule.kind)) {
        tracker.Fail(absl::StrCat("cannot make a pool of ", schedule.size.width,
                                  "x", schedule.size.height, " frames"));
        break;
      }
    }
    --segment_left;
    PixelBufferRef frame = source.Next();
    if (!frame) {
      tracker.Fail("cannot make a frame");
      break;
    }
    // Must come before processVideoFrame: a worker thread may deliver the frame before that call
    // returns, and an index not yet noted would be recorded as a failure. The loop counter matches
    // the submission index because each offer uses up one timestamp.
    tracker.NoteOffered(i, source.width(), source.height());
    segmenter->processVideoFrame(frame.get());
    frame = PixelBufferRef();
    report.offered = i + 1;

    const int in_flight = graph.framesInFlight();
    report.max_in_flight = std::max(report.max_in_flight, in_flight);
    // Mostly wait for room as a well-behaved feeder would; sometimes offer
    // the next frame at once, to be refused.
    if (in_flight >= Velmora::kMaxFramesInFlight && rng() % 5 != 0) {
      // Read before the count is checked again, so a delivery that begins after this line ends the
      // wait at once instead of being missed.
      const std::int64_t seen = tracker.kit_deliveries();
      if (graph.framesInFlight() >= Velmora::kMaxFramesInFlight &&
          !tracker.WaitForDeliveryAfter(seen)) {
        tracker.Fail(absl::StrCat(
            "stalled: no frame delivered for ",
            std::chrono::duration_cast<std::chrono::seconds>(kPatience).count(),
            " s with ", graph.framesInFlight(), " in flight"));
        stopped = true;
      }
    }
    // Catches a stall that never fills the pipeline, which the wait above would not notice. If the
    // last delivery came at 1000 offers, offer 51001 trips it.
    if (report.offered - tracker.last_delivery_offered() >
        kOffersWithoutDelivery) {
      tracker.Fail(absl::StrCat("stalled: ", kOffersWithoutDelivery,
                                " offers without a delivery"));
      stopped = true;
    }
    // Logging needs both intervals to meet: with sample_every at 100 and log_every at 250, it
    // happens at 500, 1000 and so on.
    if (report.offered % options.sample_every == 0) {
      const auto [rss, threads] = sample();
      if (options.log_every > 0 && report.offered % options.log_every == 0) {
        const Clock::time_point now = Clock::now();
        const double rate =
            (report.offered - last_log_offered) /
            std::max(1e-9,
                     std::chrono::duration<double>(now - last_log).count());
        Log(options,
            "%9lld offered %9lld delivered  %6.0f offers/s  rss %7.1f MB  "
            "threads %3d  %4dx%-4d %s\n",
            static_cast<long long>(report.offered),
            static_cast<long long>(tracker.delivered()), rate, Megabytes(rss),
            threads, source.width(), source.height(),
            FrameKindName(source.kind()));
        last_log = now;
        last_log_offered = report.offered;
      }
    }
  }
  source = FrameSource();

  // Every accepted frame is delivered: the in-flight count drains.
  const Clock::time_point drain_deadline = Clock::now() + kPatience;
  while (graph.framesInFlight() > 0 && Clock::now() < drain_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (graph.framesInFlight() != 0) {
    tracker.Fail(absl::StrCat(graph.framesInFlight(),
                              " accepted frames were never delivered"));
  }
  // The last delivery may still be in the delegate.
  const Clock::time_point settle_deadline = Clock::now() + kPatience;
  // WillDeliver counts first and the delegate second, so equal counts mean that each announced
  // delivery has reached the delegate.
  while (tracker.delivered() < tracker.kit_deliveries() &&
         Clock::now() < settle_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  report.final_rss = ResidentBytes();
  report.delivered = tracker.delivered();
  report.masks_checked = tracker.masks_checked();
  // Once the drain has finished, an offer without a delivery was a refusal: 1000 offered and 940
  // delivered give 60 refused.
  report.refused = report.offered - tracker.kit_deliveries();
  if (tracker.kit_deliveries() != report.delivered) {
    tracker.Fail(absl::StrCat(tracker.kit_deliveries(),
                              " frames delivered by the graph object, ",
                              report.delivered, " reached the delegate"));
  }
  if (report.delivered == 0) tracker.Fail("no frame was delivered");

  // The order matters: after NoteReleasing a delivery may be dropped on its way to the delegate,
  // and after NoteReleased one that arrives there is a failure. The tracker is still alive to
  // record it.
  tracker.NoteReleasing();
  segmenter.reset();
  tracker.NoteReleased();
  // A delivery after the release would show now.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  if (report.max_in_flight > Velmora::kMaxFramesInFlight) {
    tracker.Fail(
        absl::StrCat(report.max_in_flight, " frames were in flight at once"));
  }
  if (measuring()) {
    if (report.measured_rss_peak >
        report.warmup_rss_peak + options.rss_growth_bound) {
      tracker.Fail(absl::StrFormat(
          "resident memory peaked at %.1f MB after a warm-up peak of %.1f MB",
          Megabytes(report.measured_rss_peak),
          Megabytes(report.warmup_rss_peak)));
    }
    // A pass is recorded when the next one begins, so the last pass has no entry. With 2 warm-up
    // passes and 5 begun, 4 entries exist: index 1 is the baseline, and indexes 2 and 3 are
    // compared with it and reported as passes 3 and 4.
    const std::size_t baseline = report.pass_end_rss[options.warmup_passes - 1];
    for (size_t p = options.warmup_passes; p < report.pass_end_rss.size();
         ++p) {
      if (report.pass_end_rss[p] > baseline + options.rss_growth_bound) {
        tracker.Fail(absl::StrFormat(
            "resident memory at the end of pass %d was %.1f MB, %.1f MB at "
            "the end of the warm-up",
            static_cast<int>(p + 1), Megabytes(report.pass_end_rss[p]),
            Megabytes(baseline)));
      }
    }
    if (report.max_threads > report.warmup_threads) {
      tracker.Fail(absl::StrCat("threads grew from ", report.warmup_threads,
                                " to ", report.max_threads));
    }
  }
  // Copied after the last check, so late deliveries and the memory and thread failures are
  // included.
  report.failures = tracker.failures();
  Log(options, "%s", Describe(report).c_str());
  return report;
}

// Builds the text from the report alone. The floor of 1e-9 seconds keeps the rates finite for a
// report with no running time.
std::string Describe(const SoakReport& report) {
  std::string ends;
  for (std::size_t rss : report.pass_end_rss) {
    absl::StrAppend(&ends, ends.empty() ? "" : " ",
                    absl::StrFormat("%.1f", Megabytes(rss)));
  }
  std::string text = absl::StrFormat(
      "soak: %s\n"
      "  frames   %lld offered, %lld delivered, %lld refused, at most %d in "
      "flight, %lld segments of one size over %lld passes, %lld masks "
      "checked\n"
      "  time     %.1f s, %.0f offers/s, %.0f deliveries/s\n"
      "  memory   warm-up peak %.1f MB, peak after it %.1f MB, %.1f MB at the "
      "end; at the end of each pass (MB): %s\n"
      "  threads  %d after the warm-up, at most %d later\n",
      report.ok() ? "passed" : "FAILED", static_cast<long long>(report.offered),
      static_cast<long long>(report.delivered),
      static_cast<long long>(report.refused), report.max_in_flight,
      static_cast<long long>(report.sizes),
      static_cast<long long>(report.passes),
      static_cast<long long>(report.masks_checked), report.seconds,
      report.offered / std::max(1e-9, report.seconds),
      report.delivered / std::max(1e-9, report.seconds),
      Megabytes(report.warmup_rss_peak), Megabytes(report.measured_rss_peak),
      Megabytes(report.final_rss), ends, report.warmup_threads,
      report.max_threads);
  for (const std::string& failure : report.failures) {
    absl::StrAppend(&text, "  failure  ", failure, "\n");
  }
  return text;
}

}  // namespace velmora::soak
