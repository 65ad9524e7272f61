// The default executor's size: one worker per free core, capped, and the
// free cores follow the calling thread's affinity mask.
#include <sched.h>

#include <thread>

#include "gtest/gtest.h"
#include "kit/framework/executor.h"
#include "kit/framework/thread_pool_executor.h"

namespace kit {
namespace {

TEST(DefaultThreadsTest, OneWorkerPerFreeCoreUpToTheCap) {
  struct Case {
    int free_cores;
    int threads;
  };
  for (const Case& c :
       {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{5, 5},
        Case{kMaxDefaultExecutorThreads, kMaxDefaultExecutorThreads},
        Case{15, kMaxDefaultExecutorThreads},
        Case{1 << 20, kMaxDefaultExecutorThreads}}) {
    EXPECT_EQ(DefaultThreadCountFor(c.free_cores), c.threads) << c.free_cores;
  }
}

// A pool made on a thread that may run on one CPU (as under `taskset -c 3`)
// has one worker, whatever the machine's size.
TEST(DefaultThreadsTest, AnUnsizedPoolFollowsTheAffinityMask) {
  std::thread pinned([] {
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
    int first = 0;
    while (!CPU_ISSET(first, &mask)) ++first;
    CPU_ZERO(&mask);
    CPU_SET(first, &mask);
    ASSERT_EQ(sched_setaffinity(0, sizeof(mask), &mask), 0);
    EXPECT_EQ(DefaultThreadCount(), 1);
    ThreadPoolExecutor pool(0);
    EXPECT_EQ(pool.NumThreads(), 1);
  });
  pinned.join();
}

}  // namespace
}  // namespace kit
