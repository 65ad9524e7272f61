// The effect rows for the portable path.
#include "frontend/effects/effect_rows.h"
#include "frontend/effects/effect_rows_impl.h"

namespace velmora::effects::rows {

const RowKernels& ScalarRows() { return kRows; }

// The path is resolved first, so the choice is made on a concrete path; whatever is not one of the
// two AVX paths gets the scalar table.
const RowKernels& RowsFor(kit::KernelPath path) {
  const kit::KernelPath resolved = kit::ResolveKernelPath(path);
  return resolved == kit::KernelPath::kAvx2 ||
                 resolved == kit::KernelPath::kAvx512
             ? Avx2Rows()
             : ScalarRows();
}

}  // namespace velmora::effects::rows
