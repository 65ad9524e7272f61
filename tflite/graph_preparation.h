// Builds the prepared ModelGraph of a verified model's subgraph 0: resolves
// every operator, folds constant DEQUANTIZE operators into float32
// constants, converts constant side data, parses options, and checks types,
// graph inputs and outputs and the dataflow (see tflite/model_graph.h for
// what the result guarantees). Kernel prepare functions are not run here.
// Internal to the runtime.
#ifndef VELMORA_TFLITE_GRAPH_PREPARATION_H_
#define VELMORA_TFLITE_GRAPH_PREPARATION_H_

#include <deque>
#include <memory>
#include <vector>

#include "absl/status/statusor.h"
#include "tflite/model.h"
#include "tflite/model_graph.h"
#include "tflite/op_resolver.h"

namespace tflite {

struct PreparedGraph {
  ModelGraph graph;
  // One per graph.operators entry, custom_name pointing into the operator.
  std::vector<TfLiteRegistration> registrations;
  // Constant data that could not point into the model bytes.
  std::deque<std::vector<float>> float_storage;
  std::deque<std::vector<int32_t>> int_storage;
};

absl::StatusOr<std::unique_ptr<PreparedGraph>> PrepareGraph(
    const FlatBufferModel& model, const OpResolver& resolver);

}  // namespace tflite

#endif  // VELMORA_TFLITE_GRAPH_PREPARATION_H_
