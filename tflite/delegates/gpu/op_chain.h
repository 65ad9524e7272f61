// A run of consecutive operators of our own kernels (cpu_ops.h) computed as
// one job on the pool instead of one job per operator. Each operator is cut
// into bands of output rows; each thread walks the chain over its own
// bands (the same part of the image in every operator, so what it reads was
// mostly written by itself and is still in its core's caches), and a band
// starts as soon as the bands of earlier operators whose rows it reads are
// written (a 1x1 convolution waits for its own band only, a 3x3 or strided
// window for its neighbours' too), not when the whole operator before it
// has finished.
//
// A thread that has nothing of its own to start takes any band that is
// ready, earliest first, so a thread that starts late or loses its core
// holds up only a band it has already begun: its other bands go to the
// threads that run. One that has found nothing ready for a long while (a
// band it needs is held by a thread off its core) leaves the rest to the
// others, but never the last one. Each band runs exactly once.
//
// Built once, when the delegate kernel is planned; Run is called by one
// thread at a time (the kernel's contract) and may use the pool, which it
// calls once.
#ifndef VELMORA_TFLITE_DELEGATES_GPU_OP_CHAIN_H_
#define VELMORA_TFLITE_DELEGATES_GPU_OP_CHAIN_H_

#include <atomic>
#include <memory>
#include <vector>

#include "tflite/delegates/gpu/cpu_ops.h"
#include "tflite/delegates/gpu/worker_pool.h"

namespace tflite::gpu {

// Whether delegate kernels run consecutive operators of our own kernels as
// chains: yes unless VELMORA_CPU_CHAINS is "off" (one pool job per
// operator, as CpuOp::Run splits it).
bool ConfiguredChains();

class OpChain {
 public:
  // `ops` in the order they run; an input of one is written either by an
  // earlier one or before Run. Bands are cut for `threads` threads, and Run
  // starts as many walks over them on the pool.
  OpChain(std::vector<std::shared_ptr<const CpuOp>> ops, int threads);

  // `tensors(t)` is the memory of tensor t (any the operators read or
  // write). `pool` null, or of one thread, runs the operators one after
  // another on the calling thread.
  template <class Memory>
  void Run(Memory&& tensors, WorkerPool* pool) {
    for (size_t k = 0; k < ops_.size(); ++k) {
      for (size_t i = 0; i < ops_[k]->inputs().size(); ++i) {
        inputs_[k][i] = tensors(ops_[k]->inputs()[i]);
      }
      outputs_[k] = tensors(ops_[k]->output());
    }
    RunBound(pool);
  }

  // Bands of operator k.
  int bands(size_t k) const { return op_begin_[k + 1] - op_begin_[k]; }

 private:
  enum : int { kFree = 0, kTaken = 1, kDone = 2 };
  struct alignas(64) BandState {
    std::atomic<int> state{kFree};
  };
  struct Band {
    int op, r0, r1;
    int deps_begin, deps_end;  // into deps_: bands that must be done first
  };

  void RunBound(WorkerPool* pool);
  // Runs bands until none is left to take, its own share (`slot`) first.
  void Walk(int slot);
  bool Ready(int band) const;
  bool TryRun(int band);

  std::vector<std::shared_ptr<const CpuOp>> ops_;
  std::vector<Band> bands_;  // by operator, then by row
  const int slots_;          // threads the bands are cut for
  std::vector<int> op_begin_;
  // Operator k's bands owned by share t start at own_begin_[k * (slots_ +
  // 1) + t]; [.. + slots_] is the operator's end.
  std::vector<int> own_begin_;
  std::vector<int> deps_;
  std::unique_ptr<BandState[]> states_;
  std::atomic<int> walkers_{0};  // threads in Walk
  // Bound by Run for the walkers.
  std::vector<std::vector<const float*>> inputs_;
  std::vector<float*> outputs_;
};

}  // namespace tflite::gpu

#endif  // VELMORA_TFLITE_DELEGATES_GPU_OP_CHAIN_H_
