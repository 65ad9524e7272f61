// Maps one operator of the prepared graph onto XNNPACK subgraph nodes with
// the operator's exact semantics (padding, resize mode, fused activation,
// broadcasting), or explains why XNNPACK cannot take it.
//
// Planning only reads the graph; the returned definition is run later, once
// per runtime being built, against a ValueSource that supplies XNNPACK value
// ids. Planning functions are pure and safe from any thread.
#ifndef VELMORA_TFLITE_DELEGATES_GPU_XNNPACK_NODE_H_
#define VELMORA_TFLITE_DELEGATES_GPU_XNNPACK_NODE_H_

#include <xnnpack.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "tflite/model_graph.h"

namespace tflite::gpu {

// Supplies XNNPACK values while the nodes of one runtime are defined.
class ValueSource {
 public:
  virtual ~ValueSource() = default;
  // The value of graph tensor `index`: a static value over a repacked copy of
  // a constant, or an activation (internal or bound to memory outside).
  virtual absl::StatusOr<uint32_t> Tensor(int index) = 0;
  // A static value over `data`, for weights the mapping reshapes or makes up
  // (a missing bias, for instance).
  virtual absl::StatusOr<uint32_t> Static(std::vector<size_t> dims,
                                          std::vector<float> data) = 0;
  // As Tensor and Static, for weights that XNNPACK packs into an operator of
  // its own when the runtime is created (convolution filters and biases,
  // fully connected weights) and never reads again: their copy need not
  // outlive the runtime's creation.
  virtual absl::StatusOr<uint32_t> PackedWeights(int index) = 0;
  virtual absl::StatusOr<uint32_t> PackedStatic(std::vector<size_t> dims,
                                                std::vector<float> data) = 0;
  // A value that lives only inside the runtime.
  virtual absl::StatusOr<uint32_t> Internal(std::vector<size_t> dims) = 0;
  // The window offsets XNNPACK's argmax pooling writes for the indices
  // tensor `index` (see argmax_pooling.h), in their own buffer.
  virtual absl::StatusOr<uint32_t> RawIndices(int index) = 0;
};

using NodeDefinition =
    std::function<absl::Status(xnn_subgraph_t subgraph, ValueSource& values)>;

// The nodes for `op`, or an Unimplemented status naming what XNNPACK lacks.
// For "MaxUnpooling2D" the plan reads its indices in XNNPACK's window-offset
// form (RawIndices); the caller uses it only when those come from a matching
// "MaxPoolingWithArgmax2D" of the same runtime set.
absl::StatusOr<NodeDefinition> PlanXnnpackNode(const ModelGraph& graph,
                                               const GraphOperator& op);

// Explicit zero padding of a 2D window operator by TF's SAME or VALID rule
// (VALID pads nothing), for an output size that follows that rule.
struct Pads {
  uint32_t top = 0, right = 0, bottom = 0, left = 0;
};
Pads WindowPads(Padding padding, int in_h, int in_w, int out_h, int out_w,
                int kh, int kw, int sh, int sw, int dh, int dw);

// XNNPACK dims of a graph tensor shape; a scalar becomes [1].
std::vector<size_t> XnnpackDims(const std::vector<int>& shape);

}  // namespace tflite::gpu

#endif  // VELMORA_TFLITE_DELEGATES_GPU_XNNPACK_NODE_H_
