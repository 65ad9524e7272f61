// The layout of a pixel buffer, shared by the buffer and pool code only.
#ifndef VELMORA_PLATFORM_CV_PIXEL_BUFFER_INTERNAL_H_
#define VELMORA_PLATFORM_CV_PIXEL_BUFFER_INTERNAL_H_

#include <atomic>
#include <cstddef>
#include <memory>

#include "platform/cv_pixel_buffer.h"

namespace platform_internal {

// Takes back pool buffers whose last reference went. Recycle either keeps the
// buffer for reuse or destroys it.
class PixelBufferRecycler {
 public:
  virtual ~PixelBufferRecycler() = default;
  virtual void Recycle(CVPixelBuffer* buffer) = 0;
};

// Checks the arguments of a Create call and computes the row length and total
// size. Returns kCVReturnSuccess or the error code of the check that failed.
CVReturn ComputePixelBufferLayout(std::size_t width, std::size_t height,
                                  OSType pixelFormat,
                                  const CVPixelBufferAttributes* attributes,
                                  std::size_t* bytesPerRow,
                                  std::size_t* dataSize);

// Makes a buffer that owns zero-filled memory of the given layout, with one
// reference; null when the memory cannot be had.
CVPixelBuffer* NewOwnedPixelBuffer(std::size_t width, std::size_t height,
                                   OSType pixelFormat, std::size_t bytesPerRow,
                                   std::size_t dataSize);

// Frees the buffer and its memory (or hands wrapped memory back to its owner).
void DestroyPixelBuffer(CVPixelBuffer* buffer);

}  // namespace platform_internal

struct CVPixelBuffer {
  std::atomic<std::size_t> refCount{1};
  std::atomic<std::size_t> lockCount{0};
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t bytesPerRow = 0;
  std::size_t dataSize = 0;
  OSType pixelFormat = 0;
  void* baseAddress = nullptr;
  // For wrapped caller memory: hands it back. Null for owned memory.
  CVPixelBufferReleaseBytesCallback releaseCallback = nullptr;
  void* releaseRefCon = nullptr;
  bool ownsMemory = false;
  // Owned memory mapped from the system: the mapping's length; 0 for heap
  // memory.
  std::size_t mappedBytes = 0;
  // Set for pool buffers: the pool's recycler, which outlives the pool.
  std::shared_ptr<platform_internal::PixelBufferRecycler> recycler;
};

#endif  // VELMORA_PLATFORM_CV_PIXEL_BUFFER_INTERNAL_H_
