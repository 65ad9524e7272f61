/*
 * Builds a bundle on disk around an edited copy of the library's graph. Create reads the graph,
 * wires a constant into it, writes it under the same resource name into a new folder and opens
 * that. The result owns the folder and deletes it when destroyed.
 */
#include "tools/soak/selection_bundle.h"

#include <stdlib.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "absl/strings/str_cat.h"
#include "kit/calculators/core/constant_side_packet_calculator.pb.h"
#include "kit/framework/calculator.pb.h"
#include "segmenter/velmora.h"

namespace velmora::soak {

absl::StatusOr<std::unique_ptr<SelectionBundle>> SelectionBundle::Create(
    int model_selection) {
  const std::shared_ptr<NSBundle> library = NSBundle::bundleForClass<Velmora>();
  if (library == nullptr) {
    return absl::NotFoundError("the library's bundle is not found");
  }
  const std::string source =
      absl::StrCat(library->resourcePath(), "/", Velmora::kGraphResourceName,
                   ".", Velmora::kGraphResourceExtension);
  std::ifstream in(source, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  kit::CalculatorGraphConfig config;
  if (!in || !config.ParseFromString(bytes.str())) {
    return absl::NotFoundError(absl::StrCat("cannot read ", source));
  }
  bool connected = false;
  for (kit::CalculatorGraphConfig::Node& node : *config.mutable_node()) {
    if (node.calculator() != "VelmoraGpu") continue;
    node.add_input_side_packet("MODEL_SELECTION:model_selection");
    connected = true;
  }
  // Without this check a graph with no such node would be written out with the selection unused.
  if (!connected) {
    return absl::NotFoundError(absl::StrCat(source, " has no VelmoraGpu node"));
  }
  kit::CalculatorGraphConfig::Node* constant = config.add_node();
  constant->set_calculator("ConstantSidePacketCalculator");
  constant->add_output_side_packet("PACKET:model_selection");
  constant->mutable_options()
      ->MutableExtension(kit::ConstantSidePacketCalculatorOptions::ext)
      ->add_packet()
      ->set_int_value(model_selection);

  // mkdtemp replaces the trailing X's in place, so the string must be writable and holds the real
  // path afterwards.
  std::string dir =
      (std::filesystem::temp_directory_path() / "velmora_soak_bundle_XXXXXX")
          .string();
  if (mkdtemp(dir.data()) == nullptr) {
    return absl::InternalError(absl::StrCat("mkdtemp failed for ", dir));
  }
  std::ofstream out(absl::StrCat(dir, "/", Velmora::kGraphResourceName, ".",
                                 Velmora::kGraphResourceExtension),
                    std::ios::binary);
  out << config.SerializeAsString();
  // Closed before the folder is opened as a bundle, so the data is flushed and a failed flush
  // shows in `out` below.
  out.close();
  std::shared_ptr<NSBundle> bundle = NSBundle::bundleWithPath(dir);
  // Made before the check, so its destructor removes the folder when Create fails here.
  auto result = std::unique_ptr<SelectionBundle>(
      new SelectionBundle(dir, std::move(bundle)));
  if (!out || result->bundle_ == nullptr) {
    return absl::InternalError(absl::StrCat("cannot write a bundle in ", dir));
  }
  return result;
}

SelectionBundle::~SelectionBundle() {
  std::error_code error;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, error);
}

}  // namespace velmora::soak
