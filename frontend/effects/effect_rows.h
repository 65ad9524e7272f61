// The row functions under the front ends' effect kernels (temporal
// smoothing, edge refinement, mask shaping), once per kernel path: the same
// code compiled for plain x86-64 (kScalar) and for AVX2 and FMA (kAvx2 and
// kAvx512, where the compiler vectorises the loops). Every function gives
// the same bytes on every path, except Apply, whose float arithmetic may
// differ in the last bit when FMA contracts it. Stateless; thread-safe.
#ifndef VELMORA_FRONTEND_EFFECTS_EFFECT_ROWS_H_
#define VELMORA_FRONTEND_EFFECTS_EFFECT_ROWS_H_

#include <cstdint>

#include "kit/gpu/kernels/kernel_path.h"

namespace velmora::effects::rows {

// The temporal gate, on the largest change d of B, G or R between frames:
// open wholly up to kStillLevels (the noise of a still camera), closing
// linearly to shut at kMotionLevels, where a pixel counts as changed.
inline constexpr int kStillLevels = 8;
inline constexpr int kMotionLevels = 24;

// The gate's opening, 0..16, for a change of d levels.
inline int GateOpening(int d) {
  const int open = kMotionLevels - d;
  return open < 0 ? 0 : (open > 16 ? 16 : open);
}

struct RowKernels {
  // Temporal smoothing of one row (temporal_smoothing.h gives the
  // arithmetic): reads the BGRA frame row and the new mask row, blends with
  // prev_out where no colour channel moved by kMotionLevels from
  // prev_pixels (the previous frame's row as 32-bit words), writes out,
  // and stores the frame's pixels and out as the next frame's history.
  // Returns the pixels counted as changed.
  int (*smooth)(const std::uint8_t* frame, const std::uint8_t* mask,
                std::uint32_t* prev_pixels, std::uint8_t* prev_out,
                std::uint8_t* out, int width, int max_weight);
  // grey[x] = the grey level of BGRA pixel x ((77 R + 150 G + 29 B + 128)
  // / 256); grey_sum[x] += grey[x]; mask_sum[x] += mask[x].
  void (*accumulate)(const std::uint8_t* frame, const std::uint8_t* mask,
                     std::uint8_t* grey, std::uint32_t* grey_sum,
                     std::uint32_t* mask_sum, int width);
  // Edge refinement's full-resolution step for one row: the coefficient
  // rows a = a0 + fy (a1 - a0), b likewise, q = a I + b with I = grey / 255
  // (the row accumulate wrote), out = round(255 clamp(p + strength (q - p)))
  // with p the mask in [0, 1].
  void (*apply)(const std::uint8_t* grey, const std::uint8_t* mask,
                const float* a0, const float* a1, const float* b0,
                const float* b1, float fy, float strength, std::uint8_t* out,
                int width);
  // out[x] = table[in[x]].
  void (*lookup)(const std::uint8_t* in, const std::uint8_t* table,
                 std::uint8_t* out, int width);
  // out[x] = min(a[x], b[x]) or max(a[x], b[x]); out may be a or b.
  void (*min_of)(const std::uint8_t* a, const std::uint8_t* b,
                 std::uint8_t* out, int width);
  void (*max_of)(const std::uint8_t* a, const std::uint8_t* b,
                 std::uint8_t* out, int width);
  // sums[x] += add[x] - sub[x] (sub may be null).
  void (*slide)(const std::uint8_t* add, const std::uint8_t* sub,
                std::uint32_t* sums, int width);
  // out[x] = floor((2 sums[x] + n) / (2 n)): sums[x] / n rounded, for sums
  // of n <= 255 bytes.
  void (*divide)(const std::uint32_t* sums, int n, std::uint8_t* out,
                 int width);
};

const RowKernels& ScalarRows();
const RowKernels& Avx2Rows();
// The rows for `path` (kAuto: the widest this CPU runs).
const RowKernels& RowsFor(kit::KernelPath path);

}  // namespace velmora::effects::rows

#endif  // VELMORA_FRONTEND_EFFECTS_EFFECT_ROWS_H_
