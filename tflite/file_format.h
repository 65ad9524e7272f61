// Facts about the file format shared by the reader and the graph
// preparation: the file's TensorType codes and their element sizes, and the
// effective operator code. Internal to the runtime.
#ifndef VELMORA_TFLITE_FILE_FORMAT_H_
#define VELMORA_TFLITE_FILE_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "tflite/common.h"
#include "tflite/schema/schema_generated.h"

namespace tflite::file {

enum TensorType : int8_t {
  kFloat32 = 0,
  kFloat16 = 1,
  kInt32 = 2,
  kUInt8 = 3,
  kInt64 = 4,
  kString = 5,
  kBool = 6,
  kInt16 = 7,
  kComplex64 = 8,
  kInt8 = 9,
  kFloat64 = 10,
};

// Bytes per element, or 0 for types without a fixed element size (strings,
// resources, packed sub-byte types) and unknown codes.
size_t ElementSize(int8_t type);
// "FLOAT32", ... or "TYPE_<n>".
std::string TypeName(int8_t type);

// max(builtin_code, deprecated_builtin_code), the code TFLite itself uses.
int32_t EffectiveCode(const schema::OperatorCode& code);

// The bytes of buffer `index` in a verified model: data if present and
// non-empty, else file[offset, offset + size) when offset > 1, else none.
struct BufferBytes {
  const uint8_t* data = nullptr;
  size_t size = 0;
  bool present = false;
};
BufferBytes GetBufferBytes(const schema::Model& model, const char* file,
                           uint32_t index);

// True when the tensor carries affine quantisation: details NONE and a
// non-empty scale.
bool IsAffineQuantized(const schema::Tensor& tensor);

}  // namespace tflite::file

#endif  // VELMORA_TFLITE_FILE_FORMAT_H_
