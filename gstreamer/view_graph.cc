/*
 * Turns a view, a model selection and a bundle folder into a segmenter graph, and puts a graph on
 * disk as a bundle. ComposeViewGraph() starts from the folder's binary graph or from the built-in
 * mask text, then ApplyModelSelection() edits that config in place, so both views go through the
 * same selection step. GraphBundle::Write() serializes a config into a fresh temporary folder that
 * the returned object owns.
 */
#include "gstreamer/view_graph.h"

#include <stdlib.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include "absl/strings/str_cat.h"
#include "google/protobuf/text_format.h"
#include "kit/calculators/core/constant_side_packet_calculator.pb.h"
#include "segmenter/velmora.h"

namespace velmora::gst {
namespace {

namespace fs = std::filesystem;

constexpr char kSegmentationSubgraph[] = "VelmoraGpu";
constexpr char kSelectionTag[] = "MODEL_SELECTION";
constexpr char kSelectionSidePacket[] = "model_selection";

constexpr char kMaskGraph[] = R"pb(
  input_stream: "input_video"
  node {
    calculator: "VelmoraGpu"
    input_stream: "IMAGE:input_video"
    output_stream: "SEGMENTATION_MASK:output_video"
  }
)pb";

// For "TAG:name" and "TAG:0:name" alike, cutting at the first colon here and at the last one in
// EntryName() gives "TAG" and "name". An entry without a colon has an empty tag and is all name.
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
  // A file that exists but cannot be opened leaves failbit on `in` and ends here. An empty file
  // sets failbit on `bytes` alone, so it passes and yields an empty config.
  if (!in.good() && !in.eof()) {
    return absl::PermissionDeniedError(
        absl::StrCat("graph resource ", path, ": cannot be read"));
  }
  const std::string data = bytes.str();
  kit::CalculatorGraphConfig config;
  // ParseFromArray() takes an int size, so larger data is not parsed and the config comes back
  // empty.
  if (data.size() <= static_cast<std::size_t>(INT_MAX)) {
    (void)config.ParseFromArray(data.data(), static_cast<int>(data.size()));
  }
  return config;
}

// `base`, or base_2, base_3, ... whichever no side packet of `config` uses.
std::string UnusedSidePacketName(const kit::CalculatorGraphConfig& config,
                                 const std::string& base) {
  // Names are gathered from the graph's inputs and from both sides of every node, because a new
  // producer must neither clash with an existing one nor feed a consumer that expects something
  // else.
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
  // With model_selection and model_selection_2 both taken, the result is model_selection_3.
  for (int counter = 2; used.count(name) != 0; ++counter) {
    name = absl::StrCat(base, "_", counter);
  }
  return name;
}

void ApplyModelSelection(int model_selection,
                         kit::CalculatorGraphConfig* config) {
  const std::string name = UnusedSidePacketName(*config, kSelectionSidePacket);
  bool applied = false;
  for (auto& node : *config->mutable_node()) {
    if (node.calculator() != kSegmentationSubgraph) continue;
    bool connected = false;
    for (const std::string& entry : node.input_side_packet()) {
      connected |= EntryTag(entry) == kSelectionTag;
    }
    if (connected) continue;
    node.add_input_side_packet(absl::StrCat(kSelectionTag, ":", name));
    applied = true;
  }
  // Without a node to feed, the config stays as it was read and gets no constant node.
  if (!applied) return;
  // The node is added after the loop because growing the repeated field could invalidate the
  // iterators the loop walks with. One constant node serves every segmentation node connected
  // above, as they share `name`.
  kit::CalculatorGraphConfig::Node* constant = config->add_node();
  constant->set_calculator("ConstantSidePacketCalculator");
  // One PACKET output goes with one packet in the options: ConstantSidePacketCalculator rejects a
  // node where the two counts differ. Setting int_value below makes the side packet an int.
  constant->add_output_side_packet(absl::StrCat("PACKET:", name));
  constant->mutable_options()
      ->MutableExtension(kit::ConstantSidePacketCalculatorOptions::ext)
      ->add_packet()
      ->set_int_value(model_selection);
}

}  // namespace

int ModelSelection(Model model, int width, int height) {
  switch (model) {
    case Model::kSquare:
      return 0;
    case Model::kLandscape:
      return 1;
    case Model::kAuto:
      break;
  }
  // Compares width/height with 4/3 by cross-multiplying, widened so that the products cannot
  // overflow an int. 1280x720 gives 3840 > 2880, so 1; 640x480 gives 1920 > 1920, which is false,
  // so exactly 4:3 stays at 0.
  return static_cast<long long>(width) * 3 > static_cast<long long>(height) * 4
             ? 1
             : 0;
}

absl::StatusOr<kit::CalculatorGraphConfig> ComposeViewGraph(
    View view, int model_selection, const std::string& bundle_folder) {
  kit::CalculatorGraphConfig config;
  // Only this view reads `bundle_folder`; the mask view is built from kMaskGraph and ignores it.
  if (view == View::kOutput) {
    absl::StatusOr<kit::CalculatorGraphConfig> read =
        ReadGraph((fs::path(bundle_folder) /
                   absl::StrCat(Velmora::kGraphResourceName, ".",
                                Velmora::kGraphResourceExtension))
                      .string());
    if (!read.ok()) return read.status();
    config = *std::move(read);
  } else if (!google::protobuf::TextFormat::ParseFromString(kMaskGraph,
                                                            &config)) {
    return absl::InternalError("the mask view's graph does not parse");
  }
  ApplyModelSelection(model_selection, &config);
  return config;
}

absl::StatusOr<std::unique_ptr<GraphBundle>> GraphBundle::Write(
    const kit::CalculatorGraphConfig& config) {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) base = "/tmp";
  std::string folder = (base / "velmora-gst-XXXXXX").string();
  // mkdtemp() replaces the X characters inside `folder` itself, so from here on the string holds
  // the real path.
  if (::mkdtemp(folder.data()) == nullptr) {
    return absl::PermissionDeniedError(
        absl::StrCat("cannot create a temporary folder in ", base.string(),
                     ": ", std::strerror(errno)));
  }
  // The object takes over the folder before the file is written, so a failed write below also
  // removes the folder.
  auto bundle = std::unique_ptr<GraphBundle>(new GraphBundle(folder));
  const std::string path =
      (fs::path(folder) / absl::StrCat(Velmora::kGraphResourceName, ".",
                                       Velmora::kGraphResourceExtension))
          .string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string bytes = config.SerializeAsString();
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so the test below sees a late write error as well as a
  // failed open.
  out.close();
  if (!out) {
    return absl::PermissionDeniedError(absl::StrCat("cannot write ", path));
  }
  return bundle;
}

// bundle_ is built from the member folder_, as the parameter has been moved from by then. This
// relies on folder_ being declared before bundle_.
GraphBundle::GraphBundle(std::string folder)
    : folder_(std::move(folder)),
      bundle_(std::make_shared<NSBundle>(folder_)) {}

// The error_code overload reports a failed removal without throwing, and the result is dropped. A
// copy of bundle() may outlive this object, but the files do not.
GraphBundle::~GraphBundle() {
  std::error_code error;
  fs::remove_all(folder_, error);
}

}  // namespace velmora::gst
