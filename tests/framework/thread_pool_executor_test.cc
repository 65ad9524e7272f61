// The thread pool executor: its default size (one worker per free core,
// capped, the free cores following the calling thread's affinity mask) and
// which sleeping worker a task wakes.
#include "kit/framework/thread_pool_executor.h"

#include <sched.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "gtest/gtest.h"
#include "kit/framework/executor.h"
#include "tests/platform/one_cpu.h"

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
    ASSERT_TRUE(velmora::testing::PinThisThreadToOneCpu());
    EXPECT_EQ(DefaultThreadCount(), 1);
    ThreadPoolExecutor pool(0);
    EXPECT_EQ(pool.NumThreads(), 1);
  });
  pinned.join();
}

// Work that comes now and then, each task after every worker has gone to
// sleep, wakes the worker that slept last: the one that ran the previous
// task, whose cache still holds its work. (Waking the longest sleeper
// instead would hand the tasks round all four workers.)
TEST(ThreadPoolExecutorTest, ATaskWakesTheWorkerThatSleptLast) {
  ThreadPoolExecutor pool(4);
  std::set<std::thread::id> workers;
  for (int round = 0; round < 20; ++round) {
    // Longer than a worker's spin before it sleeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::promise<std::thread::id> ran;
    pool.Schedule([&ran] { ran.set_value(std::this_thread::get_id()); });
    workers.insert(ran.get_future().get());
  }
  EXPECT_LE(workers.size(), 2u);
}

}  // namespace
}  // namespace kit
