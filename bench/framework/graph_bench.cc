// Cost of moving packets through the graph runtime, beside a bare two-thread
// hand-off (a mutex + condition variable queue) measured in the same run.
//
//   BM_BareHandoff           producer thread -> consumer thread, streaming
//   BM_BareHandoffInFlight2  the same with at most 2 items in flight
//   BM_Chain/N/Q             graph input -> N pass-through stages, streaming,
//                            max_queue_size Q (-1: no limit, as the bare
//                            queue; 0: the default 100, so the producer is
//                            throttled)
//   BM_ChainInFlight2/N      the same with at most 2 packets in flight
// Counters: wall_ns and cpu_ns per item (per item per stage for chains,
// CPU of the whole process), items_per_second.
#include <time.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "benchmark/benchmark.h"
#include "kit/framework/calculator_base.h"
#include "kit/framework/calculator_graph.h"
#include "kit/framework/calculator_registry.h"

namespace kit {
namespace {

constexpr int kItems = 20000;

double ProcessCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double WallSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Counts delivered items and lets a producer wait for room.
class InFlight {
 public:
  void Delivered() {
    std::lock_guard<std::mutex> lock(mu_);
    ++delivered_;
    cv_.notify_one();
  }
  void WaitForRoom(int64_t sent, int64_t limit) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return sent - delivered_ < limit; });
  }
  void WaitForAll(int64_t sent) { WaitForRoom(sent, 1); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t delivered_ = 0;
};

void Report(benchmark::State& state, double wall, double cpu, int64_t items,
            int stages) {
  double per = static_cast<double>(items) * stages;
  state.counters["wall_ns"] = wall * 1e9 / per;
  state.counters["cpu_ns"] = cpu * 1e9 / per;
  state.counters["items_per_second"] = items / wall;
}

// The reference: one producer, one consumer thread, a locked deque.
void BareHandoff(benchmark::State& state, int64_t limit) {
  double wall = 0, cpu = 0;
  int64_t items = 0;
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<int> queue;
    bool done = false;
    InFlight in_flight;
    std::thread consumer([&] {
      while (true) {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return !queue.empty() || done; });
        if (queue.empty()) return;
        int item = queue.front();
        queue.pop_front();
        lock.unlock();
        benchmark::DoNotOptimize(item);
        in_flight.Delivered();
      }
    });
    double wall0 = WallSeconds(), cpu0 = ProcessCpuSeconds();
    for (int i = 0; i < kItems; ++i) {
      if (limit > 0) in_flight.WaitForRoom(i, limit);
      {
        std::lock_guard<std::mutex> lock(mu);
        queue.push_back(i);
      }
      cv.notify_one();
    }
    in_flight.WaitForAll(kItems);
    wall += WallSeconds() - wall0;
    cpu += ProcessCpuSeconds() - cpu0;
    items += kItems;
    {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
    }
    cv.notify_one();
    consumer.join();
  }
  Report(state, wall, cpu, items, 1);
}

void BM_BareHandoff(benchmark::State& state) { BareHandoff(state, 0); }
void BM_BareHandoffInFlight2(benchmark::State& state) { BareHandoff(state, 2); }

void Chain(benchmark::State& state, int64_t limit) {
  const int stages = static_cast<int>(state.range(0));
  CalculatorGraphConfig config;
  config.add_input_stream("s0");
  if (state.range(1) != 0) config.set_max_queue_size(state.range(1));
  for (int i = 0; i < stages; ++i) {
    auto* node = config.add_node();
    node->set_calculator("BenchPassThroughCalculator");
    node->add_input_stream(absl::StrCat("s", i));
    node->add_output_stream(absl::StrCat("s", i + 1));
  }
  double wall = 0, cpu = 0;
  int64_t items = 0;
  for (auto _ : state) {
    CalculatorGraph graph;
    InFlight in_flight;
    if (!graph.Initialize(config).ok() ||
        !graph
             .ObserveOutputStream(absl::StrCat("s", stages),
                                  [&](const Packet&) {
                                    in_flight.Delivered();
                                    return absl::OkStatus();
                                  })
             .ok() ||
        !graph.StartRun({}).ok()) {
      state.SkipWithError("graph did not start");
      return;
    }
    Packet payload = MakePacket<int>(7);
    double wall0 = WallSeconds(), cpu0 = ProcessCpuSeconds();
    for (int i = 0; i < kItems; ++i) {
      if (limit > 0) in_flight.WaitForRoom(i, limit);
      if (!graph.AddPacketToInputStream("s0", payload.At(Timestamp(i))).ok()) {
        state.SkipWithError("add failed");
        return;
      }
    }
    in_flight.WaitForAll(kItems);
    wall += WallSeconds() - wall0;
    cpu += ProcessCpuSeconds() - cpu0;
    items += kItems;
    graph.CloseAllInputStreams().IgnoreError();
    graph.WaitUntilDone().IgnoreError();
  }
  // The observer is a stage too: count it with the chain.
  Report(state, wall, cpu, items, stages + 1);
}

void BM_Chain(benchmark::State& state) { Chain(state, 0); }
void BM_ChainInFlight2(benchmark::State& state) { Chain(state, 2); }

BENCHMARK(BM_BareHandoff)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareHandoffInFlight2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Chain)
    ->Args({1, -1})
    ->Args({5, -1})
    ->Args({1, 0})
    ->Args({5, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ChainInFlight2)
    ->Args({1, 0})
    ->Args({5, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace kit
