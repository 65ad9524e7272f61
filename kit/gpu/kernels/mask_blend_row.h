// Row functions of the mask blend kernel, shared by its portable and AVX2
// translation units. Static helpers only, for the reason given in
// recolor_row.h, whose mask layouts and rounding this kernel shares.
#ifndef KIT_GPU_KERNELS_MASK_BLEND_ROW_H_
#define KIT_GPU_KERNELS_MASK_BLEND_ROW_H_

#include <stdint.h>

#include "kit/gpu/kernels/recolor_row.h"

namespace kit {
namespace kernels_internal {

// Blends pixels [first, width) of one row.
static inline void BlendRowScalar(const uint8_t* frame,
                                  const uint8_t* background,
                                  const uint8_t* mask_row,
                                  RecolorMaskLayout layout, bool invert,
                                  uint8_t* out, int first, int width) {
  for (int x = first; x < width; ++x) {
    uint32_t m = MaskAt(mask_row, layout, x);
    if (invert) m = 255 - m;
    const uint8_t* f = frame + 4 * x;
    const uint8_t* b = background + 4 * x;
    uint8_t* o = out + 4 * x;
    for (int c = 0; c < 3; ++c) {
      o[c] = static_cast<uint8_t>(Div255(f[c] * m + b[c] * (255 - m)));
    }
    o[3] = f[3];
  }
}

// The whole row with AVX2; the CPU must support it.
void BlendRowAvx2(const uint8_t* frame, const uint8_t* background,
                  const uint8_t* mask_row, RecolorMaskLayout layout,
                  bool invert, uint8_t* out, int width);

}  // namespace kernels_internal
}  // namespace kit

#endif  // KIT_GPU_KERNELS_MASK_BLEND_ROW_H_
