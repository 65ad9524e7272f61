// Places the interpreter's activations in one arena so that activations
// whose lifetimes overlap never share a byte, while activations whose
// lifetimes do not overlap may reuse the same bytes.
//
// A lifetime is a closed range of positions in execution order; two tensors
// are live together when their ranges intersect. Each tensor gets a slot of
// its bytes rounded up to the alignment, at an offset that is a multiple of
// the alignment. Placement is greedy by size (largest first, each at the
// lowest offset that clears every placed tensor it is live with), which for
// a chain of operators comes close to its two largest neighbouring tensors.
// Each tensor is checked only against the tensors live with it (and the few
// that live long), so a model of many operators is planned in time
// proportional to its tensors, not to their square.
//
// Pure functions of their arguments; safe from any thread.
#ifndef VELMORA_TFLITE_MEMORY_PLAN_H_
#define VELMORA_TFLITE_MEMORY_PLAN_H_

#include <cstddef>
#include <vector>

namespace tflite {

struct TensorLifetime {
  size_t bytes = 0;  // the slot holds at least this many bytes
  int first = 0;     // first position at which the tensor is live
  int last = 0;      // last position, >= first
};

struct MemoryPlan {
  std::vector<size_t> offsets;  // one per lifetime, in the order given
  size_t arena_bytes = 0;       // end of the highest slot
};

// Offsets in one shared arena.
MemoryPlan PlanSharedArena(const std::vector<TensorLifetime>& tensors,
                           size_t alignment);

// Every tensor in a slot of its own, one after the other, whatever the
// lifetimes: the layout to compare the shared one against.
MemoryPlan PlanSeparateSlots(const std::vector<TensorLifetime>& tensors,
                             size_t alignment);

}  // namespace tflite

#endif  // VELMORA_TFLITE_MEMORY_PLAN_H_
