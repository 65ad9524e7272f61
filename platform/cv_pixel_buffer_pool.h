// Pools of equal pixel buffers, so that a stage producing one frame-sized
// buffer per frame reuses memory instead of allocating it anew.
//
// Every buffer of a pool has the pool's width, height, format and row length.
// When the last reference to a pool buffer goes, the buffer goes back to the
// pool (its pixels are left as they were) and a later
// CVPixelBufferPoolCreatePixelBuffer hands it out again. Releasing the pool
// frees its idle buffers at once; buffers still referenced elsewhere stay
// valid and are freed when their own last reference goes. All calls are
// thread-safe. Reference counting follows the same rules as for buffers.
#ifndef VELMORA_PLATFORM_CV_PIXEL_BUFFER_POOL_H_
#define VELMORA_PLATFORM_CV_PIXEL_BUFFER_POOL_H_

#include <cstddef>
#include <cstdint>

#include "platform/cv_pixel_buffer.h"

struct CVPixelBufferPool;  // Opaque.
using CVPixelBufferPoolRef = CVPixelBufferPool*;

struct CVPixelBufferPoolAttributes {
  // Buffers made when the pool is created.
  std::size_t minimumBufferCount = 0;
  // Idle buffers kept for reuse; a buffer coming back to a full pool is freed.
  std::size_t maximumIdleBufferCount = SIZE_MAX;
};

// Errors as for CVPixelBufferCreate; a minimum count that cannot be allocated
// gives kCVReturnAllocationFailed and no pool.
CVReturn CVPixelBufferPoolCreate(
    std::size_t width, std::size_t height, OSType pixelFormat,
    const CVPixelBufferPoolAttributes* poolAttributes,
    const CVPixelBufferAttributes* bufferAttributes, CVPixelBufferPoolRef* out);

// Hands out an idle buffer, or a new one when none is idle, with one
// reference for the caller.
CVReturn CVPixelBufferPoolCreatePixelBuffer(CVPixelBufferPoolRef pool,
                                            CVPixelBufferRef* out);

CVPixelBufferPoolRef CVPixelBufferPoolRetain(CVPixelBufferPoolRef pool);
void CVPixelBufferPoolRelease(CVPixelBufferPoolRef pool);

// Frees every idle buffer now.
void CVPixelBufferPoolFlush(CVPixelBufferPoolRef pool);

// Buffers waiting for reuse (for tests and diagnostics).
std::size_t CVPixelBufferPoolGetIdleBufferCount(CVPixelBufferPoolRef pool);

std::size_t CVPixelBufferPoolGetWidth(CVPixelBufferPoolRef pool);
std::size_t CVPixelBufferPoolGetHeight(CVPixelBufferPoolRef pool);
OSType CVPixelBufferPoolGetPixelFormatType(CVPixelBufferPoolRef pool);

#endif  // VELMORA_PLATFORM_CV_PIXEL_BUFFER_POOL_H_
