// Heap storage for data that XNNPACK reads: 64-byte aligned and followed by
// XNN_EXTRA_BYTES of zeroed slack, since XNNPACK's kernels may read (never
// write) that far past the end of any array they are given.
//
// Move-only; not synchronised.
#ifndef VELMORA_TFLITE_DELEGATES_GPU_ALIGNED_BUFFER_H_
#define VELMORA_TFLITE_DELEGATES_GPU_ALIGNED_BUFFER_H_

#include <xnnpack.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace tflite::gpu {

class AlignedBuffer {
 public:
  static constexpr size_t kAlignment = 64;

  AlignedBuffer() = default;
  // `bytes` of zeros, plus the slack.
  explicit AlignedBuffer(size_t bytes) : size_(bytes) {
    const size_t total =
        (bytes + XNN_EXTRA_BYTES + kAlignment - 1) / kAlignment * kAlignment;
    void* p = std::aligned_alloc(kAlignment, total);
    if (p == nullptr) throw std::bad_alloc();
    std::memset(p, 0, total);
    data_.reset(static_cast<char*>(p));
  }

  void* data() { return data_.get(); }
  const void* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> data_;
  size_t size_ = 0;
};

}  // namespace tflite::gpu

#endif  // VELMORA_TFLITE_DELEGATES_GPU_ALIGNED_BUFFER_H_
