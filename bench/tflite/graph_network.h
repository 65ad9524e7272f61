// Reads a prepared TFLite graph into the benchmark's Network form, so that a
// third-party model (DeepLab) can be built directly on XNNPACK with its own
// weights. Covers the operators of feed-forward segmentation backbones:
// CONV_2D, DEPTHWISE_CONV_2D (multiplier 1), ADD, AVERAGE_POOL_2D over the
// whole image, RESIZE_BILINEAR, LOGISTIC, and a channel CONCATENATION whose
// only reader is a CONV_2D (which then convolves the concatenation).
#ifndef VELMORA_BENCH_TFLITE_GRAPH_NETWORK_H_
#define VELMORA_BENCH_TFLITE_GRAPH_NETWORK_H_

#include "absl/status/statusor.h"
#include "bench/tflite/network.h"
#include "tflite/model_graph.h"

namespace velmora::bench {

// An error names the first operator outside that set.
absl::StatusOr<Network> NetworkFromGraph(const tflite::ModelGraph& graph);

}  // namespace velmora::bench

#endif  // VELMORA_BENCH_TFLITE_GRAPH_NETWORK_H_
