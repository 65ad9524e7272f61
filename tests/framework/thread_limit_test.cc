// A process that may start no more threads: a graph whose pools cannot start
// their workers fails its start with a clear error. std::thread reports the
// failure by throwing std::system_error, which used to escape the pool's
// constructor and end the process (a graph resource asking for two pools of
// 256 threads did so under a limit of 300).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "kit/framework/calculator_graph.h"
#include "kit/framework/thread_pool_executor.h"
#include "tests/framework/test_calculators.h"

namespace kit::testing {
namespace {

// In the child of a death test: as a user with no other processes, with a
// limit of a few threads. False when the limit cannot be had.
bool LimitThreads() {
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
    return false;
  }
  const rlimit limit{8, 8};
  return ::setrlimit(RLIMIT_NPROC, &limit) == 0;
}

TEST(ThreadLimitTest, PoolsThatCannotStartFailTheStart) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to run the child as a user with no other "
                    "processes under a thread limit";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!LimitThreads()) std::_Exit(2);
        ThreadPoolExecutor pool(64);
        if (pool.StartStatus().code() != absl::StatusCode::kResourceExhausted ||
            pool.NumThreads() >= 64) {
          std::_Exit(3);
        }
        CalculatorGraph graph;
        if (!graph
                 .Initialize(ParseConfig(R"pb(
                   input_stream: "in"
                   num_threads: 64
                   node { calculator: "SinkCalculator" input_stream: "in" }
                 )pb"))
                 .ok()) {
          std::_Exit(4);
        }
        absl::Status status = graph.StartRun({});
        std::_Exit(status.code() == absl::StatusCode::kResourceExhausted &&
                           absl::StrContains(status.message(),
                                             "ThreadPoolExecutor started only")
                       ? 0
                       : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kit::testing
