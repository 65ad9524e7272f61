// The block of memory that holds an interpreter's activations: zero-filled,
// page-aligned, and taken from the system page by page as it is first
// touched, so parts that are never written (the interpreter's own memory of
// a graph input or output bound to the caller's, activations that a
// delegate keeps in memory of its own) cost address space but no resident
// memory.
//
// Move-only; not synchronised.
#ifndef VELMORA_TFLITE_TENSOR_ARENA_H_
#define VELMORA_TFLITE_TENSOR_ARENA_H_

#include <cstddef>

#include "absl/status/statusor.h"

namespace tflite {

class TensorArena {
 public:
  TensorArena() = default;
  // `bytes` of zeros (at least one page); ResourceExhausted when the system
  // refuses the memory.
  static absl::StatusOr<TensorArena> Allocate(size_t bytes);

  TensorArena(TensorArena&& other) noexcept;
  TensorArena& operator=(TensorArena&& other) noexcept;
  TensorArena(const TensorArena&) = delete;
  TensorArena& operator=(const TensorArena&) = delete;
  ~TensorArena();

  char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  TensorArena(char* data, size_t size) : data_(data), size_(size) {}
  void Release();

  char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tflite

#endif  // VELMORA_TFLITE_TENSOR_ARENA_H_
