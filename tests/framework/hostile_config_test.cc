// Graph configurations found by fuzzing that once took the process down;
// each must now end in a clear error instead.
#include <string>

#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "kit/framework/calculator_graph.h"
#include "tests/framework/test_calculators.h"

namespace kit::testing {
namespace {

// A stage that takes one type, fed by a stage that may emit any type, gets a
// packet of another type: the run fails naming the stream, the node and both
// types, before the stage could read the packet as its own type (which used
// to abort the process in Packet::Get).
TEST(HostileConfigTest, PacketOfAnotherTypeFromAnAnyTypedProducerFailsTheRun) {
  struct Case {
    const char* name;
    const char* config;
    const char* stream;
  };
  const Case cases[] = {
      {"side packet turned stream", R"pb(
         input_stream: "in"
         node {
           calculator: "ConstantSidePacketCalculator"
           output_side_packet: "PACKET:number"
           options {
             [kit.ConstantSidePacketCalculatorOptions.ext] {
               packet { int_value: 3 }
             }
           }
         }
         node {
           calculator: "KitInternalSidePacketToPacketStreamCalculator"
           input_side_packet: "number"
           output_stream: "numbers"
         }
         node {
           calculator: "ImageToTensorCalculator"
           input_stream: "IMAGE_GPU:numbers"
           output_stream: "TENSORS:tensors"
           options {
             [kit.ImageToTensorCalculatorOptions.ext] {
               output_tensor_width: 8
               output_tensor_height: 8
             }
           }
         }
       )pb",
       "numbers"},
      {"switch", R"pb(
         input_stream: "in"
         node {
           calculator: "SwitchContainer"
           input_stream: "IMAGE_GPU:in"
           output_stream: "TENSORS:tensors"
           options {
             [kit.SwitchContainerOptions.ext] {
               contained_node {
                 calculator: "ImageToTensorCalculator"
                 options {
                   [kit.ImageToTensorCalculatorOptions.ext] {
                     output_tensor_width: 8
                     output_tensor_height: 8
                   }
                 }
               }
             }
           }
         }
       )pb",
       "c0_in_s0"},
      {"flow limiter", R"pb(
         input_stream: "in"
         node {
           calculator: "FlowLimiterCalculator"
           input_stream: "in"
           output_stream: "limited"
         }
         node {
           calculator: "ImageToTensorCalculator"
           input_stream: "IMAGE_GPU:limited"
           output_stream: "TENSORS:tensors"
           options {
             [kit.ImageToTensorCalculatorOptions.ext] {
               output_tensor_width: 8
               output_tensor_height: 8
             }
           }
         }
       )pb",
       "limited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CalculatorGraph graph;
    ASSERT_TRUE(graph.Initialize(ParseConfig(c.config)).ok());
    ASSERT_TRUE(graph.StartRun({}).ok());
    // Ints where the stage takes GpuBuffers.
    (void)graph.AddPacketToInputStream("in",
                                       MakePacket<int>(1).At(Timestamp(0)));
    (void)graph.CloseAllInputStreams();
    absl::Status status = graph.WaitUntilDone();
    EXPECT_FALSE(status.ok());
    EXPECT_TRUE(absl::StrContains(status.message(), c.stream)) << status;
    EXPECT_TRUE(absl::StrContains(status.message(), "takes kit::GpuBuffer"))
        << status;
    EXPECT_TRUE(
        absl::StrContains(status.message(), "The packet holds type int"))
        << status;
  }
}

}  // namespace
}  // namespace kit::testing
