// The progress line of `velmora segment` on stderr, while it works: frames
// done of the total, frames per second and the time left, redrawn in place
// at most ten times a second. Shown only when stderr is a terminal; Clear
// removes it before the summary. Update may be called from any thread.
#ifndef VELMORA_TOOLS_VELMORA_PROGRESS_BAR_H_
#define VELMORA_TOOLS_VELMORA_PROGRESS_BAR_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace velmora::cli {

class ProgressBar {
 public:
  // `total` 0 when unknown. Draws nothing unless `enabled`.
  ProgressBar(bool enabled, std::int64_t total);

  void Update(std::int64_t done);
  void Clear();

  // The line for `done` frames after `seconds` (no bar without a total).
  static std::string Line(std::int64_t done, std::int64_t total,
                          double seconds);

 private:
  const bool enabled_;
  const std::int64_t total_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_draw_{};
  bool drawn_ = false;
};

}  // namespace velmora::cli

#endif  // VELMORA_TOOLS_VELMORA_PROGRESS_BAR_H_
