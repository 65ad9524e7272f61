// The effect rows compiled for AVX2 and FMA (-mavx2 -mfma, vectorised by
// the compiler); they run only after the CPU check of RowsFor.
#include "frontend/effects/effect_rows.h"
#include "frontend/effects/effect_rows_impl.h"

namespace velmora::effects::rows {

const RowKernels& Avx2Rows() { return kRows; }

}  // namespace velmora::effects::rows
