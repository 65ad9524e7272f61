// Writes a benchmark Network as .tflite bytes, so that the interpreter and
// the delegate run exactly the layers and weights DirectXnnpackNetwork runs.
#ifndef VELMORA_BENCH_TFLITE_NETWORK_MODEL_H_
#define VELMORA_BENCH_TFLITE_NETWORK_MODEL_H_

#include <string>

#include "bench/tflite/network.h"

namespace velmora::bench {

// One input and one output; one operator per layer, in layer order
// (CONV_2D, DEPTHWISE_CONV_2D, TRANSPOSE_CONV with bias, ADD,
// AVERAGE_POOL_2D over the whole image, RESIZE_BILINEAR, LOGISTIC), plus a
// CONCATENATION before a convolution of several inputs.
std::string WriteTfliteModel(const Network& network);

}  // namespace velmora::bench

#endif  // VELMORA_BENCH_TFLITE_NETWORK_MODEL_H_
