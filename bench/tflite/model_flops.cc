/*
 * Derives the counts from tensor shapes alone, so these must be resolved first; ModelFlops sums
 * OperatorFlops over the graph.
 */
#include "bench/tflite/model_flops.h"

#include "tflite/builtin_ops.h"

namespace velmora::bench {

double OperatorFlops(const tflite::ModelGraph& g,
                     const tflite::GraphOperator& op) {
  const tflite::GraphTensor& out = g.tensors[op.outputs[0]];
  // A double here keeps the products below out of integer arithmetic, where they could overflow.
  const double n = static_cast<double>(out.num_elements());
  switch (op.builtin_code) {
    case tflite::BuiltinOperator_CONV_2D: {
      const auto& f = g.tensors[op.inputs[1]].shape;  // OHWI
      // A 1x1 filter from 32 to 96 channels with 64x64 output gives 2 * 393216 * 32 = 25165824.
      return 2 * n * f[1] * f[2] * f[3];
    }
    case tflite::BuiltinOperator_DEPTHWISE_CONV_2D: {
      const auto& f = g.tensors[op.inputs[1]].shape;  // 1HWC
      // No channel factor, since each output element reads a single input channel.
      return 2 * n * f[1] * f[2];
    }
    case tflite::BuiltinOperator_RESIZE_BILINEAR:
      return 4 * n;
    default:
      return n;
  }
}

double ModelFlops(const tflite::ModelGraph& g) {
  double flops = 0;
  for (const tflite::GraphOperator& op : g.operators) {
    flops += OperatorFlops(g, op);
  }
  return flops;
}

}  // namespace velmora::bench
