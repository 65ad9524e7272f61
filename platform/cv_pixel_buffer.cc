#include "platform/cv_pixel_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/cv_pixel_buffer_internal.h"

namespace platform_internal {
namespace {

constexpr std::size_t kMemoryAlignment = 64;

// Memory of at least this many bytes is mapped from the system, zero-filled,
// and unmapped when the buffer goes. Frame-sized blocks of changing sizes,
// freed on many threads, are otherwise kept by the heap after they are freed
// (its threshold for mapping blocks rises with every large block freed), and
// a long run's resident memory then creeps up with every change of frame
// size. Under AddressSanitizer every buffer comes from the heap it watches,
// so that accesses past a buffer's end are reported.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMapLargeBuffers = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMapLargeBuffers = false;
#else
constexpr bool kMapLargeBuffers = true;
#endif
#else
constexpr bool kMapLargeBuffers = true;
#endif
constexpr std::size_t kMappedBufferBytes = 256 * 1024;

// Zero-filled memory of `bytes`, 64-byte aligned; *mapped receives the
// length of the mapping, 0 for heap memory. Null when it cannot be had.
void* AllocateZeroed(std::size_t bytes, std::size_t* mapped) {
  *mapped = 0;
  if (kMapLargeBuffers && bytes >= kMappedBufferBytes) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t length = (bytes + page - 1) / page * page;
    void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    *mapped = length;
    return memory;
  }
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t allocation =
      (bytes + kMemoryAlignment - 1) / kMemoryAlignment * kMemoryAlignment;
  void* memory = std::aligned_alloc(kMemoryAlignment, allocation);
  if (memory != nullptr) std::memset(memory, 0, allocation);
  return memory;
}

void FreeMemory(void* memory, std::size_t mapped) {
  if (mapped != 0) {
    munmap(memory, mapped);
  } else {
    std::free(memory);
  }
}

bool IsPowerOfTwo(std::size_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

CVReturn CheckGeometry(std::size_t width, std::size_t height,
                       OSType pixelFormat) {
  if (width == 0 || height == 0 || width > kCVPixelBufferMaxDimension ||
      height > kCVPixelBufferMaxDimension) {
    return kCVReturnInvalidSize;
  }
  if (CVPixelFormatTypeBytesPerPixel(pixelFormat) == 0) {
    return kCVReturnInvalidPixelFormat;
  }
  return kCVReturnSuccess;
}

}  // namespace

CVReturn ComputePixelBufferLayout(std::size_t width, std::size_t height,
                                  OSType pixelFormat,
                                  const CVPixelBufferAttributes* attributes,
                                  std::size_t* bytesPerRow,
                                  std::size_t* dataSize) {
  const CVReturn geometry = CheckGeometry(width, height, pixelFormat);
  if (geometry != kCVReturnSuccess) return geometry;
  const std::size_t alignment =
      attributes != nullptr ? attributes->bytesPerRowAlignment : 64;
  if (!IsPowerOfTwo(alignment) || alignment > 4096) {
    return kCVReturnInvalidArgument;
  }
  // Bounded by kCVPixelBufferMaxDimension: at most 16384 * 16 + 4096 bytes per
  // row and 2^32 + 2^26 bytes in all, so nothing here overflows.
  const std::size_t minimum =
      width * CVPixelFormatTypeBytesPerPixel(pixelFormat);
  *bytesPerRow = (minimum + alignment - 1) / alignment * alignment;
  *dataSize = *bytesPerRow * height;
  return kCVReturnSuccess;
}

CVPixelBuffer* NewOwnedPixelBuffer(std::size_t width, std::size_t height,
                                   OSType pixelFormat, std::size_t bytesPerRow,
                                   std::size_t dataSize) {
  std::size_t mapped = 0;
  void* memory = AllocateZeroed(dataSize, &mapped);
  if (memory == nullptr) return nullptr;
  auto* buffer = new (std::nothrow) CVPixelBuffer;
  if (buffer == nullptr) {
    FreeMemory(memory, mapped);
    return nullptr;
  }
  buffer->mappedBytes = mapped;
  buffer->width = width;
  buffer->height = height;
  buffer->bytesPerRow = bytesPerRow;
  buffer->dataSize = dataSize;
  buffer->pixelFormat = pixelFormat;
  buffer->baseAddress = memory;
  buffer->ownsMemory = true;
  return buffer;
}

void DestroyPixelBuffer(CVPixelBuffer* buffer) {
  if (buffer->ownsMemory) {
    FreeMemory(buffer->baseAddress, buffer->mappedBytes);
  } else if (buffer->releaseCallback != nullptr) {
    buffer->releaseCallback(buffer->releaseRefCon, buffer->baseAddress);
  }
  delete buffer;
}

}  // namespace platform_internal

std::size_t CVPixelFormatTypeBytesPerPixel(OSType pixelFormat) {
  switch (pixelFormat) {
    case kCVPixelFormatType_32BGRA:
    case kCVPixelFormatType_32RGBA:
    case kCVPixelFormatType_32ARGB:
    case kCVPixelFormatType_OneComponent32Float:
      return 4;
    case kCVPixelFormatType_OneComponent8:
      return 1;
    case kCVPixelFormatType_64RGBAHalf:
      return 8;
    case kCVPixelFormatType_128RGBAFloat:
      return 16;
    default:
      return 0;
  }
}

CVReturn CVPixelBufferCreate(std::size_t width, std::size_t height,
                             OSType pixelFormat,
                             const CVPixelBufferAttributes* attributes,
                             CVPixelBufferRef* out) {
  if (out == nullptr) return kCVReturnInvalidArgument;
  *out = nullptr;
  std::size_t bytesPerRow = 0;
  std::size_t dataSize = 0;
  const CVReturn layout = platform_internal::ComputePixelBufferLayout(
      width, height, pixelFormat, attributes, &bytesPerRow, &dataSize);
  if (layout != kCVReturnSuccess) return layout;
  CVPixelBuffer* buffer = platform_internal::NewOwnedPixelBuffer(
      width, height, pixelFormat, bytesPerRow, dataSize);
  if (buffer == nullptr) return kCVReturnAllocationFailed;
  *out = buffer;
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferCreateWithBytes(
    std::size_t width, std::size_t height, OSType pixelFormat,
    void* baseAddress, std::size_t bytesPerRow,
    CVPixelBufferReleaseBytesCallback releaseCallback, void* releaseRefCon,
    const CVPixelBufferAttributes* /*attributes*/, CVPixelBufferRef* out) {
  if (out == nullptr) return kCVReturnInvalidArgument;
  *out = nullptr;
  auto fail = [&](CVReturn code) {
    if (releaseCallback != nullptr) releaseCallback(releaseRefCon, baseAddress);
    return code;
  };
  if (baseAddress == nullptr) return fail(kCVReturnInvalidArgument);
  const CVReturn geometry =
      platform_internal::CheckGeometry(width, height, pixelFormat);
  if (geometry != kCVReturnSuccess) return fail(geometry);
  // width is bounded, so this product cannot overflow; the row length is the
  // caller's and is checked against overflow of the total size.
  if (bytesPerRow < width * CVPixelFormatTypeBytesPerPixel(pixelFormat) ||
      bytesPerRow > SIZE_MAX / height) {
    return fail(kCVReturnInvalidArgument);
  }
  auto* buffer = new (std::nothrow) CVPixelBuffer;
  if (buffer == nullptr) return fail(kCVReturnAllocationFailed);
  buffer->width = width;
  buffer->height = height;
  buffer->bytesPerRow = bytesPerRow;
  buffer->dataSize = bytesPerRow * height;
  buffer->pixelFormat = pixelFormat;
  buffer->baseAddress = baseAddress;
  buffer->releaseCallback = releaseCallback;
  buffer->releaseRefCon = releaseRefCon;
  *out = buffer;
  return kCVReturnSuccess;
}

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer) {
  if (buffer != nullptr) {
    buffer->refCount.fetch_add(1, std::memory_order_relaxed);
  }
  return buffer;
}

void CVPixelBufferRelease(CVPixelBufferRef buffer) {
  if (buffer == nullptr) return;
  if (buffer->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (buffer->recycler != nullptr) {
    // Keep the recycler alive across the call: Recycle may destroy the buffer
    // that holds the last reference to it.
    std::shared_ptr<platform_internal::PixelBufferRecycler> recycler =
        buffer->recycler;
    recycler->Recycle(buffer);
  } else {
    platform_internal::DestroyPixelBuffer(buffer);
  }
}

std::size_t CVPixelBufferGetRetainCount(CVPixelBufferRef buffer) {
  return buffer != nullptr ? buffer->refCount.load(std::memory_order_acquire)
                           : 0;
}

std::size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer) {
  return buffer != nullptr ? buffer->width : 0;
}

std::size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer) {
  return buffer != nullptr ? buffer->height : 0;
}

std::size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer) {
  return buffer != nullptr ? buffer->bytesPerRow : 0;
}

OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer) {
  return buffer != nullptr ? buffer->pixelFormat : 0;
}

void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer) {
  return buffer != nullptr ? buffer->baseAddress : nullptr;
}

std::size_t CVPixelBufferGetDataSize(CVPixelBufferRef buffer) {
  return buffer != nullptr ? buffer->dataSize : 0;
}

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer,
                                      CVPixelBufferLockFlags /*lockFlags*/) {
  if (buffer == nullptr) return kCVReturnInvalidArgument;
  buffer->lockCount.fetch_add(1, std::memory_order_acq_rel);
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(
    CVPixelBufferRef buffer, CVPixelBufferLockFlags /*unlockFlags*/) {
  if (buffer == nullptr) return kCVReturnInvalidArgument;
  std::size_t count = buffer->lockCount.load(std::memory_order_acquire);
  do {
    if (count == 0) return kCVReturnUnbalancedUnlock;
  } while (!buffer->lockCount.compare_exchange_weak(
      count, count - 1, std::memory_order_acq_rel, std::memory_order_acquire));
  return kCVReturnSuccess;
}
