/*
 * Draws one status line over itself on stderr. Update and Clear share the mutex and drawn_, while
 * Line only formats, with no state of its own.
 */
#include "tools/velmora/progress_bar.h"

#include <algorithm>
#include <cstdio>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace velmora::cli {
namespace {

constexpr int kBarWidth = 30;
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

// Rounds to whole seconds and does not split off hours: 89.6 gives "1:30", 3600 gives "60:00".
std::string Duration(double seconds) {
  const long total = static_cast<long>(seconds + 0.5);
  return absl::StrFormat("%ld:%02ld", total / 60, total % 60);
}

}  // namespace

ProgressBar::ProgressBar(bool enabled, std::int64_t total)
    : enabled_(enabled),
      total_(total),
      start_(std::chrono::steady_clock::now()) {}

std::string ProgressBar::Line(std::int64_t done, std::int64_t total,
                              double seconds) {
  const double fps = seconds > 0 ? done / seconds : 0;
  if (total <= 0) {
    return absl::StrFormat("%lld frames  %.1f fps",
                           static_cast<long long>(done), fps);
  }
  // The total can be an estimate; the cap keeps the bar within its width and the time left from
  // going negative. For 45 of 120 frames after 9 s, 30 * 45 / 120 gives 11 marks, the rate is 5
  // fps, and 75 / 5 gives "0:15 left".
  const std::int64_t shown = std::min(done, total);
  const int filled = static_cast<int>(kBarWidth * shown / total);
  std::string line = absl::StrCat("[", std::string(filled, '#'),
                                  std::string(kBarWidth - filled, '.'), "] ");
  absl::StrAppendFormat(&line, "%lld/%lld frames  %.1f fps",
                        static_cast<long long>(shown),
                        static_cast<long long>(total), fps);
  if (fps > 0) {
    absl::StrAppend(&line, "  ", Duration((total - shown) / fps), " left");
  }
  return line;
}

void ProgressBar::Update(std::int64_t done) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  // The last frame is exempt from the throttle, so a full bar is not skipped.
  if (drawn_ && now - last_draw_ < kRedrawEvery && done != total_) return;
  last_draw_ = now;
  drawn_ = true;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  std::fprintf(stderr, "\r\033[K%s", Line(done, total_, seconds).c_str());
  std::fflush(stderr);
}

void ProgressBar::Clear() {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!drawn_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace velmora::cli
