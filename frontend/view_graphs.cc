/*
 * Turns a view request into a graph configuration by loading a stored graph and editing its nodes
 * in memory. ComposeViewGraph drives the helpers in a set order: selection inputs are connected
 * while the segmentation nodes still carry their first type, the accurate type is swapped in next,
 * and the mask stage step then gets both type names to find those nodes by. GraphBundle::Write
 * serializes a configuration into a temporary folder that lives as long as the returned object.
 * The type name remembered by AccurateSubgraph is the state shared between calls.
 */
#include "frontend/view_graphs.h"

#include <stdlib.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "absl/strings/str_cat.h"
#include "frontend/model_checks.h"
#include "kit/calculators/core/constant_side_packet_calculator.pb.h"
#include "kit/calculators/image/box_blur_calculator.pb.h"
#include "kit/calculators/image/mask_effects.pb.h"
#include "kit/framework/subgraph.h"
#include "platform/file_reader.h"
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

// Takes the text before the first colon, while EntryName takes the text after the last, so an
// entry with an index in the middle works too: "MASK_GPU:0:mask" gives the tag "MASK_GPU" and the
// name "mask". An entry without a colon has an empty tag and is all name.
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
  ReadFileOptions options;
  options.what = "graph resource";
  absl::StatusOr<std::string> bytes = ReadRegularFile(path, options);
  if (!bytes.ok()) return bytes.status();
  kit::CalculatorGraphConfig config;
  // ParseFromArray takes an int length, so a larger file is left unparsed and yields an empty
  // configuration with an OK status. Only a failed read is an error here; callers that need
  // particular content check for it themselves.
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
  // Reusing a name that a node already reads or produces would tie the new constant to that
  // packet, so names are collected from the graph's inputs and from both sides of its nodes.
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

// Creates the extension when the node has none, so a node without options shows up as
// packet_size() 0, which ComposeViewGraph turns into an error.
kit::ConstantSidePacketCalculatorOptions* ConstantOptions(
    kit::CalculatorGraphConfig::Node* node) {
  return node->mutable_options()->MutableExtension(
      kit::ConstantSidePacketCalculatorOptions::ext);
}

// The ConstantSidePacketCalculator node that produces side packet `name`.
kit::CalculatorGraphConfig::Node* ConstantProducing(
    kit::CalculatorGraphConfig* config, const std::string& name) {
  // The result points into `config`, so edits made through it change the graph itself. Null means
  // that no such node produces the name, and callers must test for it.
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
  // An empty string means nothing is registered yet. A failed attempt leaves it empty, so the next
  // call tries again with its own folder. The string is never freed, so no destructor runs on it
  // at exit.
  static std::string* registered = new std::string;
  // Held through the read and the registration, so that of several threads asking at once the
  // first registers and the others wait for its result.
  std::lock_guard<std::mutex> lock(mutex);
  if (!registered->empty()) return *registered;
  const std::string path = ResourcePath(folder, kAccurateResource);
  absl::StatusOr<kit::CalculatorGraphConfig> config = ReadGraph(path);
  if (!config.ok()) return config.status();
  if (config->type().empty() || config->node_size() == 0) {
    return absl::InternalError(
        absl::StrCat(path, " does not hold a subgraph with a type"));
  }
  // A type that is already in the registry counts as success: its name can be used in a graph just
  // the same.
  absl::Status status = kit::SubgraphRegistry::RegisterConfig(*config);
  if (!status.ok() && !absl::IsAlreadyExists(status)) return status;
  *registered = config->type();
  return *registered;
}

constexpr char kSmoothingStage[] = "MaskSmoothingCalculator";
constexpr char kRefinementStage[] = "MaskRefinementCalculator";
constexpr char kShapingStage[] = "MaskShapingCalculator";

bool IsMaskStage(const std::string& calculator) {
  return calculator == kSmoothingStage || calculator == kRefinementStage ||
         calculator == kShapingStage;
}

// Whether the control of a mask stage leaves it on.
bool StageOn(const std::string& calculator, const Controls& controls) {
  if (calculator == kSmoothingStage) return controls.smoothing > 0;
  if (calculator == kRefinementStage) return controls.refine;
  // Shaping is off only when all three controls are neutral, compared in 8-bit steps so that tiny
  // differences do not keep the stage: a threshold of 0.5 gives lround(127.5) = 128 and counts as
  // neutral, while 0.51 gives 130 and turns the stage on.
  return !(controls.feather == 0 &&
           std::lround(255 * controls.threshold) == 128 &&
           std::lround(255 * controls.softness) == 255);
}

// Edits the extension in place, so other options the node already has are kept. A node that is no
// mask stage only gets an options message.
void SetStageOptions(const Controls& controls,
                     kit::CalculatorGraphConfig::Node* node) {
  kit::CalculatorOptions* options = node->mutable_options();
  if (node->calculator() == kSmoothingStage) {
    options->MutableExtension(kit::MaskSmoothingCalculatorOptions::ext)
        ->set_strength(controls.smoothing);
  } else if (node->calculator() == kRefinementStage) {
    options->MutableExtension(kit::MaskRefinementCalculatorOptions::ext)
        ->set_radius(controls.refine_radius);
  } else if (node->calculator() == kShapingStage) {
    auto* shaping =
        options->MutableExtension(kit::MaskShapingCalculatorOptions::ext);
    shaping->set_threshold(controls.threshold);
    shaping->set_softness(controls.softness);
    shaping->set_feather(controls.feather);
  }
}

// The stream names of `config`, graph inputs and outputs included.
std::set<std::string> StreamNames(const kit::CalculatorGraphConfig& config) {
  std::set<std::string> used;
  for (const std::string& entry : config.input_stream()) {
    used.insert(EntryName(entry));
  }
  for (const std::string& entry : config.output_stream()) {
    used.insert(EntryName(entry));
  }
  for (const auto& node : config.node()) {
    for (const std::string& entry : node.input_stream()) {
      used.insert(EntryName(entry));
    }
    for (const std::string& entry : node.output_stream()) {
      used.insert(EntryName(entry));
    }
  }
  return used;
}

// Records the chosen name in `used`, so repeated calls with the same base give different names
// without collecting the graph's streams again.
std::string UnusedName(std::set<std::string>* used, const std::string& base) {
  std::string name = base;
  for (int counter = 2; used->count(name) != 0; ++counter) {
    name = absl::StrCat(base, "_", counter);
  }
  used->insert(name);
  return name;
}

// Every input stream named `from`, in nodes and graph outputs, becomes `to`.
void Rewire(kit::CalculatorGraphConfig* config, const std::string& from,
            const std::string& to) {
  auto rename = [&](std::string* entry) {
    if (EntryName(*entry) != from) return;
    // Keeps everything before the name, index included: "MASK_GPU:mask" with the name "mask"
    // leaves "MASK_GPU:". For an untagged entry the prefix is empty.
    const std::string tag = entry->substr(0, entry->size() - from.size());
    *entry = tag + to;
  };
  // Only readers are renamed. Output streams of nodes stay as they are, so a caller that moves a
  // stream must rename its producer too.
  for (auto& node : *config->mutable_node()) {
    for (std::string& entry : *node.mutable_input_stream()) rename(&entry);
  }
  for (std::string& entry : *config->mutable_output_stream()) rename(&entry);
}

// The stream of `tag` among `entries`, or "".
std::string StreamOf(
    const google::protobuf::RepeatedPtrField<std::string>& entries,
    const std::string& tag) {
  for (const std::string& entry : entries) {
    if (EntryTag(entry) == tag) return EntryName(entry);
  }
  return std::string();
}

// Sets the mask stages of a graph that has them, taking out those that are
// off; inserts those that are on after each segmentation node of a graph
// that has none.
void ApplyMaskStages(const Controls& controls,
                     const std::set<std::string>& segmentation_types,
                     kit::CalculatorGraphConfig* config) {
  // One mask stage anywhere selects the editing branch, which sets or removes stages but adds
  // none: a stage that is on yet absent from such a graph stays absent.
  bool has_stages = false;
  for (const auto& node : config->node()) {
    has_stages = has_stages || IsMaskStage(node.calculator());
  }
  if (has_stages) {
    // Runs from the last node down because DeleteSubrange shifts the nodes after the deleted one;
    // the indices still to be visited keep their meaning.
    for (int i = config->node_size() - 1; i >= 0; --i) {
      kit::CalculatorGraphConfig::Node* node = config->mutable_node(i);
      if (!IsMaskStage(node->calculator())) continue;
      if (StageOn(node->calculator(), controls)) {
        SetStageOptions(controls, node);
        continue;
      }
      // Both names are copied out before the deletion, after which `node` must not be used.
      const std::string in = StreamOf(node->input_stream(), "MASK_GPU");
      const std::string out = StreamOf(node->output_stream(), "MASK_GPU");
      config->mutable_node()->DeleteSubrange(i, 1);
      // The stage's input takes its output's name, which the stages after
      // it (or the graph's observer) read.
      if (in.empty() || out.empty()) continue;
      // If the removed stage read "m1" and wrote "m2", the readers of "m1" and its producer both
      // move to "m2", so the producer now feeds the stage's former readers directly. Several
      // removals in a row work the same way, each on the names the previous one left.
      Rewire(config, in, out);
      for (auto& other : *config->mutable_node()) {
        for (std::string& entry : *other.mutable_output_stream()) {
          if (EntryName(entry) == in) {
            entry = entry.substr(0, entry.size() - in.size()) + out;
          }
        }
      }
    }
    return;
  }
  std::set<std::string> used = StreamNames(*config);
  // Fixed before the loop, since new stages are appended at the end: they are not visited, and the
  // indices of the segmentation nodes do not move.
  const int count = config->node_size();
  for (int i = 0; i < count; ++i) {
    if (segmentation_types.count(config->node(i).calculator()) == 0) continue;
    const std::string frame = StreamOf(config->node(i).input_stream(), "IMAGE");
    std::string mask =
        StreamOf(config->node(i).output_stream(), "SEGMENTATION_MASK");
    // A chain needs both a frame and a mask to attach to, so a node lacking either is left alone.
    if (frame.empty() || mask.empty()) continue;
    std::vector<kit::CalculatorGraphConfig::Node> chain;
    // Nodes are collected before any mask stream is named, because which stage comes last depends
    // on the controls. The order of this list is the order in which the stages run.
    for (const char* stage :
         {kSmoothingStage, kRefinementStage, kShapingStage}) {
      if (!StageOn(stage, controls)) continue;
      kit::CalculatorGraphConfig::Node node;
      node.set_calculator(stage);
      // Shaping gets no frame input; the other two stages read the frame beside the mask.
      if (std::string(stage) != kShapingStage) {
        node.add_input_stream(absl::StrCat("IMAGE_GPU:", frame));
      }
      chain.push_back(std::move(node));
    }
    if (chain.empty()) continue;
    // The segmentation node's mask goes under a new name into the chain,
    // whose last stage puts the result out under the old one.
    const std::string raw = UnusedName(&used, absl::StrCat(mask, "_raw"));
    Rewire(config, mask, raw);
    for (std::string& entry :
         *config->mutable_node(i)->mutable_output_stream()) {
      if (EntryTag(entry) == "SEGMENTATION_MASK") {
        entry = absl::StrCat("SEGMENTATION_MASK:", raw);
      }
    }
    std::string previous = raw;
    for (std::size_t k = 0; k < chain.size(); ++k) {
      // With all three stages on and a mask called "mask", the streams run mask_raw, mask_1,
      // mask_2, mask; with a single stage, mask_raw, mask. Names already taken get a further
      // suffix from UnusedName.
      const std::string next =
          k + 1 == chain.size()
              ? mask
              : UnusedName(&used, absl::StrCat(mask, "_", k + 1));
      chain[k].add_input_stream(absl::StrCat("MASK_GPU:", previous));
      chain[k].add_output_stream(absl::StrCat("MASK_GPU:", next));
      SetStageOptions(controls, &chain[k]);
      *config->add_node() = chain[k];
      previous = next;
    }
  }
}

// Gives every blur node the same radius, replacing the one from the graph resource; a graph
// without such nodes is unchanged.
void ApplyBlurStrength(const Controls& controls,
                       kit::CalculatorGraphConfig* config) {
  for (auto& node : *config->mutable_node()) {
    if (node.calculator() != "BoxBlurCalculator") continue;
    node.mutable_options()
        ->MutableExtension(kit::BoxBlurCalculatorOptions::ext)
        ->set_radius(controls.blur_strength);
  }
}

}  // namespace

// Returns an empty string when the program has no main bundle.
std::string DefaultResourceFolder() {
  std::shared_ptr<NSBundle> bundle = NSBundle::mainBundle();
  return bundle == nullptr ? std::string() : bundle->resourcePath();
}

absl::StatusOr<ComposedGraph> ComposeViewGraph(
    const ViewGraphRequest& request) {
  ComposedGraph composed;
  // For example, the blur view reads velmora_view_blur.binarypb from the resource folder, and a
  // replace view with a video background reads velmora_view_replace_video.binarypb. Only the
  // output view uses the bundle folder.
  const std::string view_path =
      request.view == View::kOutput
          ? ResourcePath(request.bundle_folder, Velmora::kGraphResourceName)
          : ResourcePath(
                request.resource_folder,
                absl::StrCat("velmora_view_", ViewName(request.view),
                             request.view == View::kReplace &&
                                     IsVideoBackground(request.background)
                                 ? "_video"
                                 : ""));
  absl::StatusOr<kit::CalculatorGraphConfig> view = ReadGraph(view_path);
  if (!view.ok()) return view.status();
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
        // The name decides whose selection this is. For the output view `selection_name` was
        // picked to be unused, so a graph's own connection does not match and keeps its value.
        if (EntryName(entry) == selection_name) {
          composed.selection_applied = true;
        }
      }
    }
    // Only the output view's graph is wired here; the other view graphs have to name
    // model_selection themselves to receive the choice.
    if (!connected && request.view == View::kOutput) {
      node.add_input_side_packet(
          absl::StrCat(kSelectionTag, ":", selection_name));
      composed.selection_applied = true;
    }
  }
  // Must come before the controls are written into node options below.
  if (absl::Status checked = CheckControls(request.controls); !checked.ok()) {
    return checked;
  }
  // After the swap the segmentation nodes carry the accurate type, so that name has to be in the
  // set or ApplyMaskStages would pass over them.
  std::set<std::string> segmentation_types = {kSegmentationSubgraph};
  if (request.quality == Quality::kAccurate && composed.segments) {
    absl::StatusOr<std::string> accurate =
        AccurateSubgraph(request.resource_folder);
    if (!accurate.ok()) return accurate.status();
    segmentation_types.insert(*accurate);
    for (auto& node : *config.mutable_node()) {
      if (node.calculator() == kSegmentationSubgraph) {
        node.set_calculator(*accurate);
      }
    }
  }
  ApplyMaskStages(request.controls, segmentation_types, &config);
  ApplyBlurStrength(request.controls, &config);
  if (request.graph_threads > 0) config.set_num_threads(request.graph_threads);
  // The constant is added only when a node reads it. Its node comes from a resource, of which just
  // the packet name and value are changed.
  if (composed.selection_applied) {
    const std::string selection_path =
        ResourcePath(request.resource_folder, kSelectionResource);
    absl::StatusOr<kit::CalculatorGraphConfig> selection =
        ReadGraph(selection_path);
    if (!selection.ok()) return selection.status();
    kit::CalculatorGraphConfig::Node* constant =
        ConstantProducing(&*selection, kSelectionSidePacket);
    // The edits below touch output entry 0 and packet 0 and copy a single node, so a resource of
    // another shape is refused. The null test comes first because ConstantOptions dereferences the
    // node.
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
    // The enumerator's value is the selection itself: 0 for square, 1 for landscape.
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
  // Takes ownership of the folder before the file is written, so the error return below also
  // removes it. The constructor is private, which rules out std::make_unique.
  auto bundle = std::unique_ptr<GraphBundle>(new GraphBundle(folder));
  const std::string path = ResourcePath(folder, Velmora::kGraphResourceName);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string bytes = config.SerializeAsString();
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so the test after it also catches a write that fails only
  // then, such as on a full disk.
  out.close();
  if (!out) {
    return absl::PermissionDeniedError(absl::StrCat("cannot write ", path));
  }
  return bundle;
}

// `folder_` is declared before `bundle_` and so is initialized first; `bundle_` must read the
// member, as the parameter has been moved from.
GraphBundle::GraphBundle(std::string folder)
    : folder_(std::move(folder)),
      bundle_(std::make_shared<NSBundle>(folder_)) {}

// Uses the error_code overload so that a failed removal does not throw out of the destructor. A
// copy of bundle() keeps the NSBundle object alive but not the folder, so this object must outlive
// any loading from it.
GraphBundle::~GraphBundle() {
  std::error_code error;
  fs::remove_all(folder_, error);
}

}  // namespace velmora::frontend
