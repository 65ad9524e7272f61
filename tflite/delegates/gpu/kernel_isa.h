// Which form of the delegate's own CPU kernels runs: the AVX-512 or the
// AVX2+FMA one where the CPU has it, the plain loops, or none (every
// operator goes to XNNPACK).
//
// The environment variable VELMORA_CPU_KERNELS picks one by hand:
//   "avx512", "avx2"  that form, or the best one below it the CPU has;
//   "plain"           the plain loops (slow; for comparisons);
//   "xnnpack"         none of our kernels;
//   unset or "auto"   the best vector form the CPU has, or none on a CPU
//                     without AVX2 and FMA.
// An unknown value is treated as "auto". The variable is read when a kernel
// is prepared, so a process may change it between two preparations.
// Thread-safe.
#ifndef VELMORA_TFLITE_DELEGATES_GPU_KERNEL_ISA_H_
#define VELMORA_TFLITE_DELEGATES_GPU_KERNEL_ISA_H_

namespace tflite::gpu {

enum class KernelIsa { kNone, kPlain, kAvx2, kAvx512 };

// The best form this CPU (and its operating system) can run.
KernelIsa DetectedKernelIsa();

// The form to use now: VELMORA_CPU_KERNELS capped by DetectedKernelIsa().
KernelIsa ConfiguredKernelIsa();

const char* KernelIsaName(KernelIsa isa);

}  // namespace tflite::gpu

#endif  // VELMORA_TFLITE_DELEGATES_GPU_KERNEL_ISA_H_
