// The GPU delegate, created and destroyed as TensorFlow Lite's Metal delegate
// is. On this machine it runs the model on the CPU: the convolutions,
// bilinear resizes and the additions after them that its own kernels cover
// (cpu_ops.h; form chosen by kernel_isa.h) run on those, every other
// operator XNNPACK can compute exactly goes into XNNPACK runtimes (one per
// run of consecutive such operators), the custom operators
// "MaxPoolingWithArgmax2D", "MaxUnpooling2D" and "Convolution2DTransposeBias"
// included, and the remaining operators stay on the interpreter's reference
// kernels in between. Any model the interpreter accepts therefore runs.
//
// Usage:
//   TFLGpuDelegateOptions options = TFLGpuDelegateOptionsDefault();
//   options.allow_precision_loss = true;
//   TfLiteDelegate* delegate = TFLGpuDelegateCreate(&options);
//   interpreter->ModifyGraphWithDelegate(delegate);
//   ... interpreter->Invoke() ...
//   interpreter.reset();               // every interpreter first,
//   TFLGpuDelegateDelete(delegate);    // then the delegate.
//
// Threads: a delegate owns up to two thread pools of the same size, shared
// by all its kernels: one for its own kernels and one for XNNPACK, each
// started only when a kernel uses it (XNNPACK's only for heavy operators
// our kernels do not take). It may be applied to several interpreters, from
// any thread; their invocations may overlap and are serialised on the pool.
// Invoke returns with the outputs complete whatever the wait type.
#ifndef VELMORA_TFLITE_DELEGATES_GPU_METAL_DELEGATE_H_
#define VELMORA_TFLITE_DELEGATES_GPU_METAL_DELEGATE_H_

#include "tflite/delegate.h"

// How the worker threads behave between invocations. The underlying type is
// fixed so that any int value is representable and can be refused.
typedef enum : int {
  // Workers go to sleep once an invocation has finished (lowest CPU use).
  TFLGpuDelegateWaitTypePassive,
  // Workers keep polling for a moment after an invocation, so that the next
  // one starts sooner.
  TFLGpuDelegateWaitTypeActive,
  // As Active: results are always complete when Invoke returns.
  TFLGpuDelegateWaitTypeDoNotWait,
  // As Active.
  TFLGpuDelegateWaitTypeAggressive,
} TFLGpuDelegateWaitType;

typedef struct {
  // Lets the delegate compute in 16-bit floats. It is passed to XNNPACK as
  // its FP16 inference hint; the Debian XNNPACK build honours the hint only
  // on CPUs with native half-precision arithmetic, so on x86-64 the model
  // still runs in 32-bit floats. Default false.
  bool allow_precision_loss;
  // Default TFLGpuDelegateWaitTypePassive.
  TFLGpuDelegateWaitType wait_type;
  // Accepted for quantised models. This runtime expands quantised weights to
  // float32 before a delegate sees them, so the flag changes nothing.
  // Default true.
  bool enable_quantization;
  // Threads of the pool, the calling thread included; 1 runs everything on
  // the calling thread. 0 takes the thread count of the first interpreter
  // the delegate is applied to (Interpreter::SetNumThreads, 1 unless set).
  // Default 0. The delegate's own kernels finish an operator on fewer
  // threads when cores are taken; XNNPACK's pool makes every operator wait
  // for all its threads, so where heavy operators stay on XNNPACK (all of
  // them with VELMORA_CPU_KERNELS=xnnpack) a pool larger than the cores
  // left free slows inference down sharply; bench/tflite measures both.
  int num_threads;
} TFLGpuDelegateOptions;

// The defaults listed above.
TFLGpuDelegateOptions TFLGpuDelegateOptionsDefault(void);

// Null `options` means the defaults. Returns null only when XNNPACK cannot
// initialise on this CPU or `options` is invalid (negative thread count, an
// unknown wait type).
TfLiteDelegate* TFLGpuDelegateCreate(const TFLGpuDelegateOptions* options);

// Destroys a delegate made by TFLGpuDelegateCreate; null is ignored. Every
// interpreter the delegate was applied to must be destroyed first.
void TFLGpuDelegateDelete(TfLiteDelegate* delegate);

#endif  // VELMORA_TFLITE_DELEGATES_GPU_METAL_DELEGATE_H_
