// The stored definition of "VelmoraGpu" and its registration.
#include "kit/framework/subgraph.h"
#include "modules/velmora/stored_subgraph.h"
#include "modules/velmora/velmora_subgraphs.h"

namespace velmora {
namespace {

constexpr char kConfigBytes[] = {
#include "modules/velmora/velmora_gpu.binarypb.inc"
};

class VelmoraGpuSubgraph : public StoredSubgraph {
 public:
  // The base class keeps only a view, which suits kConfigBytes: a constant array that is ready
  // before any registration at load time runs.
  VelmoraGpuSubgraph() : StoredSubgraph(VelmoraGpuConfigBytes()) {}
};

REGISTER_SUBGRAPH_AS(kVelmoraGpuType, VelmoraGpuSubgraph);

}  // namespace

absl::string_view VelmoraGpuConfigBytes() {
  // The length comes from sizeof because wire-form bytes may contain zeros.
  return absl::string_view(kConfigBytes, sizeof(kConfigBytes));
}

}  // namespace velmora
