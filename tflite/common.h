// Plain data types of the model runtime's public API: status codes, element
// types and tensors. They follow TensorFlow Lite's C types, field for field
// where this runtime uses the field, so code written against those ports
// unchanged.
//
// A TfLiteTensor belongs to its Interpreter: the struct, its dims and its data
// stay valid until the Interpreter is destroyed (data pointers may change only
// in AllocateTensors, in ModifyGraphWithDelegate after it, and for a graph
// input or output bound to the caller's memory with
// Interpreter::BindInputMemory/BindOutputMemory). Activations whose
// lifetimes do not overlap may share memory. None of these types is
// synchronised.
#ifndef VELMORA_TFLITE_COMMON_H_
#define VELMORA_TFLITE_COMMON_H_

#include <cstddef>
#include <cstdint>

typedef enum TfLiteStatus {
  kTfLiteOk = 0,
  kTfLiteError = 1,
  kTfLiteDelegateError = 2,
} TfLiteStatus;

// Element types of runtime tensors (numbered as TensorFlow Lite's C API does,
// which differs from the file's TensorType numbering).
typedef enum TfLiteType {
  kTfLiteNoType = 0,
  kTfLiteFloat32 = 1,
  kTfLiteInt32 = 2,
  kTfLiteUInt8 = 3,
  kTfLiteInt64 = 4,
  kTfLiteString = 5,
  kTfLiteBool = 6,
  kTfLiteInt16 = 7,
  kTfLiteComplex64 = 8,
  kTfLiteInt8 = 9,
  kTfLiteFloat16 = 10,
  kTfLiteFloat64 = 11,
} TfLiteType;

// "FLOAT32", "INT32", ...; "UNKNOWN" for a value outside the enum.
const char* TfLiteTypeGetName(TfLiteType type);

// A length-prefixed array of ints (tensor dimensions).
typedef struct TfLiteIntArray {
  int size;
  int data[];
} TfLiteIntArray;

typedef union TfLitePtrUnion {
  int32_t* i32;
  int64_t* i64;
  float* f;
  char* raw;
  const char* raw_const;
  uint8_t* uint8;
  int8_t* int8;
  void* data;
} TfLitePtrUnion;

typedef enum TfLiteAllocationType {
  kTfLiteMemNone = 0,
  kTfLiteMmapRo,   // constant: read-only, owned by the model or interpreter
  kTfLiteArenaRw,  // activation: writable interpreter memory
  kTfLiteArenaRwPersistent,
  kTfLiteDynamic,
} TfLiteAllocationType;

typedef enum TfLiteQuantizationType {
  kTfLiteNoQuantization = 0,
  kTfLiteAffineQuantization = 1,
} TfLiteQuantizationType;

typedef struct TfLiteQuantizationParams {
  float scale;
  int32_t zero_point;
} TfLiteQuantizationParams;

typedef struct TfLiteQuantization {
  TfLiteQuantizationType type;
  void* params;  // always null in this runtime
} TfLiteQuantization;

typedef struct TfLiteTensor {
  TfLiteType type;
  // Activations: 64-byte aligned, followed by at least 16 readable bytes.
  // Constants: at least 4-byte aligned, read-only.
  TfLitePtrUnion data;
  TfLiteIntArray* dims;
  TfLiteQuantizationParams params;
  TfLiteAllocationType allocation_type;
  size_t bytes;
  const char* name;  // never null; "" when the file gives no name
  bool is_variable;
  TfLiteQuantization quantization;
} TfLiteTensor;

#endif  // VELMORA_TFLITE_COMMON_H_
