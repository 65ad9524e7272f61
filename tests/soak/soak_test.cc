// The short form of the soak (tools/soak/soak.h): frames through one
// segmenter over the library's real pipeline with changing sizes, churning
// pools and a sometimes slow delegate. velmora_soak runs the long form.
#include "tools/soak/soak.h"

#include <algorithm>
#include <cstdio>

#include "gtest/gtest.h"
#include "tools/soak/sanitizers.h"

namespace velmora::soak {
namespace {

constexpr bool kSanitized = velmora::soak::kSanitizedBuild;

TEST(VelmoraSoakTest, RealPipelineStaysCorrectAndFlat) {
  SoakOptions options;
  options.frames = VELMORA_SOAK_FRAMES;
  // About three passes over the 24 sizes (more than the pipeline keeps
  // pools for), the first the warm-up.
  options.frames_per_size_min = std::max(10, VELMORA_SOAK_FRAMES / 100);
  options.frames_per_size_max = std::max(20, VELMORA_SOAK_FRAMES / 50);
  options.warmup_passes = 1;
  options.log_every = 0;
  // The two frames in flight run side by side, so how many masks are in use
  // at once, and kept idle in the pools after, differs more from pass to
  // pass than it did while they mostly took turns: the peak after the
  // warm-up exceeded its peak by 12-38 MB over 18 runs on a loaded machine.
  // Six masks of the largest frames (8 MB each) leave room for that; a leak
  // of frames or masks grows past it within a pass.
  options.rss_growth_bound = std::size_t{48} << 20;
  // The sanitizers' allocators hold freed memory back (in quarantine, say),
  // so resident memory tells nothing there; only threads are checked.
  if (kSanitized) options.rss_growth_bound = std::size_t{1} << 40;
  const SoakReport report = RunSoak(options);
  std::printf("%s", Describe(report).c_str());
  EXPECT_TRUE(report.ok()) << Describe(report);
  EXPECT_EQ(report.offered, options.frames);
  EXPECT_GT(report.delivered, options.frames / 2);
  EXPECT_GT(report.refused, 0);
  EXPECT_LE(report.max_in_flight, 2);
}

}  // namespace
}  // namespace velmora::soak
