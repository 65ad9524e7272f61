// Segmenters over the library's real pipeline released at random points
// while frames are in flight (tools/soak/teardown.h): no release hangs, no
// delivery comes late, no thread stays behind, and nothing leaks (shown at
// exit under LeakSanitizer). The environment variable
// VELMORA_TEARDOWN_ROUNDS sets the number of rounds for a run by hand.
#include "tools/soak/teardown.h"

#include <cstdio>
#include <cstdlib>

#include "gtest/gtest.h"

namespace velmora::soak {
namespace {

TEST(VelmoraTeardownTest, ReleasedAtRandomPointsWhileFramesAreInFlight) {
  TeardownOptions options;
  options.rounds = VELMORA_TEARDOWN_ROUNDS;
  if (const char* rounds = std::getenv("VELMORA_TEARDOWN_ROUNDS")) {
    options.rounds = std::atoi(rounds);
  }
  options.log = stdout;
  options.log_every = 100;
  const TeardownReport report = RunTeardowns(options);
  EXPECT_TRUE(report.ok()) << Describe(report);
  EXPECT_EQ(report.rounds, options.rounds);
  EXPECT_GT(report.delivered, 0);
  if (options.rounds >= 50) {
    EXPECT_GT(report.inside_delivery, 0);
    EXPECT_GT(report.during_delivery, 0);
  }
}

}  // namespace
}  // namespace velmora::soak
