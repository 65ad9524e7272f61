// The definitions of the effect row functions (effect_rows.h), included by
// one translation unit per kernel path, each compiled for its own
// instruction set. Everything here has internal linkage, so the copies of
// different paths never meet.
#ifndef VELMORA_FRONTEND_EFFECTS_EFFECT_ROWS_IMPL_H_
#define VELMORA_FRONTEND_EFFECTS_EFFECT_ROWS_IMPL_H_

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "frontend/effects/effect_rows.h"

namespace velmora::effects::rows {
namespace {

// The grey level of a BGRA pixel: (77 R + 150 G + 29 B + 128) / 256. The
// pixel is read as one 32-bit word, which the vectoriser handles well.
inline std::uint32_t Grey(const std::uint8_t* pixel) {
  std::uint32_t word;
  std::memcpy(&word, pixel, 4);
  return (77u * ((word >> 16) & 255u) + 150u * ((word >> 8) & 255u) +
          29u * (word & 255u) + 128u) >>
         8;
}

// The largest change of B, G or R between two pixels.
inline int Moved(std::uint32_t a, std::uint32_t b) {
  const int db =
      std::abs(static_cast<int>(a & 255u) - static_cast<int>(b & 255u));
  const int dg = std::abs(static_cast<int>((a >> 8) & 255u) -
                          static_cast<int>((b >> 8) & 255u));
  const int dr = std::abs(static_cast<int>((a >> 16) & 255u) -
                          static_cast<int>((b >> 16) & 255u));
  return std::max(db, std::max(dg, dr));
}

int Smooth(const std::uint8_t* __restrict frame,
           const std::uint8_t* __restrict mask,
           std::uint32_t* __restrict prev_pixels,
           std::uint8_t* __restrict prev_out, std::uint8_t* __restrict out,
           int width, int max_weight) {
  int changed = 0;
  for (int x = 0; x < width; ++x) {
    std::uint32_t pixel;
    std::memcpy(&pixel, frame + 4 * x, 4);
    const int moved = Moved(pixel, prev_pixels[x]);
    const int open = GateOpening(moved);
    const int weight = (max_weight * open) >> 4;
    const int value =
        (weight * prev_out[x] + (256 - weight) * mask[x] + 128) >> 8;
    changed += moved >= kMotionLevels;
    prev_pixels[x] = pixel;
    prev_out[x] = static_cast<std::uint8_t>(value);
    out[x] = static_cast<std::uint8_t>(value);
  }
  return changed;
}

void Accumulate(const std::uint8_t* __restrict frame,
                const std::uint8_t* __restrict mask,
                std::uint8_t* __restrict grey,
                std::uint32_t* __restrict grey_sum,
                std::uint32_t* __restrict mask_sum, int width) {
  for (int x = 0; x < width; ++x) {
    const std::uint32_t g = Grey(frame + 4 * x);
    grey[x] = static_cast<std::uint8_t>(g);
    grey_sum[x] += g;
    mask_sum[x] += mask[x];
  }
}

void Apply(const std::uint8_t* __restrict grey, const std::uint8_t* mask,
           const float* __restrict a0, const float* __restrict a1,
           const float* __restrict b0, const float* __restrict b1, float fy,
           float strength, std::uint8_t* out, int width) {
  constexpr float kInv255 = 1.0f / 255.0f;
  for (int x = 0; x < width; ++x) {
    const float a = a0[x] + fy * (a1[x] - a0[x]);
    const float b = b0[x] + fy * (b1[x] - b0[x]);
    const float guide = static_cast<float>(grey[x]) * kInv255;
    const float p = static_cast<float>(mask[x]) * kInv255;
    const float q = a * guide + b;
    // Clamped as a whole number, which keeps the loop free of branches
    // (|q| stays far below the int range: |a| <= 1 / (4 eps)).
    int v = static_cast<int>((p + strength * (q - p)) * 255.0f + 0.5f);
    v = v < 0 ? 0 : v;
    v = v > 255 ? 255 : v;
    out[x] = static_cast<std::uint8_t>(v);
  }
}

void Lookup(const std::uint8_t* in, const std::uint8_t* __restrict table,
            std::uint8_t* out, int width) {
  for (int x = 0; x < width; ++x) out[x] = table[in[x]];
}

void MinOf(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out,
           int width) {
  for (int x = 0; x < width; ++x) out[x] = std::min(a[x], b[x]);
}

void MaxOf(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out,
           int width) {
  for (int x = 0; x < width; ++x) out[x] = std::max(a[x], b[x]);
}

void Slide(const std::uint8_t* __restrict add,
           const std::uint8_t* __restrict sub, std::uint32_t* __restrict sums,
           int width) {
  if (sub == nullptr) {
    for (int x = 0; x < width; ++x) sums[x] += add[x];
    return;
  }
  for (int x = 0; x < width; ++x) sums[x] += add[x] - sub[x];
}

void Divide(const std::uint32_t* __restrict sums, int n,
            std::uint8_t* __restrict out, int width) {
  // The sums are of at most 255 n bytes with n <= 255 taps, so the
  // numerator 2 sum + n stays below 2^17 and converts to float exactly. A
  // quotient by 2n that is not whole lies at least 1 / (2n) >= 1 / 510
  // from the next whole number, while the float product errs by less than
  // 2^-22 of the quotient (< 1e-4 for quotients up to 255): a margin of
  // 1e-3 between the two floors exactly, eight lanes at a time.
  const float inverse = 1.0f / (2.0f * static_cast<float>(n));
  for (int x = 0; x < width; ++x) {
    const float numerator = static_cast<float>(
        static_cast<std::int32_t>(2 * sums[x] + static_cast<std::uint32_t>(n)));
    out[x] = static_cast<std::uint8_t>(
        static_cast<std::int32_t>(numerator * inverse + 1e-3f));
  }
}

constexpr RowKernels kRows = {Smooth, Accumulate, Apply, Lookup,
                              MinOf,  MaxOf,      Slide, Divide};

}  // namespace
}  // namespace velmora::effects::rows

#endif  // VELMORA_FRONTEND_EFFECTS_EFFECT_ROWS_IMPL_H_
