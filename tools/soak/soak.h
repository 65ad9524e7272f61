// A long run of the segmenter over the library's real pipeline (its graph
// resource and shipped models): frames are offered as a camera would offer
// them, as fast as the limit of 2 in flight lets them through and sometimes
// faster, in sizes that change every few thousand frames (more sizes than
// the pipeline keeps pools for, so its pools are evicted and made again),
// made by pools of the caller's that come and go, as fresh buffers, or
// wrapped around the caller's memory; the delegate is sometimes slow.
//
// What the run checks, and reports as failures:
//   - the graph object never counts more than 2 frames in flight;
//   - every delivery is one accepted frame's mask, of that frame's size,
//     in frame order, never one frame twice (frames are told apart by the
//     timestamp each submission uses up), and reaches the delegate once;
//   - every accepted frame is delivered: once the feeding stops, the
//     in-flight count drains to 0 (a lost frame would hold its slot forever);
//   - no stall: some frame is delivered within a generous time;
//   - sampled masks have the mask layout (red equal to alpha, green and blue
//     0);
//   - resident memory is flat after the warm-up passes: its peak after them
//     exceeds their peak by no more than `rss_growth_bound`, and at the end
//     of every later pass (the same point of the same order of sizes, so the
//     pipeline's pools hold the same buffers) it exceeds its value at the
//     end of the warm-up by no more than the same bound;
//   - the thread count after the warm-up never exceeds its count at the end
//     of the warm-up.
//
// RunSoak blocks its calling thread, which feeds the frames; deliveries
// arrive on the pipeline's threads. One run at a time per process.
#ifndef VELMORA_TOOLS_SOAK_SOAK_H_
#define VELMORA_TOOLS_SOAK_SOAK_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace velmora::soak {

struct SoakOptions {
  std::int64_t frames = 1000000;  // frames offered
  // The sizes come in one order, pass after pass; memory and threads are
  // measured after this many passes.
  int warmup_passes = 2;
  // Frames offered at one size, drawn evenly from this range.
  int frames_per_size_min = 2000;
  int frames_per_size_max = 4000;
  std::uint32_t seed = 1;
  // Frames between samples of memory and threads, and between log lines.
  std::int64_t sample_every = 1000;
  std::int64_t log_every = 20000;
  // The pipeline keeps idle buffers for its 16 most recent frame sizes, as
  // many as were in use at once, so its memory at one point of a pass varies
  // by a few masks of the largest frames (8 MB each at 1920x1080).
  std::size_t rss_growth_bound = std::size_t{32} << 20;
  // One in this many deliveries sleeps 1 to 10 ms, one in
  // `very_slow_delivery_every` 50 ms; 0 never.
  int slow_delivery_every = 200;
  int very_slow_delivery_every = 20000;
  // One in this many deliveries has its whole mask checked; 0 never.
  int check_mask_every = 97;
  // Where progress lines go; null for none.
  std::FILE* log = nullptr;
};

struct SoakReport {
  std::int64_t offered = 0;
  std::int64_t delivered = 0;  // through the segmenter to its delegate
  std::int64_t refused = 0;    // offered while 2 were in flight
  std::int64_t sizes = 0;      // size changes
  std::int64_t masks_checked = 0;
  int max_in_flight = 0;
  double seconds = 0;
  std::int64_t passes = 0;                // begun
  std::size_t warmup_rss_peak = 0;        // bytes
  std::size_t measured_rss_peak = 0;      // after the warm-up
  std::vector<std::size_t> pass_end_rss;  // at the end of each pass
  std::size_t final_rss = 0;
  int warmup_threads = 0;  // at the end of the warm-up
  int max_threads = 0;     // after the warm-up
  std::vector<std::string> failures;

  bool ok() const { return failures.empty(); }
};

SoakReport RunSoak(const SoakOptions& options);

// The report as lines of text.
std::string Describe(const SoakReport& report);

}  // namespace velmora::soak

#endif  // VELMORA_TOOLS_SOAK_SOAK_H_
