/*
 * Maps private anonymous memory for tensors and unmaps it once. A non-null pointer marks
 * ownership: a move empties its source, so the source's destructor has nothing to release.
 */
#include "tflite/tensor_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

#include "absl/strings/str_cat.h"

namespace tflite {

absl::StatusOr<TensorArena> TensorArena::Allocate(size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192. Zero takes one page because
  // mmap rejects a zero length.
  const size_t size = bytes == 0 ? page : (bytes + page - 1) / page * page;
  // For sizes near the size_t maximum the rounding sum wraps, which shows as a result below the
  // request.
  if (size < bytes) {
    return absl::ResourceExhaustedError(
        absl::StrCat("cannot allocate ", bytes, " bytes of tensor memory"));
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    return absl::ResourceExhaustedError(
        absl::StrCat("cannot allocate ", bytes, " bytes of tensor memory"));
  }
  return TensorArena(static_cast<char*>(p), size);
}

TensorArena::TensorArena(TensorArena&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

TensorArena& TensorArena::operator=(TensorArena&& other) noexcept {
  // On self-assignment, Release would unmap the very memory being kept.
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

TensorArena::~TensorArena() { Release(); }

void TensorArena::Release() {
  if (data_ != nullptr) munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace tflite
