#include "tflite/memory_plan.h"

#include <algorithm>
#include <numeric>

namespace tflite {
namespace {

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

bool LiveTogether(const TensorLifetime& a, const TensorLifetime& b) {
  return a.first <= b.last && b.first <= a.last;
}

}  // namespace

MemoryPlan PlanSharedArena(const std::vector<TensorLifetime>& tensors,
                           size_t alignment) {
  const size_t n = tensors.size();
  MemoryPlan plan;
  plan.offsets.assign(n, 0);
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (tensors[a].bytes != tensors[b].bytes) {
      return tensors[a].bytes > tensors[b].bytes;
    }
    return tensors[a].first < tensors[b].first;
  });

  struct Slot {
    size_t offset;
    size_t end;
  };
  std::vector<size_t> placed;
  std::vector<Slot> blocking;
  for (size_t i : order) {
    const size_t size = RoundUp(tensors[i].bytes, alignment);
    blocking.clear();
    for (size_t p : placed) {
      if (LiveTogether(tensors[i], tensors[p])) {
        blocking.push_back(
            {plan.offsets[p],
             plan.offsets[p] + RoundUp(tensors[p].bytes, alignment)});
      }
    }
    std::sort(blocking.begin(), blocking.end(),
              [](const Slot& a, const Slot& b) { return a.offset < b.offset; });
    size_t offset = 0;
    for (const Slot& s : blocking) {
      if (s.offset >= offset + size) break;
      offset = std::max(offset, s.end);
    }
    plan.offsets[i] = offset;
    plan.arena_bytes = std::max(plan.arena_bytes, offset + size);
    placed.push_back(i);
  }
  return plan;
}

MemoryPlan PlanSeparateSlots(const std::vector<TensorLifetime>& tensors,
                             size_t alignment) {
  MemoryPlan plan;
  plan.offsets.reserve(tensors.size());
  for (const TensorLifetime& t : tensors) {
    plan.offsets.push_back(plan.arena_bytes);
    plan.arena_bytes += RoundUp(t.bytes, alignment);
  }
  return plan;
}

}  // namespace tflite
