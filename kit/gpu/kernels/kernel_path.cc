/*
 * Detects the CPU's vector support once and answers from that cached result which kernel paths can
 * run and which one kAuto means.
 */
#include "kit/gpu/kernels/kernel_path.h"

namespace kit {
namespace {

struct CpuFeatures {
  bool avx2 = false;
  bool avx512 = false;
};

const CpuFeatures& Features() {
  static const CpuFeatures features = [] {
    CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
    f.avx2 = __builtin_cpu_supports("avx2");
    // AVX2 is required too, because kernels without an AVX-512 form run their AVX2 code on the
    // AVX-512 path.
    f.avx512 = f.avx2 && __builtin_cpu_supports("avx512f") &&
               __builtin_cpu_supports("avx512bw");
#endif
    return f;
  }();
  return features;
}

}  // namespace

bool KernelPathAvailable(KernelPath path) {
  switch (path) {
    case KernelPath::kAvx2:
      return Features().avx2;
    case KernelPath::kAvx512:
      return Features().avx512;
    default:
      return true;
  }
}

KernelPath ResolveKernelPath(KernelPath path) {
  // An explicit path comes back without a CPU check.
  if (path != KernelPath::kAuto) return path;
  if (Features().avx512) return KernelPath::kAvx512;
  if (Features().avx2) return KernelPath::kAvx2;
  return KernelPath::kScalar;
}

}  // namespace kit
