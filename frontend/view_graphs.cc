#include "frontend/view_graphs.h"

#include <stdlib.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "absl/strings/str_cat.h"
#include "kit/calculators/core/constant_side_packet_calculator.pb.h"
#include "kit/framework/subgraph.h"
#include "segmenter/velmora.h"

namespace velmora::frontend {
namespace {

namespace fs = std::filesystem;

constexpr char kSegmentationSubgraph[] = "VelmoraGpu";
constexpr char kSelectionTag[] = "MODEL_SELECTION";
constexpr char kSelectionSidePacket[] = "model_selection";
constexpr char kBackgroundPathSidePacket[] = "background_path";
constexpr char kSelectionResource[] = "velmora_model_selection";
constexpr char kAccurateResource[] = "velmora_accurate";

std::string EntryTag(const std::string& entry) {
  const std::size_t colon = entry.find(':');
  return colon == std::string::npos ? std::string() : entry.substr(0, colon);
}

std::string EntryName(const std::string& entry) {
  const std::size_t colon = entry.rfind(':');
  return colon == std::string::npos ? entry : entry.substr(colon + 1);
}

// The bytes of a file; an error names it and says why it cannot be read.
absl::StatusOr<std::string> ReadFile(const std::string& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    return absl::NotFoundError(absl::StrCat(path, ": ", std::strerror(ENOENT)));
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in.good() && !in.eof()) {
    return absl::PermissionDeniedError(absl::StrCat(path, ": cannot be read"));
  }
  return bytes.str();
}

// A graph resource parsed as the segmenter parses it: a damaged file keeps
// what was decoded, and the start reports what is missing.
absl::StatusOr<kit::CalculatorGraphConfig> ReadGraph(const std::string& path) {
  absl::StatusOr<std::string> bytes = ReadFile(path);
  if (!bytes.ok()) return bytes.status();
  kit::CalculatorGraphConfig config;
  if (bytes->size() <= static_cast<std::size_t>(INT_MAX)) {
    (void)config.ParseFromArray(bytes->data(), static_cast<int>(bytes->size()));
  }
  return config;
}

std::string ResourcePath(const std::string& folder, const std::string& name) {
  return (fs::path(folder) / absl::StrCat(name, ".binarypb")).string();
}

// `base`, or base_2, base_3, ... whichever no side packet of `config` uses.
std::string UnusedSidePacketName(const kit::CalculatorGraphConfig& config,
                                 const std::string& base) {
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
  for (int counter = 2; used.count(name) != 0; ++counter) {
    name = absl::StrCat(base, "_", counter);
  }
  return name;
}

kit::ConstantSidePacketCalculatorOptions* ConstantOptions(
    kit::CalculatorGraphConfig::Node* node) {
  return node->mutable_options()->MutableExtension(
      kit::ConstantSidePacketCalculatorOptions::ext);
}

// The ConstantSidePacketCalculator node that produces side packet `name`.
kit::CalculatorGraphConfig::Node* ConstantProducing(
    kit::CalculatorGraphConfig* config, const std::string& name) {
  for (auto& node : *config->mutable_node()) {
    if (node.calculator() != "ConstantSidePacketCalculator") continue;
    for (const std::string& entry : node.output_side_packet()) {
      if (EntryName(entry) == name) return &node;
    }
  }
  return nullptr;
}

// The accurate subgraph's type, registered with the kit from the resource
// folder's definition the first time; later calls reuse that registration
// (every front end's folder holds the same definition).
absl::StatusOr<std::string> AccurateSubgraph(const std::string& folder) {
  static std::mutex mutex;
  static std::string* registered = new std::string;
  std::lock_guard<std::mutex> lock(mutex);
  if (!registered->empty()) return *registered;
  const std::string path = ResourcePath(folder, kAccurateResource);
  absl::StatusOr<kit::CalculatorGraphConfig> config = ReadGraph(path);
  if (!config.ok()) {
    return absl::NotFoundError(
        absl::StrCat("graph resource ", config.status().message()));
  }
  if (config->type().empty() || config->node_size() == 0) {
    return absl::InternalError(
        absl::StrCat(path, " does not hold a subgraph with a type"));
  }
  absl::Status status = kit::SubgraphRegistry::RegisterConfig(*config);
  if (!status.ok() && !absl::IsAlreadyExists(status)) return status;
  *registered = config->type();
  return *registered;
}

}  // namespace

std::string DefaultResourceFolder() {
  std::shared_ptr<NSBundle> bundle = NSBundle::mainBundle();
  return bundle == nullptr ? std::string() : bundle->resourcePath();
}

absl::StatusOr<ComposedGraph> ComposeViewGraph(
    const ViewGraphRequest& request) {
  ComposedGraph composed;
  const std::string view_path =
      request.view == View::kOutput
          ? ResourcePath(request.bundle_folder, Velmora::kGraphResourceName)
          : ResourcePath(request.resource_folder,
                         absl::StrCat("velmora_view_", ViewName(request.view)));
  absl::StatusOr<kit::CalculatorGraphConfig> view = ReadGraph(view_path);
  if (!view.ok()) {
    return absl::NotFoundError(
        absl::StrCat("graph resource ", view.status().message()));
  }
  composed.config = *std::move(view);
  composed.source = view_path;
  kit::CalculatorGraphConfig& config = composed.config;

  // Every VelmoraGpu node that leaves MODEL_SELECTION open gets the
  // front end's selection.
  const std::string selection_name =
      request.view == View::kOutput
          ? UnusedSidePacketName(config, kSelectionSidePacket)
          : kSelectionSidePacket;
  for (auto& node : *config.mutable_node()) {
    if (node.calculator() != kSegmentationSubgraph) continue;
    composed.segments = true;
    bool connected = false;
    for (const std::string& entry : node.input_side_packet()) {
      if (EntryTag(entry) == kSelectionTag) {
        connected = true;
        if (EntryName(entry) == selection_name) {
          composed.selection_applied = true;
        }
      }
    }
    if (!connected && request.view == View::kOutput) {
      node.add_input_side_packet(
          absl::StrCat(kSelectionTag, ":", selection_name));
      composed.selection_applied = true;
    }
  }
  if (request.quality == Quality::kAccurate && composed.segments) {
    absl::StatusOr<std::string> accurate =
        AccurateSubgraph(request.resource_folder);
    if (!accurate.ok()) return accurate.status();
    for (auto& node : *config.mutable_node()) {
      if (node.calculator() == kSegmentationSubgraph) {
        node.set_calculator(*accurate);
      }
    }
  }
  if (composed.selection_applied) {
    const std::string selection_path =
        ResourcePath(request.resource_folder, kSelectionResource);
    absl::StatusOr<kit::CalculatorGraphConfig> selection =
        ReadGraph(selection_path);
    if (!selection.ok()) {
      return absl::NotFoundError(
          absl::StrCat("graph resource ", selection.status().message()));
    }
    kit::CalculatorGraphConfig::Node* constant =
        ConstantProducing(&*selection, kSelectionSidePacket);
    if (constant == nullptr || selection->node_size() != 1 ||
        ConstantOptions(constant)->packet_size() != 1) {
      return absl::InternalError(absl::StrCat(
          selection_path,
          " does not hold one ConstantSidePacketCalculator node producing "
          "model_selection"));
    }
    constant->set_output_side_packet(
        0, absl::StrCat(EntryTag(constant->output_side_packet(0)), ":",
                        selection_name));
    ConstantOptions(constant)->mutable_packet(0)->set_int_value(
        static_cast<int>(request.model));
    *config.add_node() = *constant;
  }

  if (request.view == View::kReplace) {
    kit::CalculatorGraphConfig::Node* constant =
        ConstantProducing(&config, kBackgroundPathSidePacket);
    if (constant == nullptr || ConstantOptions(constant)->packet_size() != 1) {
      return absl::InternalError(
          absl::StrCat(view_path,
                       " has no ConstantSidePacketCalculator node producing "
                       "background_path"));
    }
    ConstantOptions(constant)->mutable_packet(0)->set_string_value(
        request.background);
  }
  return composed;
}

absl::StatusOr<std::unique_ptr<GraphBundle>> GraphBundle::Write(
    const kit::CalculatorGraphConfig& config) {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) base = "/tmp";
  std::string folder = (base / "velmora-graph-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    return absl::PermissionDeniedError(
        absl::StrCat("cannot create a temporary folder in ", base.string(),
                     ": ", std::strerror(errno)));
  }
  auto bundle = std::unique_ptr<GraphBundle>(new GraphBundle(folder));
  const std::string path = ResourcePath(folder, Velmora::kGraphResourceName);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string bytes = config.SerializeAsString();
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    return absl::PermissionDeniedError(absl::StrCat("cannot write ", path));
  }
  return bundle;
}

GraphBundle::GraphBundle(std::string folder)
    : folder_(std::move(folder)),
      bundle_(std::make_shared<NSBundle>(folder_)) {}

GraphBundle::~GraphBundle() {
  std::error_code error;
  fs::remove_all(folder_, error);
}

}  // namespace velmora::frontend
