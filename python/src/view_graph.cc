/*
 * Builds the graph configuration a pipeline runs and puts it on disk as a bundle of its own.
 * ComposeViewGraph starts from the graph read out of a bundle or from a one-node graph made in
 * memory, then wires the chosen model into segmentation nodes that have no selection yet.
 * GraphBundle::Write serializes such a configuration under the resource name and extension the
 * segmenter looks up, and the returned object owns the folder. CheckModel stands apart: it only
 * tests that the model file can be found and verified.
 */
#include "python/src/view_graph.h"

#include <stdlib.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "absl/strings/str_cat.h"
#include "kit/calculators/core/constant_side_packet_calculator.pb.h"
#include "kit/util/resource_util.h"
#include "segmenter/velmora.h"
#include "tflite/model.h"

namespace velmora::python {
namespace {

namespace fs = std::filesystem;

constexpr char kSegmentationSubgraph[] = "VelmoraGpu";
constexpr char kSelectionTag[] = "MODEL_SELECTION";
constexpr char kSelectionSidePacket[] = "model_selection";

// The model files VelmoraGpu loads for selection 0 and 1, as the kit's file
// lookup is asked for them.
constexpr const char* kModelPaths[] = {
    "kit/modules/velmora/velmora.tflite",
    "kit/modules/velmora/velmora_landscape.tflite"};

// Splits at the first colon, while EntryName splits at the last, so "TAG:0:name" gives "TAG" here
// and "name" there. An entry without a colon has an empty tag and is all name.
std::string EntryTag(const std::string& entry) {
  const std::size_t colon = entry.find(':');
  return colon == std::string::npos ? std::string() : entry.substr(0, colon);
}

std::string EntryName(const std::string& entry) {
  const std::size_t colon = entry.rfind(':');
  return colon == std::string::npos ? entry : entry.substr(colon + 1);
}

// A graph resource parsed as the segmenter parses it: a damaged file keeps
// what was decoded, and the start reports what is missing.
absl::StatusOr<kit::CalculatorGraphConfig> ReadGraph(const std::string& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    return absl::NotFoundError(
        absl::StrCat("graph resource ", path, ": ", std::strerror(ENOENT)));
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string data = bytes.str();
  kit::CalculatorGraphConfig config;
  // The parser takes an int length, so a longer file is left unparsed and yields an empty
  // configuration with an OK status.
  if (data.size() <= static_cast<std::size_t>(INT_MAX)) {
    (void)config.ParseFromArray(data.data(), static_cast<int>(data.size()));
  }
  return config;
}

// `base`, or base_2, base_3, ... whichever no side packet of `config` uses.
std::string UnusedSidePacketName(const kit::CalculatorGraphConfig& config,
                                 const std::string& base) {
  // Names that nodes merely consume count too: a new producer under such a name would feed those
  // nodes by accident.
  std::set<std::string> used;
  for (const std::string& entry : config.input_side_packet()) {
    used.insert(EntryName(entry));
  }
  for (const auto& node : config.node()) {
    for (const std::string& entry : node.input_side_packet()) {
      used.insert(EntryName(entry));
    }
    for (const std::string& entry : node.output_side_packet()) {
      used.insert(EntryName(entry));
    }
  }
  std::string name = base;
  // With "model_selection" and "model_selection_2" both taken, the result is "model_selection_3".
  for (int counter = 2; used.count(name) != 0; ++counter) {
    name = absl::StrCat(base, "_", counter);
  }
  return name;
}

kit::CalculatorGraphConfig MaskGraph() {
  kit::CalculatorGraphConfig config;
  config.add_input_stream(Velmora::kInputStream);
  kit::CalculatorGraphConfig::Node* node = config.add_node();
  node->set_calculator(kSegmentationSubgraph);
  // The stream names come from Velmora's constants because the segmenter sends frames and listens
  // for masks under those same names.
  node->add_input_stream(absl::StrCat("IMAGE:", Velmora::kInputStream));
  node->add_output_stream(
      absl::StrCat("SEGMENTATION_MASK:", Velmora::kOutputStream));
  return config;
}

}  // namespace

absl::StatusOr<ComposedGraph> ComposeViewGraph(
    const ViewGraphRequest& request) {
  ComposedGraph composed;
  if (request.view == View::kOutput) {
    composed.source = (fs::path(request.bundle_folder) /
                       absl::StrCat(Velmora::kGraphResourceName, ".",
                                    Velmora::kGraphResourceExtension))
                          .string();
    absl::StatusOr<kit::CalculatorGraphConfig> config =
        ReadGraph(composed.source);
    if (!config.ok()) return config.status();
    composed.config = *std::move(config);
  } else {
    composed.source = "the mask view";
    composed.config = MaskGraph();
  }
  kit::CalculatorGraphConfig& config = composed.config;
  // Picked before any node is changed, since the entries added below would otherwise make the name
  // look taken.
  const std::string selection_name =
      UnusedSidePacketName(config, kSelectionSidePacket);
  for (auto& node : *config.mutable_node()) {
    if (node.calculator() != kSegmentationSubgraph) continue;
    // Set even for a node that connects its own selection, so segments can be true while
    // selection_applied stays false.
    composed.segments = true;
    bool connected = false;
    for (const std::string& entry : node.input_side_packet()) {
      connected = connected || EntryTag(entry) == kSelectionTag;
    }
    if (!connected) {
      node.add_input_side_packet(
          absl::StrCat(kSelectionTag, ":", selection_name));
      composed.selection_applied = true;
    }
  }
  // One producer serves every node connected above. It is added after the loop because add_node
  // may move the node list being iterated.
  if (composed.selection_applied) {
    kit::CalculatorGraphConfig::Node* constant = config.add_node();
    constant->set_calculator("ConstantSidePacketCalculator");
    constant->add_output_side_packet(absl::StrCat("PACKET:", selection_name));
    constant->mutable_options()
        ->MutableExtension(kit::ConstantSidePacketCalculatorOptions::ext)
        ->add_packet()
        ->set_int_value(static_cast<int>(request.model));
  }
  return composed;
}

absl::Status CheckModel(Model model, const std::string& bundle_folder) {
  // The enum value is the index, so the order of kModelPaths must follow Model: kLandscape is 1
  // and picks the second path.
  const std::string wanted = kModelPaths[static_cast<int>(model)];
  const std::string base = fs::path(wanted).filename().string();
  absl::StatusOr<std::string> resolved = kit::PathToResourceAsFile(wanted);
  std::error_code error;
  // The order of the tests matters: the status is checked before the value is read, and emptiness
  // before the first character. A relative result counts as not found.
  if (!resolved.ok() || resolved->empty() || (*resolved)[0] != '/' ||
      !fs::is_regular_file(*resolved, error)) {
    return absl::NotFoundError(absl::StrCat(
        "model ", base, ": not found in the bundle ", bundle_folder));
  }
  // The loaded model is dropped on return; only the outcome of the verification is kept.
  absl::StatusOr<std::unique_ptr<tflite::FlatBufferModel>> loaded =
      tflite::FlatBufferModel::VerifyAndBuildFromFile(*resolved);
  if (!loaded.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat("model ", *resolved, ": ", loaded.status().message()));
  }
  return absl::OkStatus();
}

absl::StatusOr<std::unique_ptr<GraphBundle>> GraphBundle::Write(
    const kit::CalculatorGraphConfig& config) {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) base = "/tmp";
  std::string folder = (base / "velmora-graph-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so folder holds the real path from here on.
  if (::mkdtemp(folder.data()) == nullptr) {
    return absl::PermissionDeniedError(
        absl::StrCat("cannot create a temporary folder in ", base.string(),
                     ": ", std::strerror(errno)));
  }
  // Ownership is taken before the file is written, so a failed write below removes the folder
  // through the destructor.
  auto bundle = std::unique_ptr<GraphBundle>(new GraphBundle(folder));
  const std::string path =
      (fs::path(folder) / absl::StrCat(Velmora::kGraphResourceName, ".",
                                       Velmora::kGraphResourceExtension))
          .string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string bytes = config.SerializeAsString();
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so the check that follows also catches errors that appear
  // only then, such as a full disk.
  out.close();
  if (!out) {
    return absl::PermissionDeniedError(absl::StrCat("cannot write ", path));
  }
  return bundle;
}

// bundle_ is built from the member folder_, as the parameter has been moved from; this relies on
// folder_ being declared first.
GraphBundle::GraphBundle(std::string folder)
    : folder_(std::move(folder)),
      bundle_(std::make_shared<NSBundle>(folder_)) {}

// A copy of bundle() kept beyond this point refers to a deleted folder. The error_code overload
// keeps a failed removal from throwing, and the failure is ignored.
GraphBundle::~GraphBundle() {
  std::error_code error;
  fs::remove_all(folder_, error);
}

}  // namespace velmora::python
