/*
 * Answers small questions about a model's schema objects: how wide an element is, what a type or
 * operator code means, and where a buffer's bytes lie. The functions keep no state, and absent
 * optional fields count as "none" instead of an error.
 */
#include "tflite/file_format.h"

#include <algorithm>

#include "absl/strings/str_cat.h"

namespace tflite::file {

size_t ElementSize(int8_t type) {
  switch (type) {
    case 0:   // FLOAT32
    case 2:   // INT32
    case 15:  // UINT32
      return 4;
    case 1:   // FLOAT16
    case 7:   // INT16
    case 16:  // UINT16
    case 18:  // BFLOAT16
      return 2;
    case 3:   // UINT8
    case 6:   // BOOL
    case 9:   // INT8
    case 21:  // FLOAT8_E4M3FN
    case 22:  // FLOAT8_E5M2
      return 1;
    case 4:   // INT64
    case 8:   // COMPLEX64
    case 10:  // FLOAT64
    case 12:  // UINT64
      return 8;
    case 11:  // COMPLEX128
      return 16;
    default:  // STRING, RESOURCE, VARIANT, packed INT4/INT2/UINT4, unknown
      return 0;
  }
}

std::string TypeName(int8_t type) {
  static const char* const kNames[] = {
      "FLOAT32", "FLOAT16",       "INT32",      "UINT8",     "INT64",
      "STRING",  "BOOL",          "INT16",      "COMPLEX64", "INT8",
      "FLOAT64", "COMPLEX128",    "UINT64",     "RESOURCE",  "VARIANT",
      "UINT32",  "UINT16",        "INT4",       "BFLOAT16",  "INT2",
      "UINT4",   "FLOAT8_E4M3FN", "FLOAT8_E5M2"};
  // A code outside the table, negative ones included, falls through to the numbered form: 40 gives
  // "TYPE_40".
  if (type >= 0 && type < static_cast<int>(std::size(kNames))) {
    return kNames[type];
  }
  return absl::StrCat("TYPE_", type);
}

int32_t EffectiveCode(const schema::OperatorCode& code) {
  // The narrow deprecated field cannot hold large codes, and older files leave the newer one at 0,
  // so the larger is the real code: 0 and 3 give 3, 150 and 127 give 150.
  return std::max(code.builtin_code(),
                  static_cast<int32_t>(code.deprecated_builtin_code()));
}

BufferBytes GetBufferBytes(const schema::Model& model, const char* file,
                           uint32_t index) {
  BufferBytes bytes;
  // Buffer 0 is the format's conventional empty buffer, so a tensor that names it has no constant
  // data.
  if (index == 0 || model.buffers() == nullptr ||
      index >= model.buffers()->size()) {
    return bytes;
  }
  const schema::Buffer* buffer = model.buffers()->Get(index);
  if (buffer->data() != nullptr && buffer->data()->size() > 0) {
    bytes.data = buffer->data()->data();
    bytes.size = buffer->data()->size();
    bytes.present = true;
  } else if (buffer->offset() > 1) {
    // The result points into the file's memory and is not a copy, so it is valid only as long as
    // that memory.
    bytes.data = reinterpret_cast<const uint8_t*>(file) + buffer->offset();
    bytes.size = static_cast<size_t>(buffer->size());
    bytes.present = true;
  }
  return bytes;
}

bool IsAffineQuantized(const schema::Tensor& tensor) {
  const schema::QuantizationParameters* q = tensor.quantization();
  return q != nullptr && q->details_type() == 0 && q->scale() != nullptr &&
         q->scale()->size() > 0;
}

}  // namespace tflite::file
