// The small stages: constant side packets of every value type, side packets
// turned into streams, the packet callbacks and their targets, the callback
// with a header, and the packet generator wrapper that can only refuse.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kit/calculators/core/callback_calculator.h"
#include "kit/calculators/util/callback_packet_target.h"
#include "kit/calculators/util/callback_with_header_calculator.h"
#include "tests/calculators/graph_runner.h"

namespace kit::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// GraphRunner hands back results from streams, so the seven side packets are first turned into
// streams by text appended to the same config, then read with the C++ type that belongs to each
// option field.
TEST(ConstantSidePacketTest, EmitsEachValueWithItsType) {
  GraphRunner runner;
  // The index in PACKET:n picks the packet block at that position, so ports and blocks must stay
  // in step. The wide values show up a lossy path: 18446744073709551615 is the greatest uint64_t,
  // -1.5e300 lies beyond float, and -9223372036854775805 is three above the least int64_t, which a
  // double cannot hold exactly.
  std::string config =
      "node { calculator: \"ConstantSidePacketCalculator\"\n"
      " output_side_packet: \"PACKET:0:i\" output_side_packet: \"PACKET:1:f\""
      " output_side_packet: \"PACKET:2:b\" output_side_packet: \"PACKET:3:s\""
      " output_side_packet: \"PACKET:4:u\" output_side_packet: \"PACKET:5:d\""
      " output_side_packet: \"PACKET:6:l\"\n"
      " options { [kit.ConstantSidePacketCalculatorOptions.ext] {"
      " packet { int_value: -7 } packet { float_value: 0.25 }"
      " packet { bool_value: true } packet { string_value: \"a/b.tflite\" }"
      " packet { uint64_value: 18446744073709551615 }"
      " packet { double_value: -1.5e300 }"
      " packet { int64_value: -9223372036854775805 } } } }\n";
  std::vector<std::string> streams;
  for (const char* name : {"i", "f", "b", "s", "u", "d", "l"}) {
    // For "i" this carries side packet i into stream i_s. The same derived name goes into the list
    // handed to Run, which names the streams read back below.
    absl::StrAppend(&config,
                    SidePacketAsStream(name, absl::StrCat(name, "_s")));
    streams.push_back(absl::StrCat(name, "_s"));
  }
  ASSERT_TRUE(runner.Run(config, streams).ok());
  EXPECT_THAT(runner.Values<int>("i_s"), ElementsAre(-7));
  EXPECT_THAT(runner.Values<float>("f_s"), ElementsAre(0.25f));
  EXPECT_THAT(runner.Values<bool>("b_s"), ElementsAre(true));
  EXPECT_THAT(runner.Values<std::string>("s_s"), ElementsAre("a/b.tflite"));
  EXPECT_THAT(runner.Values<uint64_t>("u_s"),
              ElementsAre(UINT64_C(18446744073709551615)));
  EXPECT_THAT(runner.Values<double>("d_s"), ElementsAre(-1.5e300));
  EXPECT_THAT(runner.Values<int64_t>("l_s"),
              ElementsAre(INT64_C(-9223372036854775805)));
  // The side packet leaves as a stream of one packet at PostStream.
  EXPECT_THAT(runner.Timestamps("i_s"),
              ElementsAre(Timestamp::PostStream().Value()));
}

TEST(ConstantSidePacketTest, RefusesMismatchedConfigurations) {
  struct Case {
    const char* ports;
    const char* packets;
    const char* error;
  };
  // The first two cases give too few and too many packets for one port. The third has matching
  // counts, one port and one packet, so just the tag is at fault. The last has matching counts and
  // the right tag, but its packet block sets none of the value fields.
  for (const Case& test : {
           Case{"output_side_packet: \"PACKET:0:a\"", "",
                "one PACKET output side packet per configured packet"},
           Case{"output_side_packet: \"PACKET:0:a\"",
                "packet { int_value: 1 } packet { int_value: 2 }",
                "one PACKET output side packet per configured packet"},
           Case{"output_side_packet: \"OTHER:a\"", "packet { int_value: 1 }",
                "one PACKET output side packet per configured packet"},
           Case{"output_side_packet: \"PACKET:0:a\"", "packet { }",
                "packet 0 sets no value"},
       }) {
    SCOPED_TRACE(absl::StrCat(test.ports, " / ", test.packets));
    GraphRunner runner;
    absl::Status status = runner.Initialize(
        absl::StrCat("node { calculator: \"ConstantSidePacketCalculator\" ",
                     test.ports,
                     " options { [kit.ConstantSidePacketCalculatorOptions.ext] "
                     "{ ",
                     test.packets, " } } }"),
        {});
    // An OK status has an empty message, so this check also fails if Initialize accepts the
    // configuration.
    EXPECT_THAT(status.message(), HasSubstr(test.error));
  }
}

// The first node finds the target by its name and puts out a callback as a side packet; the second
// calls it for the packets on "in". What arrived is then read from the target's store, not from an
// observed stream.
TEST(CallbackPacketTest, CollectsThroughANamedTarget) {
  struct Case {
    const char* type;
    std::vector<int64_t> timestamps_sent;
    std::vector<int64_t> kept;  // timestamps in Packets(), or of the kept one
  };
  const int64_t post = Timestamp::PostStream().Value();
  // A vector target keeps all three packets. A post-stream target passes over 1 and 2 and keeps
  // the packet at PostStream; if none comes, as in the last case, it stays empty.
  for (const Case& test : {Case{"VECTOR_PACKET", {1, 2, 3}, {1, 2, 3}},
                           Case{"POST_STREAM_PACKET", {1, 2, post}, {post}},
                           Case{"POST_STREAM_PACKET", {1, 2}, {}}}) {
    SCOPED_TRACE(test.type);
    // Declared before the runner, the target is destroyed after it, so it outlives the graph whose
    // callback writes to it. A new one per case also keeps packets of an earlier case out.
    CallbackPacketTarget target;
    GraphRunner runner;
    ASSERT_TRUE(
        runner
            .Initialize(
                absl::StrCat(
                    "input_stream: \"in\"\n"
                    "node { calculator: \"CallbackPacketCalculator\""
                    " output_side_packet: \"callback\" options {"
                    " [kit.CallbackPacketCalculatorOptions.ext] { type: ",
                    test.type, " target: \"", target.name(),
                    "\" } } }\n"
                    "node { calculator: \"CallbackCalculator\""
                    " input_stream: \"in\""
                    " input_side_packet: \"CALLBACK:callback\" }"),
                {})
            .ok());
    ASSERT_TRUE(runner.Start().ok());
    // Timestamps in a stream must rise, so post stands last in its list. The remainder is taken in
    // 64 bits before the cast, which makes even PostStream's value fit an int.
    for (int64_t t : test.timestamps_sent) {
      ASSERT_TRUE(
          runner.graph()
              .AddPacketToInputStream(
                  "in",
                  MakePacket<int>(static_cast<int>(t % 100)).At(Timestamp(t)))
              .ok());
    }
    // Finish comes before the store is read, so that the packets sent have been through the
    // callback.
    ASSERT_TRUE(runner.Finish().ok());
    std::vector<int64_t> kept;
    if (std::string(test.type) == "VECTOR_PACKET") {
      for (const Packet& p : target.store().Packets()) {
        kept.push_back(p.Timestamp().Value());
      }
    } else if (!target.store().PostStreamPacket().IsEmpty()) {
      kept.push_back(target.store().PostStreamPacket().Timestamp().Value());
    }
    EXPECT_EQ(kept, test.kept);
  }
}

TEST(CallbackPacketTest, RefusesUnknownTargetsAndTypes) {
  struct Case {
    const char* options;
    const char* error;
    // True when Initialize must refuse the options by themselves; false when the options are
    // complete but the name has no target behind it, which shows up after Initialize has
    // succeeded.
    bool at_initialize;
  };
  for (const Case& test : {
           Case{"type: VECTOR_PACKET target: \"0x7ffe12345678\"",
                "no callback target is registered under the name "
                "\"0x7ffe12345678\"",
                false},
           Case{"type: VECTOR_PACKET", "needs the name of a callback target",
                true},
           Case{"target: \"callback_packet_target_1\"",
                "VECTOR_PACKET or POST_STREAM_PACKET", true},
       }) {
    SCOPED_TRACE(test.options);
    GraphRunner runner;
    // Run covers both initialisation and the run itself, so one status carries either kind of
    // refusal, and IsInitialized afterwards tells which step it came from.
    absl::Status status = runner.Run(
        absl::StrCat("node { calculator: \"CallbackPacketCalculator\""
                     " output_side_packet: \"callback\" options {"
                     " [kit.CallbackPacketCalculatorOptions.ext] { ",
                     test.options, " } } }\n",
                     SidePacketAsStream("callback", "callback_stream")),
        {"callback_stream"});
    EXPECT_THAT(status.message(), HasSubstr(test.error));
    EXPECT_EQ(runner.graph().IsInitialized(), !test.at_initialize);
  }
}

TEST(CallbackWithHeaderTest, CallsWithTheFirstHeader) {
  std::vector<std::string> calls;
  std::mutex mutex;
  // The callback may be called from a graph thread, so calls is guarded while it is written. It is
  // read below without the lock, after Finish has returned.
  PacketWithHeaderCallback callback = [&](const Packet& input,
                                          const Packet& header) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(absl::StrCat(input.Get<int>(), "@",
                                 input.Timestamp().Value(), " with ",
                                 header.Get<std::string>()));
  };
  GraphRunner runner;
  ASSERT_TRUE(runner
                  .Initialize("input_stream: \"in\" input_stream: \"header\"\n"
                              "node { calculator: "
                              "\"CallbackWithHeaderCalculator\""
                              " input_stream: \"INPUT:in\""
                              " input_stream: \"HEADER:header\""
                              " input_side_packet: \"CALLBACK:callback\" }",
                              {})
                  .ok());
  ASSERT_TRUE(
      runner
          .Start({{"callback", MakePacket<PacketWithHeaderCallback>(callback)}})
          .ok());
  auto add = [&](const char* stream, Packet packet, int64_t t) {
    return runner.graph().AddPacketToInputStream(stream,
                                                 packet.At(Timestamp(t)));
  };
  ASSERT_TRUE(add("header", MakePacket<std::string>("first"), 0).ok());
  ASSERT_TRUE(add("in", MakePacket<int>(5), 1).ok());
  // The second header shares timestamp 2 with input 6 and still is not used: the header seen first
  // stays in force, so 6 and 7 are both reported with "first".
  ASSERT_TRUE(add("header", MakePacket<std::string>("second"), 2).ok());
  ASSERT_TRUE(add("in", MakePacket<int>(6), 2).ok());
  ASSERT_TRUE(add("in", MakePacket<int>(7), 3).ok());
  ASSERT_TRUE(runner.Finish().ok());
  EXPECT_THAT(
      calls, ElementsAre("5@1 with first", "6@2 with first", "7@3 with first"));
}

TEST(CallbackWithHeaderTest, InputBeforeAnyHeaderFails) {
  GraphRunner runner;
  ASSERT_TRUE(runner
                  .Initialize("input_stream: \"in\" input_stream: \"header\"\n"
                              "node { calculator: "
                              "\"CallbackWithHeaderCalculator\""
                              " input_stream: \"INPUT:in\""
                              " input_stream: \"HEADER:header\""
                              " input_side_packet: \"CALLBACK:callback\" }",
                              {})
                  .ok());
  // Captured by reference, and it has to stay 0: the node must fail before it reaches the
  // callback, since it has no header to pass.
  int calls = 0;
  ASSERT_TRUE(
      runner
          .Start({{"callback",
                   MakePacket<PacketWithHeaderCallback>(
                       [&calls](const Packet&, const Packet&) { ++calls; })}})
          .ok());
  // The add itself succeeds, because the fault is found by the node and not at the graph input; it
  // comes back from Finish.
  ASSERT_TRUE(
      runner.graph()
          .AddPacketToInputStream("in", MakePacket<int>(1).At(Timestamp(1)))
          .ok());
  EXPECT_THAT(runner.Finish().message(),
              HasSubstr("came before any packet on HEADER"));
  EXPECT_EQ(calls, 0);
}

TEST(SidePacketToStreamTest, NeedsOneStreamPerSidePacket) {
  GraphRunner runner;
  // Two untagged side packets face a single output stream, so the second would have nowhere to go,
  // and the node is refused at Initialize.
  absl::Status status = runner.Initialize(
      "node { calculator: \"KitInternalSidePacketToPacketStreamCalculator\""
      " input_side_packet: \"a\" input_side_packet: \"b\""
      " output_stream: \"a_stream\" }",
      {});
  EXPECT_THAT(status.message(), HasSubstr("as many untagged output streams"));
}

TEST(PacketGeneratorWrapperTest, RefusesForNoGeneratorIsRegistered) {
  // Both cases fail at Initialize but with different messages: options that name a generator get
  // that name back, and options without one are asked for a name.
  for (const char* options :
       {"",
        "[kit.PacketGeneratorWrapperCalculatorOptions.ext] { "
        "packet_generator: \"SomeGenerator\" }"}) {
    SCOPED_TRACE(options);
    GraphRunner runner;
    absl::Status status = runner.Initialize(
        absl::StrCat("node { calculator: \"PacketGeneratorWrapperCalculator\""
                     " output_side_packet: \"out\" options { ",
                     options, " } }"),
        {});
    EXPECT_FALSE(status.ok());
    EXPECT_THAT(status.message(),
                HasSubstr(*options ? "no packet generator is registered under "
                                     "the name \"SomeGenerator\""
                                   : "needs the name of a packet generator"));
  }
}

}  // namespace
}  // namespace kit::testing
