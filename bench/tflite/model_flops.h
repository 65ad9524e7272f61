// The floating-point operations of one inference of a prepared model, as
// the benchmarks quote them: a convolution's multiply-adds count two,
// a bilinear resize four per output element, other operators one per
// output element.
#ifndef VELMORA_BENCH_TFLITE_MODEL_FLOPS_H_
#define VELMORA_BENCH_TFLITE_MODEL_FLOPS_H_

#include "tflite/model_graph.h"

namespace velmora::bench {

double OperatorFlops(const tflite::ModelGraph& graph,
                     const tflite::GraphOperator& op);
double ModelFlops(const tflite::ModelGraph& graph);

}  // namespace velmora::bench

#endif  // VELMORA_BENCH_TFLITE_MODEL_FLOPS_H_
