// IEEE 754 binary16 <-> float32 conversion, exact for every half value
// (subnormals, infinities and NaN included); float to half rounds to nearest,
// ties to even. Pure functions, safe from any thread.
#ifndef VELMORA_TFLITE_FLOAT16_H_
#define VELMORA_TFLITE_FLOAT16_H_

#include <cstdint>

namespace tflite {

float HalfToFloat(uint16_t half);
uint16_t FloatToHalf(float value);

}  // namespace tflite

#endif  // VELMORA_TFLITE_FLOAT16_H_
