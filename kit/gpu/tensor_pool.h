// TensorPool: reuses tensor storage between frames.
//
// Acquire(type, shape) returns a tensor whose storage comes from the pool's
// idle blocks of that byte size when one is there, or from a fresh
// allocation otherwise. When the last copy of a pooled tensor (and every
// view of it) is gone, its storage returns to the pool, which keeps at most
// kMaxIdlePerSize idle blocks per size and kMaxSizes sizes (most recently
// used first), so frames of changing sizes cannot grow memory without
// bound. A reused block keeps its old contents: the stage that acquires a
// tensor writes all of it. Fresh blocks are zero-filled, as Tensor::Create
// makes them.
//
// Storage may outlive the pool: a block released after the pool is gone is
// simply freed. Thread-safe: any thread may acquire and release.
#ifndef KIT_GPU_TENSOR_POOL_H_
#define KIT_GPU_TENSOR_POOL_H_

#include <cstddef>
#include <memory>

#include "absl/status/statusor.h"
#include "kit/gpu/tensor.h"

namespace kit {

class TensorPool {
 public:
  static constexpr int kMaxIdlePerSize = 4;
  static constexpr int kMaxSizes = 8;

  TensorPool();
  ~TensorPool();
  TensorPool(const TensorPool&) = delete;
  TensorPool& operator=(const TensorPool&) = delete;

  // Fails as Tensor::Create does.
  absl::StatusOr<Tensor> Acquire(Tensor::ElementType element_type,
                                 Tensor::Shape shape);

  // Idle blocks currently kept, over all sizes (for tests).
  int IdleCount() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kit

#endif  // KIT_GPU_TENSOR_POOL_H_
