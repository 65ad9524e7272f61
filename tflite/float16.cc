/*
 * Converts between half and single precision by rearranging the bits with integer operations, so
 * the result does not depend on the floating-point rounding mode. Each direction handles
 * infinities and NaN, normal values, and zeros and subnormals separately.
 */
#include "tflite/float16.h"

#include <cstring>

namespace tflite {

float HalfToFloat(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
  const uint32_t exponent = (half >> 10) & 0x1Fu;
  uint32_t mantissa = half & 0x3FFu;
  uint32_t bits;
  if (exponent == 0x1F) {  // infinity or NaN
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else if (exponent != 0) {  // normal
    // 112 is the difference between the exponent biases, 127 - 15: for 1.0 the half exponent 15
    // becomes 127.
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {  // signed zero
    bits = sign;
  } else {  // subnormal: normalise
    // Each shift towards the implicit leading bit costs one exponent step. The smallest half,
    // 0x0001, shifts ten times, so e ends at 103, which is 2^-24.
    int e = 113;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --e;
    }
    bits =
        sign | (static_cast<uint32_t>(e) << 23) | ((mantissa & 0x3FFu) << 13);
  }
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

uint16_t FloatToHalf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const uint32_t abs = bits & 0x7FFFFFFFu;
  if (abs >= 0x7F800000u) {  // infinity or NaN (keep NaN quiet and non-zero)
    return sign | 0x7C00u | (abs > 0x7F800000u ? 0x200u : 0u);
  }
  // This bound is 65520, halfway between 65504 and 65536; the tie goes to infinity.
  if (abs >= 0x477FF000u) return sign | 0x7C00u;  // rounds past 65504
  if (abs < 0x38800000u) {  // below the smallest normal half: subnormal
    if (abs < 0x33000000u) return sign;  // below half the smallest subnormal
    const uint32_t e = abs >> 23;
    const uint32_t m = (abs & 0x7FFFFFu) | 0x800000u;
    const uint32_t shift = 126 - e;  // 14..24
    uint32_t h = m >> shift;
    const uint32_t rest = m & ((1u << shift) - 1);
    const uint32_t halfway = 1u << (shift - 1);
    // Rounding up may carry 0x3FF to 0x400, which is correctly the smallest normal half.
    if (rest > halfway || (rest == halfway && (h & 1u))) ++h;
    return sign | static_cast<uint16_t>(h);
  }
  // Rebiases exponent and mantissa together, so a carry from the rounding below moves into the
  // exponent: 0x3BFF plus one becomes 0x3C00, or 1.0.
  uint32_t h = ((abs >> 13) - (112u << 10));
  const uint32_t rest = abs & 0x1FFFu;
  if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;
  return sign | static_cast<uint16_t>(h);
}

}  // namespace tflite
