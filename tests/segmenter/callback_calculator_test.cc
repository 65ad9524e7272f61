// The callback stage delivers one packet at a time, in timestamp order, even
// when a configuration asks for parallel calls of its node.
#include "kit/calculators/core/callback_calculator.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/framework/calculator.pb.h"
#include "kit/framework/calculator_graph.h"
#include "kit/framework/packet.h"
#include "kit/framework/timestamp.h"

namespace kit {
namespace {

// Sends 64 packets through a graph whose single node is the callback stage, configured for up to 8
// parallel calls, and checks that calls neither overlap nor change order. The callback itself
// keeps the number of calls in progress, the highest such number and the timestamps seen, which
// are read after the run has ended.
TEST(CallbackCalculatorTest, DeliversOneAtATimeDespiteMaxInFlight) {
  CalculatorGraphConfig config;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"pb(
        input_stream: "in"
        node {
          calculator: "CallbackCalculator"
          input_stream: "in"
          input_side_packet: "CALLBACK:callback"
          max_in_flight: 8
        }
      )pb",
      &config));

  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  std::mutex mutex;
  std::vector<int64_t> seen;
  PacketCallback callback = [&](const Packet& packet) {
    const int now = ++running;
    int most = most_running.load();
    // Raises the maximum without a lock. A failed exchange reloads most, and the loop ends once
    // the stored value is at least now.
    while (now > most && !most_running.compare_exchange_weak(most, now)) {
    }
    // Stretches each call so that parallel calls would overlap and be counted.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    {
      // Keeps the vector intact if calls do overlap, so that the test fails on its count instead.
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(packet.Timestamp().Value());
    }
    --running;
  };

  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(config).ok());
  ASSERT_TRUE(
      graph.StartRun({{"callback", MakePacket<PacketCallback>(callback)}})
          .ok());
  constexpr int kPackets = 64;
  for (int i = 0; i < kPackets; ++i) {
    ASSERT_TRUE(
        graph.AddPacketToInputStream("in", MakePacket<int>(i).At(Timestamp(i)))
            .ok());
  }
  // The run ends once its inputs are closed, so this has to precede the wait.
  ASSERT_TRUE(graph.CloseAllInputStreams().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());

  EXPECT_EQ(most_running.load(), 1);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kPackets));
  for (int i = 0; i < kPackets; ++i) EXPECT_EQ(seen[i], i);
}

}  // namespace
}  // namespace kit
