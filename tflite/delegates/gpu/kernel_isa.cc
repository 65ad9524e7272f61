#include "tflite/delegates/gpu/kernel_isa.h"

#include <cstdlib>
#include <cstring>

namespace tflite::gpu {

KernelIsa DetectedKernelIsa() {
  // libgcc's checks include the operating system's support for the wider
  // register state (XGETBV), not only the CPUID bits.
  static const KernelIsa detected = [] {
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma")) {
      return KernelIsa::kAvx512;
    }
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
      return KernelIsa::kAvx2;
    }
    return KernelIsa::kPlain;
  }();
  return detected;
}

KernelIsa ConfiguredKernelIsa() {
  const KernelIsa best = DetectedKernelIsa();
  // Without AVX2 the plain loops would be slower than XNNPACK's own
  // kernels, so by default they are used only when asked for.
  const KernelIsa automatic =
      best == KernelIsa::kPlain ? KernelIsa::kNone : best;
  const char* value = std::getenv("VELMORA_CPU_KERNELS");
  if (value == nullptr) return automatic;
  KernelIsa wanted = automatic;
  if (std::strcmp(value, "xnnpack") == 0) {
    wanted = KernelIsa::kNone;
  } else if (std::strcmp(value, "plain") == 0) {
    wanted = KernelIsa::kPlain;
  } else if (std::strcmp(value, "avx2") == 0) {
    wanted = KernelIsa::kAvx2;
  } else if (std::strcmp(value, "avx512") == 0) {
    wanted = KernelIsa::kAvx512;
  }
  return static_cast<int>(wanted) < static_cast<int>(best) ? wanted : best;
}

const char* KernelIsaName(KernelIsa isa) {
  switch (isa) {
    case KernelIsa::kNone:
      return "xnnpack";
    case KernelIsa::kPlain:
      return "plain";
    case KernelIsa::kAvx2:
      return "avx2";
    case KernelIsa::kAvx512:
      return "avx512";
  }
  return "unknown";
}

}  // namespace tflite::gpu
