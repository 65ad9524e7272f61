// The free-core count's reading of control-group quotas, and its bound by
// the affinity mask.
#include "platform/cpu_cores.h"

#include <sched.h>

#include <optional>
#include <thread>

#include "gtest/gtest.h"
#include "tests/platform/one_cpu.h"

namespace velmora {
namespace {

TEST(CpuCoresTest, QuotasGiveWholeCoresRoundedUp) {
  struct Case {
    const char* cpu_max;
    std::optional<int> cores;
  };
  for (const Case& c : {
           Case{"max 100000\n", std::nullopt},
           Case{"100000 100000\n", 1},
           Case{"150000 100000\n", 2},
           Case{"50000 100000", 1},
           Case{"400000 100000", 4},
           Case{"0 100000", std::nullopt},
           Case{"100000", std::nullopt},
           Case{"", std::nullopt},
           Case{"lots 100000", std::nullopt},
           Case{"100000 0", std::nullopt},
       }) {
    EXPECT_EQ(CoresFromCpuMax(c.cpu_max), c.cores) << c.cpu_max;
  }
  EXPECT_EQ(CoresFromCfsQuota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(CoresFromCfsQuota("250000\n", "100000\n"), 3);
  EXPECT_EQ(CoresFromCfsQuota("", ""), std::nullopt);
}

TEST(CpuCoresTest, FollowsTheAffinityMask) {
  const int all = FreeCores();
  EXPECT_GE(all, 1);
  std::thread pinned([] {
    ASSERT_TRUE(velmora::testing::PinThisThreadToOneCpu());
    EXPECT_EQ(FreeCores(), 1);
  });
  pinned.join();
  // The mask is the thread's own: the caller's count is unchanged.
  EXPECT_EQ(FreeCores(), all);
}

}  // namespace
}  // namespace velmora
