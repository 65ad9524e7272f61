// Segmenters over the library's real pipeline, released at random points
// while frames are in flight, one after another in one process.
//
// Each round makes a segmenter, starts it (or, now and then, does not),
// offers a random number of frames (none in some rounds) with random pauses,
// and releases it at one of these moments, chosen at random:
//   - at once, with whatever is in flight;
//   - while a delivery is inside the delegate (which is slow then);
//   - from inside a delivery: the delegate drops the last reference itself.
// What the rounds check, and report as failures:
//   - every release returns: a watchdog that sees a round run past a
//     generous time writes the round's number and aborts the process, since
//     a hung release cannot be recovered from;
//   - no delivery reaches a delegate once its segmenter's release has begun
//     (from inside a delivery) or returned (from the feeding thread);
//   - deliveries within a round come in frame order, each of its frame's
//     size;
//   - after each round the process's threads come back to the count they had
//     before the first round (the run of a segmenter released from inside a
//     delivery ends on a thread of its own, which is waited for).
// Leaks show at exit under LeakSanitizer.
//
// RunTeardowns blocks the calling thread. One run at a time per process.
#ifndef VELMORA_TOOLS_SOAK_TEARDOWN_H_
#define VELMORA_TOOLS_SOAK_TEARDOWN_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace velmora::soak {

struct TeardownOptions {
  int rounds = 1000;
  std::uint32_t seed = 1;
  // Frames offered in a round: 0 to this many.
  int max_frames = 12;
  // Lines every this many rounds; null log for none.
  int log_every = 100;
  std::FILE* log = nullptr;
};

struct TeardownReport {
  int rounds = 0;
  int unstarted = 0;        // rounds that never started their segmenter
  int during_delivery = 0;  // releases while a delivery was in the delegate
  int inside_delivery = 0;  // releases from inside a delivery
  std::int64_t offered = 0;
  std::int64_t delivered = 0;
  double seconds = 0;
  double longest_release_ms = 0;
  int threads_before = 0;
  int most_threads_after_round = 0;
  std::vector<std::string> failures;

  bool ok() const { return failures.empty(); }
};

TeardownReport RunTeardowns(const TeardownOptions& options);

std::string Describe(const TeardownReport& report);

}  // namespace velmora::soak

#endif  // VELMORA_TOOLS_SOAK_TEARDOWN_H_
