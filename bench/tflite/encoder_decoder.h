// A MobileNet-style encoder-decoder for person segmentation (the benchmark's
// own network): a stride-2 stem, depthwise-separable stages down to 1/16,
// and a decoder that alternates transposed convolutions and bilinear
// upsampling, each joined to the encoder stage of its size.
//
// The network is fixed by its arguments and the seed: two calls with the same
// arguments give identical weights.
#ifndef VELMORA_BENCH_TFLITE_ENCODER_DECODER_H_
#define VELMORA_BENCH_TFLITE_ENCODER_DECODER_H_

#include <cstdint>

#include "bench/tflite/network.h"

namespace velmora::bench {

// Input [1, size, size, in_channels]; output [1, size, size, 1] in (0, 1).
Network MakeEncoderDecoder(int size, int in_channels, uint32_t seed);

}  // namespace velmora::bench

#endif  // VELMORA_BENCH_TFLITE_ENCODER_DECODER_H_
