/*
 * Recycles tensor blocks through a mutex-guarded list of sizes, each with its own idle blocks.
 * Acquire computes the layout, tries Take and falls back to a fresh allocation. The storage's
 * deleter closes the loop by handing the block to Give, or frees it once the shared State is gone.
 */
#include "kit/gpu/tensor_pool.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <mutex>
#include <vector>

#include "platform/status_macros.h"

namespace kit {

struct TensorPool::State {
  struct Blocks {
    std::size_t allocation;
    std::vector<std::uint8_t*> idle;
  };

  // Needs no lock: it runs when the last reference to the State is gone, so no Take or Give can be
  // under way.
  ~State() {
    for (Blocks& blocks : sizes) {
      for (std::uint8_t* block : blocks.idle) std::free(block);
    }
  }

  // An idle block of `allocation` bytes, or null.
  std::uint8_t* Take(std::size_t allocation) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = std::find_if(sizes.begin(), sizes.end(), [&](const Blocks& b) {
      return b.allocation == allocation;
    });
    if (it == sizes.end() || it->idle.empty()) return nullptr;
    // Splicing relinks the node without copying it, so the iterator stays valid for the lines
    // below.
    sizes.splice(sizes.begin(), sizes, it);
    std::uint8_t* block = it->idle.back();
    it->idle.pop_back();
    return block;
  }

  // Takes ownership of the block, keeping it or freeing it. Memory to be freed is set aside and
  // released after the lock is dropped.
  void Give(std::uint8_t* block, std::size_t allocation) {
    std::vector<std::uint8_t*> evicted;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = std::find_if(sizes.begin(), sizes.end(), [&](const Blocks& b) {
        return b.allocation == allocation;
      });
      if (it == sizes.end()) {
        sizes.push_front(Blocks{allocation, {}});
        it = sizes.begin();
        // The new size sits at the front, so a ninth size pushes out the one at the back, never
        // itself.
        if (sizes.size() > static_cast<std::size_t>(kMaxSizes)) {
          evicted = std::move(sizes.back().idle);
          sizes.pop_back();
        }
      }
      if (it->idle.size() < static_cast<std::size_t>(kMaxIdlePerSize)) {
        it->idle.push_back(block);
        // Null marks the block as kept, which makes the free below do nothing.
        block = nullptr;
      }
    }
    std::free(block);
    for (std::uint8_t* b : evicted) std::free(b);
  }

  mutable std::mutex mutex;
  std::list<Blocks> sizes;  // Most recently used first.
};

TensorPool::TensorPool() : state_(std::make_shared<State>()) {}
TensorPool::~TensorPool() = default;

absl::StatusOr<Tensor> TensorPool::Acquire(Tensor::ElementType element_type,
                                           Tensor::Shape shape) {
  VELMORA_ASSIGN_OR_RETURN(Tensor::Layout layout,
                           Tensor::LayoutOf(element_type, shape));
  // Blocks are matched by rounded allocation, not type or shape: 10 floats and 48 bytes both use
  // 64-byte blocks.
  const std::size_t allocation = layout.allocation;
  std::uint8_t* block = state_->Take(allocation);
  if (block == nullptr) {
    VELMORA_ASSIGN_OR_RETURN(std::uint8_t * fresh,
                             Tensor::AllocateZeroed(allocation));
    block = fresh;
  }
  // A weak reference lets the State die with the pool while tensors are still out. Locking it in
  // the deleter keeps the State alive until Give returns.
  std::weak_ptr<State> pool = state_;
  std::shared_ptr<std::uint8_t> storage(
      block, [pool, allocation](std::uint8_t* p) {
        if (std::shared_ptr<State> state = pool.lock()) {
          state->Give(p, allocation);
        } else {
          std::free(p);
        }
      });
  return Tensor(element_type, std::move(shape), layout.bytes,
                std::move(storage));
}

int TensorPool::IdleCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  int count = 0;
  for (const State::Blocks& blocks : state_->sizes) {
    count += static_cast<int>(blocks.idle.size());
  }
  return count;
}

}  // namespace kit
