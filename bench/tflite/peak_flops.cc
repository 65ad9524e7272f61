#include "bench/tflite/peak_flops.h"

#include <immintrin.h>

#include <thread>
#include <vector>

namespace velmora::bench {
namespace {

// Independent accumulators that cover the FMA latency times the number of
// FMA pipes on current x86 cores (8 to 10). With 256-bit vectors they and
// the two operands must fit the 16 registers: sixteen chains would spill
// to the stack and halve the measured rate.
constexpr int kChains = 16;
constexpr int kChains256 = 12;

// The target attribute enables AVX-512 for this function alone, so call it only after
// FmaVectorBits has returned 512.
__attribute__((target("avx512f"))) float Loop512(int64_t iterations) {
  __m512 acc[kChains];
  for (int i = 0; i < kChains; ++i) acc[i] = _mm512_set1_ps(0.001f * i);
  // Repeating x * a + b pulls each chain towards b / (1 - a), about 0.1, so long runs neither
  // overflow nor sink into slow denormals.
  const __m512 a = _mm512_set1_ps(0.999999f);
  const __m512 b = _mm512_set1_ps(1e-7f);
  for (int64_t n = 0; n < iterations; ++n) {
#pragma GCC unroll 16
    for (int i = 0; i < kChains; ++i) acc[i] = _mm512_fmadd_ps(acc[i], a, b);
  }
  __m512 sum = acc[0];
  for (int i = 1; i < kChains; ++i) sum = _mm512_add_ps(sum, acc[i]);
  float lanes[16];
  _mm512_storeu_ps(lanes, sum);
  float total = 0;
  for (float x : lanes) total += x;
  return total;
}

__attribute__((target("avx2,fma"))) float Loop256(int64_t iterations) {
  __m256 acc[kChains256];
  for (int i = 0; i < kChains256; ++i) acc[i] = _mm256_set1_ps(0.001f * i);
  const __m256 a = _mm256_set1_ps(0.999999f);
  const __m256 b = _mm256_set1_ps(1e-7f);
  for (int64_t n = 0; n < iterations; ++n) {
#pragma GCC unroll 16
    for (int i = 0; i < kChains256; ++i) {
      acc[i] = _mm256_fmadd_ps(acc[i], a, b);
    }
  }
  __m256 sum = acc[0];
  for (int i = 1; i < kChains256; ++i) sum = _mm256_add_ps(sum, acc[i]);
  float lanes[8];
  _mm256_storeu_ps(lanes, sum);
  float total = 0;
  for (float x : lanes) total += x;
  return total;
}

}  // namespace

int FmaVectorBits() { return __builtin_cpu_supports("avx512f") ? 512 : 256; }

double RunFmaLoop(int threads, int64_t iterations) {
  return RunFmaLoopOfWidth(threads, iterations, FmaVectorBits());
}

double RunFmaLoopOfWidth(int threads, int64_t iterations, int bits) {
  const bool wide = bits == 512 && FmaVectorBits() == 512;
  std::vector<float> sink(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back(
        [&, t] { sink[t] = wide ? Loop512(iterations) : Loop256(iterations); });
  }
  for (auto& w : workers) w.join();
  // Keep the results observable so the loops cannot be dropped.
  volatile float keep = 0;
  for (float s : sink) keep = keep + s;
  const int lanes = wide ? 16 : 8;
  const int chains = wide ? kChains : kChains256;
  return 2.0 * lanes * chains * static_cast<double>(iterations) * threads;
}

}  // namespace velmora::bench
