// Measures the machine's peak single-precision FMA rate with a tight loop of
// independent vector FMAs, the ceiling against which inference GFLOPS are
// quoted. Uses 512-bit vectors where the CPU has them, else 256-bit FMA.
#ifndef VELMORA_BENCH_TFLITE_PEAK_FLOPS_H_
#define VELMORA_BENCH_TFLITE_PEAK_FLOPS_H_

#include <cstdint>

namespace velmora::bench {

// Runs `iterations` rounds of the FMA loop on each of `threads` threads at
// once and returns the floating-point operations executed in total (an FMA
// counts two).
double RunFmaLoop(int threads, int64_t iterations);
// As RunFmaLoop with `bits`-wide vectors (256, or 512 where the CPU has
// them), for the peak that a kernel of that width can reach.
double RunFmaLoopOfWidth(int threads, int64_t iterations, int bits);

// The vector width used, in bits (512 or 256).
int FmaVectorBits();

}  // namespace velmora::bench

#endif  // VELMORA_BENCH_TFLITE_PEAK_FLOPS_H_
