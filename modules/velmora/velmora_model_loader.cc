// The stored definition of "VelmoraModelLoader" and its registration.
#include "kit/framework/subgraph.h"
#include "modules/velmora/stored_subgraph.h"
#include "modules/velmora/velmora_subgraphs.h"

namespace velmora {
namespace {

constexpr char kConfigBytes[] = {
#include "modules/velmora/velmora_model_loader.binarypb.inc"
};

class VelmoraModelLoaderSubgraph : public StoredSubgraph {
 public:
  // Passes a view of static storage, so the object can be created at any time and copies no bytes.
  VelmoraModelLoaderSubgraph()
      : StoredSubgraph(VelmoraModelLoaderConfigBytes()) {}
};

REGISTER_SUBGRAPH_AS(kVelmoraModelLoaderType, VelmoraModelLoaderSubgraph);

}  // namespace

absl::string_view VelmoraModelLoaderConfigBytes() {
  // An explicit length is needed here: a view built from the pointer alone would stop at the first
  // zero byte.
  return absl::string_view(kConfigBytes, sizeof(kConfigBytes));
}

}  // namespace velmora
