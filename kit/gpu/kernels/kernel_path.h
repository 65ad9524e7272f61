// Which implementation of a kernel runs. kAuto picks the fastest one the CPU
// supports; tests ask for each available path in turn and compare it with
// the kernel's reference implementation.
#ifndef KIT_GPU_KERNELS_KERNEL_PATH_H_
#define KIT_GPU_KERNELS_KERNEL_PATH_H_

namespace kit {

enum class KernelPath {
  kAuto,
  kScalar,  // Portable C++; runs everywhere.
  kAvx2,    // x86-64 AVX2 intrinsics.
  kAvx512,  // x86-64 AVX-512 F and BW intrinsics; a kernel without an
            // AVX-512 form runs its AVX2 form on this path.
};

// True when `path` can run on this CPU (kAuto and kScalar always can).
bool KernelPathAvailable(KernelPath path);

// The path kAuto stands for on this CPU (the widest one available); other
// paths stand for themselves.
KernelPath ResolveKernelPath(KernelPath path);

}  // namespace kit

#endif  // KIT_GPU_KERNELS_KERNEL_PATH_H_
