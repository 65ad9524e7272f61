// Graphs that run on an executor they do not own (SetExecutor): the graph
// must not be freed while one of the executor's workers is still inside a
// task of its run. The model-stage fuzzer found a worker that had seen the
// run's task count reach zero, and was on its way into the end-of-run
// check, when the test's own thread declared the run done, returned from
// WaitUntilDone and destroyed the graph: the worker then locked the freed
// run's mutex.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "absl/strings/str_replace.h"
#include "gtest/gtest.h"
#include "kit/framework/calculator_graph.h"
#include "kit/framework/graph_run.h"
#include "kit/framework/thread_pool_executor.h"
#include "tests/framework/test_calculators.h"

namespace kit::testing {
namespace {

// Holds the first worker that enters the end-of-run check after Arm(), long
// enough for the test's thread to end the run and destroy the graph.
struct IdleHook {
  static inline std::atomic<bool> armed{false};
  static inline std::atomic<bool> entered{false};
  static inline std::atomic<bool> left{false};
  static inline std::thread::id test_thread;

  static void Hook() {
    if (std::this_thread::get_id() == test_thread) return;
    bool expected = true;
    if (!armed.compare_exchange_strong(expected, false)) return;
    entered.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    left.store(true);
  }
};

TEST(SharedExecutorTest, TheGraphGoesOnlyAfterItsLastWorkerHasLeft) {
  IdleHook::test_thread = std::this_thread::get_id();
  GraphRun::SetIdleHookForTesting(&IdleHook::Hook);
  auto executor = std::make_shared<ThreadPoolExecutor>(3, "shared");
  auto graph = std::make_unique<CalculatorGraph>();
  ASSERT_TRUE(graph
                  ->Initialize(ParseConfig(R"pb(
                    input_stream: "in"
                    node {
                      calculator: "GateCalculator"
                      input_stream: "in"
                      output_stream: "gated"
                    }
                    node { calculator: "SinkCalculator" input_stream: "gated" }
                  )pb"))
                  .ok());
  auto gate = std::make_shared<TestGate>();
  ASSERT_TRUE(graph->SetServiceObject(kTestGate, gate).ok());
  ASSERT_TRUE(graph->SetExecutor("", executor).ok());
  ASSERT_TRUE(graph->StartRun({}).ok());
  ASSERT_TRUE(
      graph->AddPacketToInputStream("in", MakePacket<int>(1).At(Timestamp(0)))
          .ok());
  // The packet waits at the gate on a worker while this thread closes the
  // input, so this thread's part of the run ends first; the worker that
  // closes the sink once the gate opens is held on its way into the check.
  while (gate->Waiting() == 0) std::this_thread::yield();
  IdleHook::armed.store(true);
  ASSERT_TRUE(graph->CloseAllInputStreams().ok());
  gate->Open(1);
  while (!IdleHook::entered.load()) std::this_thread::yield();
  // This thread ends the run meanwhile (another worker runs the stop) and
  // destroys the graph as soon as WaitUntilDone returns.
  graph->Cancel();
  (void)graph->WaitUntilDone();
  graph.reset();
  EXPECT_TRUE(IdleHook::left.load())
      << "the graph was destroyed while a worker was still inside its run";
  GraphRun::SetIdleHookForTesting(nullptr);
  while (!IdleHook::left.load()) std::this_thread::yield();
}

// Many short runs, failing and draining, on one shared executor, each graph
// destroyed at once: the sanitizers report any worker that touches a run
// after its graph has gone.
TEST(SharedExecutorTest, ShortRunsOnOneExecutor) {
  auto executor = std::make_shared<ThreadPoolExecutor>(3, "shared");
  const std::string text = R"pb(
    input_stream: "in"
    node {
      calculator: "PassThroughCalculator"
      input_stream: "in"
      output_stream: "a"
    }
    node { calculator: "$STAGE" input_stream: "a" output_stream: "b" }
    node { calculator: "SinkCalculator" input_stream: "b" }
  )pb";
  for (const char* stage : {"FailOpenCalculator", "PassThroughCalculator"}) {
    const CalculatorGraphConfig config =
        ParseConfig(absl::StrReplaceAll(text, {{"$STAGE", stage}}));
    for (int i = 0; i < 300; ++i) {
      auto graph = std::make_unique<CalculatorGraph>();
      ASSERT_TRUE(graph->Initialize(config).ok());
      ASSERT_TRUE(graph->SetExecutor("", executor).ok());
      ASSERT_TRUE(graph->StartRun({}).ok());
      for (int t = 0; t < 3; ++t) {
        (void)graph->AddPacketToInputStream(
            "in", MakePacket<int>(t).At(Timestamp(t)));
      }
      (void)graph->CloseAllInputStreams();
      (void)graph->WaitUntilDone();
    }
  }
}

}  // namespace
}  // namespace kit::testing
