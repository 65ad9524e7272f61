// The floating-point work of one run of a model graph, for quoting achieved
// GFLOPS against the measured peak: convolution multiply-adds count two,
// a bilinear resize four per output element, any other operator one per
// output element.
#ifndef VELMORA_BENCH_TFLITE_MODEL_FLOPS_H_
#define VELMORA_BENCH_TFLITE_MODEL_FLOPS_H_

#include "tflite/model_graph.h"

namespace velmora::bench {

double ModelFlops(const tflite::ModelGraph& graph);

}  // namespace velmora::bench

#endif  // VELMORA_BENCH_TFLITE_MODEL_FLOPS_H_
