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
  if (n == 0) return plan;
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (tensors[a].bytes != tensors[b].bytes) {
      return tensors[a].bytes > tensors[b].bytes;
    }
    return tensors[a].first < tensors[b].first;
  });

  // The placed tensors live at each position, so that a tensor is checked
  // only against those it is live with: for a chain of operators the work
  // stays proportional to the number of tensors. Tensors that live long
  // (graph inputs and outputs, say) are kept in one list instead, checked
  // every time, so that the index stays proportional too.
  constexpr int kLongLifetime = 64;
  int earliest = tensors[0].first, latest = tensors[0].last;
  for (const TensorLifetime& t : tensors) {
    earliest = std::min(earliest, t.first);
    latest = std::max(latest, t.last);
  }
  std::vector<std::vector<size_t>> live_at(
      static_cast<size_t>(latest - earliest) + 1);
  std::vector<size_t> long_lived;
  std::vector<size_t> seen(n, n);  // the last tensor each was checked for

  struct Slot {
    size_t offset;
    size_t end;
  };
  std::vector<Slot> blocking;
  auto block = [&](size_t i, size_t p) {
    if (seen[p] == i || !LiveTogether(tensors[i], tensors[p])) return;
    seen[p] = i;
    blocking.push_back(
        {plan.offsets[p],
         plan.offsets[p] + RoundUp(tensors[p].bytes, alignment)});
  };
  for (size_t i : order) {
    const TensorLifetime& t = tensors[i];
    const size_t size = RoundUp(t.bytes, alignment);
    blocking.clear();
    for (size_t p : long_lived) block(i, p);
    for (int position = t.first; position <= t.last; ++position) {
      for (size_t p : live_at[position - earliest]) block(i, p);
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
    if (t.last - t.first >= kLongLifetime) {
      long_lived.push_back(i);
    } else {
      for (int position = t.first; position <= t.last; ++position) {
        live_at[position - earliest].push_back(i);
      }
    }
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
