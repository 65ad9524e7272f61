#include "kit/gpu/kernels/kernel_path.h"

namespace kit {
namespace {

bool CpuHasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  return has_avx2;
#else
  return false;
#endif
}

}  // namespace

bool KernelPathAvailable(KernelPath path) {
  return path != KernelPath::kAvx2 || CpuHasAvx2();
}

KernelPath ResolveKernelPath(KernelPath path) {
  if (path == KernelPath::kAuto) {
    return CpuHasAvx2() ? KernelPath::kAvx2 : KernelPath::kScalar;
  }
  return path;
}

}  // namespace kit
