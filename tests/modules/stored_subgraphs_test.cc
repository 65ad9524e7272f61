// The stored definitions of "VelmoraGpu" and "VelmoraModelLoader", decoded
// field by field: the wire order (nodes first, then the graph-level fields),
// every node's calculator, ports and options, option values written out
// where they equal their defaults, and nothing else stored.
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "gmock/gmock.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/wire_format_lite.h"
#include "gtest/gtest.h"
#include "kit/calculators/core/constant_side_packet_calculator.pb.h"
#include "kit/calculators/core/switch_container.pb.h"
#include "kit/calculators/tensor/image_to_tensor_calculator.pb.h"
#include "kit/calculators/tensor/tensors_to_segmentation_calculator.pb.h"
#include "kit/calculators/tflite/tflite_custom_op_resolver_calculator.pb.h"
#include "kit/calculators/util/local_file_contents_calculator.pb.h"
#include "kit/framework/calculator.pb.h"
#include "kit/framework/subgraph.h"
#include "modules/velmora/stored_subgraph.h"
#include "modules/velmora/velmora_subgraphs.h"

namespace velmora {
namespace {

using kit::CalculatorGraphConfig;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The field numbers of the top-level message, in wire order.
std::vector<int> TopLevelFieldOrder(absl::string_view bytes) {
  // The stream reads straight from the view without copying it, so the bytes must outlive this
  // call.
  google::protobuf::io::CodedInputStream input(
      reinterpret_cast<const uint8_t*>(bytes.data()),
      static_cast<int>(bytes.size()));
  std::vector<int> fields;
  // ReadTag returns 0 at the end of the input, which is no valid tag and so ends the loop. It also
  // returns 0 for a tag it can't read. In that case the list comes out short and the caller's
  // exact comparison shows it.
  while (uint32_t tag = input.ReadTag()) {
    // A tag packs the field number above three bits of wire type. The byte 0x0a is 10, so 10 >> 3
    // gives field 1 and the low bits give wire type 2, length-delimited.
    fields.push_back(
        google::protobuf::internal::WireFormatLite::GetTagFieldNumber(tag));
    // Skipping steps over the whole payload, nested messages included, so the next tag read is
    // again a top-level one and the fields inside a node are not listed.
    if (!google::protobuf::internal::WireFormatLite::SkipField(&input, tag)) {
      ADD_FAILURE() << "damaged bytes";
      break;
    }
  }
  return fields;
}

// Uses EXPECT because a fatal ASSERT can't be used in a function that returns a value. After a
// failed parse the test still goes on with whatever was read.
CalculatorGraphConfig Parse(absl::string_view bytes) {
  CalculatorGraphConfig config;
  EXPECT_TRUE(
      config.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  return config;
}

// What no stored node carries.
void ExpectOnlyStoredNodeFields(const CalculatorGraphConfig::Node& node) {
  // These checks ask for presence, not value: a field stored with its default value would count as
  // present and fail. The calculator's name is printed because one call covers one node out of
  // several.
  EXPECT_FALSE(node.has_name()) << node.calculator();
  EXPECT_FALSE(node.has_input_stream_handler()) << node.calculator();
  EXPECT_FALSE(node.has_output_stream_handler()) << node.calculator();
  EXPECT_FALSE(node.has_executor()) << node.calculator();
  EXPECT_FALSE(node.has_max_in_flight()) << node.calculator();
  EXPECT_THAT(node.input_stream_info(), IsEmpty()) << node.calculator();
}

// Leaves out the output side packets and the type, since the two definitions differ there and
// their own tests compare them.
void ExpectOnlyStoredGraphFields(const CalculatorGraphConfig& config) {
  EXPECT_THAT(config.packet_generator(), IsEmpty());
  EXPECT_THAT(config.status_handler(), IsEmpty());
  EXPECT_THAT(config.executor(), IsEmpty());
  EXPECT_FALSE(config.has_num_threads());
  EXPECT_FALSE(config.has_max_queue_size());
  EXPECT_FALSE(config.has_input_stream_handler());
  EXPECT_FALSE(config.has_output_stream_handler());
  EXPECT_FALSE(config.has_options());
  EXPECT_FALSE(config.has_package());
  // Reaches just the graph's direct nodes. Nodes held inside a switch's options are not part of
  // this list, so the tests below check those one by one.
  for (const auto& node : config.node()) ExpectOnlyStoredNodeFields(node);
}

// Works on the raw bytes as well as the parsed message, because parsing loses the order in which
// the fields were written.
TEST(StoredSubgraphsTest, VelmoraGpuGraphLevelFieldsFollowTheNodes) {
  const absl::string_view bytes = VelmoraGpuConfigBytes();
  // 7 nodes (field 1), then input_stream (5), output_stream (6),
  // input_side_packet (7) and type (14).
  EXPECT_THAT(TopLevelFieldOrder(bytes),
              ElementsAre(1, 1, 1, 1, 1, 1, 1, 5, 6, 7, 14));
  const CalculatorGraphConfig config = Parse(bytes);
  EXPECT_EQ(config.type(), "VelmoraGpu");
  EXPECT_THAT(config.input_stream(), ElementsAre("IMAGE:image"));
  EXPECT_THAT(config.output_stream(),
              ElementsAre("SEGMENTATION_MASK:segmentation_mask"));
  EXPECT_THAT(config.input_side_packet(),
              ElementsAre("MODEL_SELECTION:model_selection"));
  EXPECT_THAT(config.output_side_packet(), IsEmpty());
  ExpectOnlyStoredGraphFields(config);
}

// The expected ports of one node. An empty list means that the node must store no port of that
// kind, not that the ports go unchecked.
struct NodeRow {
  std::string calculator;
  std::vector<std::string> input_stream;
  std::vector<std::string> output_stream;
  std::vector<std::string> input_side_packet;
  std::vector<std::string> output_side_packet;
  // Tells just whether options are stored. Their contents are compared in the tests that read the
  // extensions.
  bool has_options;
};

void ExpectNodes(const CalculatorGraphConfig& config,
                 const std::vector<NodeRow>& rows) {
  // Checked first because the loop indexes the config by row. A failed ASSERT leaves this function
  // but not the test that called it.
  ASSERT_EQ(config.node_size(), static_cast<int>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& node = config.node(static_cast<int>(i));
    const NodeRow& row = rows[i];
    // Counts from 1 in the failure message, so index 0 of the switch graph reads "node 1
    // SwitchContainer".
    SCOPED_TRACE("node " + std::to_string(i + 1) + " " + row.calculator);
    EXPECT_EQ(node.calculator(), row.calculator);
    // Compares the number and order of the entries too, so swapped ports fail even when the same
    // names are present.
    EXPECT_THAT(node.input_stream(),
                ::testing::ElementsAreArray(row.input_stream));
    EXPECT_THAT(node.output_stream(),
                ::testing::ElementsAreArray(row.output_stream));
    EXPECT_THAT(node.input_side_packet(),
                ::testing::ElementsAreArray(row.input_side_packet));
    EXPECT_THAT(node.output_side_packet(),
                ::testing::ElementsAreArray(row.output_side_packet));
    EXPECT_EQ(node.has_options(), row.has_options);
  }
}

// The rows follow the data: image becomes input_tensors, inference turns those into
// output_tensors, and these together with input_size give mask_image, which is finally converted
// to segmentation_mask. Nodes are joined by the name after the colon, so a name changed in one row
// must change in the rows that use it. The first and last names are also the graph's own input and
// output.
TEST(StoredSubgraphsTest, VelmoraGpuNodesInStoredOrder) {
  const CalculatorGraphConfig config = Parse(VelmoraGpuConfigBytes());
  ExpectNodes(config, {
                          {"SwitchContainer",
                           {"IMAGE_GPU:image"},
                           {"TENSORS:input_tensors"},
                           {"SELECT:model_selection"},
                           {},
                           true},
                          {"TfLiteCustomOpResolverCalculator",
                           {},
                           {},
                           {},
                           {"op_resolver"},
                           true},
                          {"VelmoraModelLoader",
                           {},
                           {},
                           {"MODEL_SELECTION:model_selection"},
                           {"MODEL:model"},
                           false},
                          {"InferenceCalculator",
                           {"TENSORS:input_tensors"},
                           {"TENSORS:output_tensors"},
                           {"MODEL:model", "CUSTOM_OP_RESOLVER:op_resolver"},
                           {},
                           false},
                          {"ImagePropertiesCalculator",
                           {"IMAGE_GPU:image"},
                           {"SIZE:input_size"},
                           {},
                           {},
                           false},
                          {"TensorsToSegmentationCalculator",
                           {"TENSORS:output_tensors", "OUTPUT_SIZE:input_size"},
                           {"MASK:mask_image"},
                           {},
                           {},
                           true},
                          {"FromImageCalculator",
                           {"IMAGE:mask_image"},
                           {"IMAGE_GPU:segmentation_mask"},
                           {},
                           {},
                           false},
                      });
}

// Reads nodes 0, 1 and 5, the ones whose rows above expect options. Each option is tested for
// presence before its value, because a getter returns the declared default for an unset field and
// the value alone would not show that it was stored.
TEST(StoredSubgraphsTest, VelmoraGpuOptionsAreWrittenOutInFull) {
  const CalculatorGraphConfig config = Parse(VelmoraGpuConfigBytes());
  ASSERT_EQ(config.node_size(), 7);

  const auto& frame_switch =
      config.node(0).options().GetExtension(kit::SwitchContainerOptions::ext);
  // GetExtension returns a default message when the extension is absent, so its result can't show
  // whether the options carry this type at all.
  ASSERT_TRUE(
      config.node(0).options().HasExtension(kit::SwitchContainerOptions::ext));
  ASSERT_TRUE(frame_switch.has_select());
  EXPECT_EQ(frame_switch.select(), 0);
  EXPECT_FALSE(frame_switch.has_enable());
  // Guards the indexing in the loop below, which reads contained nodes 0 and 1.
  ASSERT_EQ(frame_switch.contained_node_size(), 2);
  // Indexed by channel: channel 0 makes a 256 x 256 tensor and channel 1 one 256 wide and 144
  // high. The width is the same for both.
  const int heights[] = {256, 144};
  for (int channel = 0; channel < 2; ++channel) {
    SCOPED_TRACE("channel " + std::to_string(channel));
    const auto& contained = frame_switch.contained_node(channel);
    EXPECT_EQ(contained.calculator(), "ImageToTensorCalculator");
    // The contained nodes store no ports of their own. The streams and the selecting side packet
    // are listed on the switch node around them.
    EXPECT_THAT(contained.input_stream(), IsEmpty());
    EXPECT_THAT(contained.output_stream(), IsEmpty());
    EXPECT_THAT(contained.input_side_packet(), IsEmpty());
    // These nodes sit inside an options extension, so the walk over the graph's nodes does not
    // reach them.
    ExpectOnlyStoredNodeFields(contained);
    ASSERT_TRUE(contained.options().HasExtension(
        kit::ImageToTensorCalculatorOptions::ext));
    const auto& o = contained.options().GetExtension(
        kit::ImageToTensorCalculatorOptions::ext);
    ASSERT_TRUE(o.has_output_tensor_width());
    ASSERT_TRUE(o.has_output_tensor_height());
    ASSERT_TRUE(o.has_keep_aspect_ratio());
    // The range is a nested message, so its own presence is required first and then that of each
    // bound. A minimum of 0 would otherwise look the same as one never stored.
    ASSERT_TRUE(o.has_output_tensor_float_range());
    ASSERT_TRUE(o.output_tensor_float_range().has_min());
    ASSERT_TRUE(o.output_tensor_float_range().has_max());
    ASSERT_TRUE(o.has_gpu_origin());
    ASSERT_TRUE(o.has_border_mode());
    EXPECT_EQ(o.output_tensor_width(), 256);
    EXPECT_EQ(o.output_tensor_height(), heights[channel]);
    EXPECT_FALSE(o.keep_aspect_ratio());
    EXPECT_EQ(o.output_tensor_float_range().min(), 0.0f);
    EXPECT_EQ(o.output_tensor_float_range().max(), 1.0f);
    EXPECT_EQ(o.gpu_origin(), kit::GpuOrigin::TOP_LEFT);
    // The wire carries an enum as its number, so the number is pinned next to the name: the stored
    // 2 has to mean TOP_LEFT.
    EXPECT_EQ(static_cast<int>(o.gpu_origin()), 2);
    EXPECT_EQ(o.border_mode(),
              kit::ImageToTensorCalculatorOptions::BORDER_ZERO);
    EXPECT_EQ(static_cast<int>(o.border_mode()), 1);
  }

  // Needs no HasExtension check: if the extension were absent, the default message returned here
  // would have no use_gpu and the next line would fail.
  const auto& resolver = config.node(1).options().GetExtension(
      kit::TfLiteCustomOpResolverCalculatorOptions::ext);
  ASSERT_TRUE(resolver.has_use_gpu());
  EXPECT_TRUE(resolver.use_gpu());

  const auto& segmentation = config.node(5).options().GetExtension(
      kit::TensorsToSegmentationCalculatorOptions::ext);
  ASSERT_TRUE(segmentation.has_gpu_origin());
  ASSERT_TRUE(segmentation.has_activation());
  // Unlike the two options above it, this one must stay unset, so a definition that spelled it out
  // would fail even with the default value.
  EXPECT_FALSE(segmentation.has_output_layer_index());
  EXPECT_EQ(segmentation.gpu_origin(), kit::GpuOrigin::TOP_LEFT);
  EXPECT_EQ(segmentation.activation(),
            kit::TensorsToSegmentationCalculatorOptions::NONE);
}

// This graph has no streams; it is a chain of side packets. model_selection picks model_path, the
// file's contents become model_blob, and that becomes the model handed out as MODEL.
TEST(StoredSubgraphsTest, VelmoraModelLoaderIsStoredAsDefined) {
  const absl::string_view bytes = VelmoraModelLoaderConfigBytes();
  // 3 nodes, then input_side_packet (7), output_side_packet (8), type (14).
  EXPECT_THAT(TopLevelFieldOrder(bytes), ElementsAre(1, 1, 1, 7, 8, 14));
  const CalculatorGraphConfig config = Parse(bytes);
  EXPECT_EQ(config.type(), "VelmoraModelLoader");
  EXPECT_THAT(config.input_stream(), IsEmpty());
  EXPECT_THAT(config.output_stream(), IsEmpty());
  EXPECT_THAT(config.input_side_packet(),
              ElementsAre("MODEL_SELECTION:model_selection"));
  EXPECT_THAT(config.output_side_packet(), ElementsAre("MODEL:model"));
  ExpectOnlyStoredGraphFields(config);
  ExpectNodes(config, {
                          {"SwitchContainer",
                           {},
                           {},
                           {"SELECT:model_selection"},
                           {"PACKET:model_path"},
                           true},
                          {"LocalFileContentsCalculator",
                           {},
                           {},
                           {"FILE_PATH:model_path"},
                           {"CONTENTS:model_blob"},
                           true},
                          {"TfLiteModelCalculator",
                           {},
                           {},
                           {"MODEL_BLOB:model_blob"},
                           {"MODEL:model"},
                           false},
                      });

  const auto& path_switch =
      config.node(0).options().GetExtension(kit::SwitchContainerOptions::ext);
  ASSERT_TRUE(path_switch.has_select());
  EXPECT_EQ(path_switch.select(), 0);
  EXPECT_FALSE(path_switch.has_enable());
  ASSERT_EQ(path_switch.contained_node_size(), 2);
  // Must keep the channel order of the tensor switch in the other graph, as both switches select
  // by model_selection. Channel 0 pairs this first file with the 256 x 256 tensor, and channel 1
  // pairs the landscape file with the 256 x 144 one.
  const char* paths[] = {"kit/modules/velmora/velmora.tflite",
                         "kit/modules/velmora/velmora_landscape.tflite"};
  for (int channel = 0; channel < 2; ++channel) {
    const auto& contained = path_switch.contained_node(channel);
    EXPECT_EQ(contained.calculator(), "ConstantSidePacketCalculator");
    // The path leaves through the switch's own PACKET port, so the contained node names no output.
    EXPECT_THAT(contained.output_side_packet(), IsEmpty());
    ExpectOnlyStoredNodeFields(contained);
    const auto& constant = contained.options().GetExtension(
        kit::ConstantSidePacketCalculatorOptions::ext);
    // Guards packet(0) below and also rules out a second constant.
    ASSERT_EQ(constant.packet_size(), 1);
    // Shows that the constant is held as a string, since string_value() on a packet of another
    // kind would just return its default.
    ASSERT_TRUE(constant.packet(0).has_string_value());
    EXPECT_EQ(constant.packet(0).string_value(), paths[channel]);
  }

  const auto& contents = config.node(1).options().GetExtension(
      kit::LocalFileContentsCalculatorOptions::ext);
  // Stored as an explicit false: presence is required here and the value on the next line.
  ASSERT_TRUE(contents.has_text_mode());
  EXPECT_FALSE(contents.text_mode());
}

TEST(StoredSubgraphsTest, RegisteredAndParsedAfreshForEveryExpansion) {
  // Both definitions begin with a SwitchContainer, which the last check in the loop relies on.
  for (const char* type : {kVelmoraGpuType, kVelmoraModelLoaderType}) {
    auto factory = kit::SubgraphRegistry::Get().Lookup(type);
    ASSERT_TRUE(factory.ok()) << type;
    CalculatorGraphConfig::Node calling_node;
    calling_node.set_calculator(type);
    // A stream that neither definition has. If the calling node were merged into the result, it
    // would show up in the first config but not in the second, which gets an empty node.
    calling_node.add_input_stream("IGNORED:x");
    auto first = (*factory)()->GetConfig(calling_node);
    auto second = (*factory)()->GetConfig(CalculatorGraphConfig::Node());
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first->type(), type);
    // The calling node changes nothing, and each call gets its own copy.
    EXPECT_EQ(first->SerializeAsString(), second->SerializeAsString());
    // Equal bytes alone would not rule out one shared config. Changing the first result and asking
    // again does, since the change would then show in the third.
    first->mutable_node(0)->set_calculator("Changed");
    auto third = (*factory)()->GetConfig(calling_node);
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(third->node(0).calculator(), "SwitchContainer");
  }
}

TEST(StoredSubgraphsTest, BytesThatDoNotParseGiveAnInternalError) {
  // Copied into a string so that it can be cut, leaving the stored bytes as they are.
  const std::string whole(VelmoraGpuConfigBytes());
  // In the second entry 0x0a opens a node and the next five bytes are the length 4294967295, with
  // nothing after it. In the third each byte has its continuation bit set, so the tag never ends.
  const std::vector<std::string> damaged = {
      whole.substr(0, whole.size() / 2),           // cut inside a node
      std::string("\x0a\xff\xff\xff\xff\x0f", 6),  // length past the end
      std::string("\xff\xff\xff", 3),              // an invalid tag
  };
  for (const std::string& bytes : damaged) {
    // Construction accepts the damaged bytes; the error comes from GetConfig, as a status.
    StoredSubgraph subgraph(bytes);
    auto config = subgraph.GetConfig(CalculatorGraphConfig::Node());
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.status().code(), absl::StatusCode::kInternal);
    EXPECT_EQ(config.status().message(), "Could not parse subgraph.");
  }
}

}  // namespace
}  // namespace velmora
