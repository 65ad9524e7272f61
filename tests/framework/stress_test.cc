// Many packets through chains of stages on the worker pool: order, no loss,
// no duplicates, and runs that end by cancel or by closing their inputs
// while packets are in flight.
#include <atomic>
#include <thread>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "kit/framework/calculator_graph.h"
#include "tests/framework/test_calculators.h"

namespace kit::testing {
namespace {

CalculatorGraphConfig Chain(int stages, int max_queue_size) {
  CalculatorGraphConfig config;
  config.add_input_stream("s0");
  config.set_max_queue_size(max_queue_size);
  for (int i = 0; i < stages; ++i) {
    auto* node = config.add_node();
    node->set_calculator("PassThroughCalculator");
    node->add_input_stream(absl::StrCat("s", i));
    node->add_output_stream(i + 1 == stages ? "out" : absl::StrCat("s", i + 1));
  }
  return config;
}

// Checks the packets carry 0..n-1 in order at timestamps 0..n-1.
void ExpectInOrder(const std::vector<Packet>& packets, size_t n) {
  ASSERT_EQ(packets.size(), n);
  for (size_t i = 0; i < n; ++i) {
    if (packets[i].Get<int>() != static_cast<int>(i) ||
        packets[i].Timestamp() != Timestamp(static_cast<int64_t>(i))) {
      FAIL() << "packet " << i << " holds " << packets[i].Get<int>() << " at "
             << packets[i].Timestamp();
    }
  }
}

TEST(StressTest, HundredThousandPacketsThroughFiveStages) {
  constexpr int kPackets = 100000;
  for (int max_queue_size : {0, 2}) {
    SCOPED_TRACE(max_queue_size);
    CalculatorGraph graph;
    ASSERT_TRUE(graph.Initialize(Chain(5, max_queue_size)).ok());
    Collector out;
    ASSERT_TRUE(out.Attach(graph, "out").ok());
    ASSERT_TRUE(graph.StartRun({}).ok());
    for (int i = 0; i < kPackets; ++i) {
      ASSERT_TRUE(
          graph
              .AddPacketToInputStream("s0", MakePacket<int>(i).At(Timestamp(i)))
              .ok());
    }
    ASSERT_TRUE(graph.CloseAllInputStreams().ok());
    ASSERT_TRUE(graph.WaitUntilDone().ok());
    ExpectInOrder(out.Packets(), kPackets);
  }
}

// Two producer threads feed the two inputs of a synchronising node; every
// timestamp pairs up.
TEST(StressTest, TwoProducersMeetAtEveryTimestamp) {
  constexpr int kPackets = 20000;
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ParseConfig(R"pb(
                    input_stream: "a"
                    input_stream: "b"
                    max_queue_size: 4
                    node {
                      calculator: "PassThroughCalculator"
                      input_stream: "a"
                      output_stream: "a1"
                    }
                    node {
                      calculator: "PassThroughCalculator"
                      input_stream: "b"
                      output_stream: "b1"
                    }
                    node {
                      calculator: "PairCalculator"
                      input_stream: "A:a1"
                      input_stream: "B:b1"
                      output_stream: "out"
                    }
                  )pb"))
                  .ok());
  Collector out;
  ASSERT_TRUE(out.Attach(graph, "out").ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  auto produce = [&](const char* stream) {
    for (int i = 0; i < kPackets; ++i) {
      ASSERT_TRUE(graph
                      .AddPacketToInputStream(
                          stream, MakePacket<int>(i).At(Timestamp(i)))
                      .ok());
    }
    ASSERT_TRUE(graph.CloseInputStream(stream).ok());
  };
  std::thread a(produce, "a");
  std::thread b(produce, "b");
  a.join();
  b.join();
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  std::vector<int64_t> timestamps = out.Timestamps();
  ASSERT_EQ(timestamps.size(), static_cast<size_t>(kPackets));
  for (int i = 0; i < kPackets; ++i) ASSERT_EQ(timestamps[i], i);
  EXPECT_EQ(out.Ints(), std::vector<int>(kPackets, 3));
}

// Cancel while a producer is adding as fast as it can: the run ends as
// cancelled, the producer's adds start failing, and what arrived is an
// in-order prefix.
TEST(StressTest, CancelMidStream) {
  for (int max_queue_size : {0, 1}) {
    SCOPED_TRACE(max_queue_size);
    CalculatorGraph graph;
    ASSERT_TRUE(graph.Initialize(Chain(5, max_queue_size)).ok());
    Collector out;
    ASSERT_TRUE(out.Attach(graph, "out").ok());
    ASSERT_TRUE(graph.StartRun({}).ok());
    std::atomic<int> added{0};
    std::thread producer([&] {
      for (int i = 0; i < 10000000; ++i) {
        if (!graph
                 .AddPacketToInputStream("s0",
                                         MakePacket<int>(i).At(Timestamp(i)))
                 .ok()) {
          return;
        }
        added = i + 1;
      }
    });
    ASSERT_TRUE(out.WaitFor(1000));
    graph.Cancel();
    EXPECT_EQ(graph.WaitUntilDone().code(), absl::StatusCode::kCancelled);
    producer.join();
    std::vector<Packet> packets = out.Packets();
    ASSERT_GE(packets.size(), 1000u);
    EXPECT_LE(packets.size(), static_cast<size_t>(added.load()));
    ExpectInOrder(packets, packets.size());
  }
}

// Closing the inputs while packets are still in the chain delivers all of
// them before the run ends.
TEST(StressTest, CloseWhilePacketsAreInFlight) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(Chain(5, 3)).ok());
  Collector out;
  ASSERT_TRUE(out.Attach(graph, "out").ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  std::thread producer([&] {
    for (int i = 0; i < 5000; ++i) {
      ASSERT_TRUE(
          graph
              .AddPacketToInputStream("s0", MakePacket<int>(i).At(Timestamp(i)))
              .ok());
    }
    ASSERT_TRUE(graph.CloseAllInputStreams().ok());
  });
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  producer.join();
  ExpectInOrder(out.Packets(), 5000);
}

// Very long chains, as a damaged or hostile configuration may hold: no step
// of validation or of the run may recurse per node (the stack would run
// out) or take quadratic time.
TEST(StressTest, LongChainsOfStreamsAndSidePackets) {
  constexpr int kNodes = 20000;
  CalculatorGraphConfig config = Chain(kNodes, 0);
  // A chain of side packets beside it: node i opens after node i-1.
  for (int i = 0; i < kNodes; ++i) {
    auto* node = config.add_node();
    node->set_calculator("IntSourceCalculator");
    if (i > 0) node->add_input_side_packet(absl::StrCat("VALUE:v", i - 1));
    node->add_output_side_packet(absl::StrCat("v", i));
  }
  auto* reader = config.add_node();
  reader->set_calculator("SidePacketReaderCalculator");
  reader->add_input_stream("out");
  reader->add_output_stream("value");
  reader->add_input_side_packet(absl::StrCat("VALUE:v", kNodes - 1));
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(config).ok());
  Collector out;
  ASSERT_TRUE(out.Attach(graph, "value").ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  ASSERT_TRUE(
      graph.AddPacketToInputStream("s0", MakePacket<int>(1).At(Timestamp(1)))
          .ok());
  ASSERT_TRUE(graph.CloseAllInputStreams().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  EXPECT_EQ(out.Ints(), std::vector<int>({42}));
}

}  // namespace
}  // namespace kit::testing
