/*
 * Keeps released pixel buffers in an idle list and hands them out again before allocating new
 * ones. Pool creation fixes one layout; a request takes an idle buffer or makes one, and the last
 * CVPixelBufferRelease sends it to the recycler, which stores or destroys it. Pool and buffers
 * share the recycler, whose mutex guards the list and the open flag. Idle buffers and recycler
 * refer to each other, so the pool's last release must drain the list to break that cycle.
 */
#include "platform/cv_pixel_buffer_pool.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/cv_pixel_buffer_internal.h"

namespace {

using platform_internal::DestroyPixelBuffer;

// Shared by the pool and every buffer it made, so a buffer that comes back
// after the pool was released still finds a live recycler, which then frees
// it.
class PoolRecycler final : public platform_internal::PixelBufferRecycler {
 public:
  explicit PoolRecycler(std::size_t maxIdle) : maxIdle_(maxIdle) {}

  void Recycle(CVPixelBuffer* buffer) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // With maxIdle_ 2 and two buffers idle, a third falls through and is destroyed, after the
      // lock is dropped so that freeing memory does not hold up other threads.
      if (open_ && idle_.size() < maxIdle_) {
        // Clears locks the last user left open, so the next user starts balanced.
        buffer->lockCount.store(0, std::memory_order_relaxed);
        idle_.push_back(buffer);
        return;
      }
    }
    DestroyPixelBuffer(buffer);
  }

  // An idle buffer with one reference, or null when none is idle.
  CVPixelBuffer* TakeIdle() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.empty()) return nullptr;
    CVPixelBuffer* buffer = idle_.back();
    idle_.pop_back();
    // An idle buffer's count is 0; this store creates the caller's reference. Relaxed order is
    // enough because the mutex orders the hand-over between threads.
    buffer->refCount.store(1, std::memory_order_relaxed);
    return buffer;
  }

  void AddIdle(CVPixelBuffer* buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(buffer);
  }

  std::size_t IdleCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_.size();
  }

  // Frees the idle buffers; with `close`, later returns are freed too.
  void Drain(bool close) {
    std::vector<CVPixelBuffer*> idle;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (close) open_ = false;
      // Closing and emptying share one lock: a buffer returned concurrently is either in the list
      // taken here or finds open_ false and is destroyed by Recycle.
      idle.swap(idle_);
    }
    // Each destroyed buffer drops a reference to this recycler; the pool's
    // own reference keeps it alive here.
    for (CVPixelBuffer* buffer : idle) DestroyPixelBuffer(buffer);
  }

 private:
  const std::size_t maxIdle_;
  std::mutex mutex_;
  std::vector<CVPixelBuffer*> idle_;
  bool open_ = true;
};

}  // namespace

// Apart from refCount, the fields stay unchanged once creation succeeds, so they are read without
// a lock.
struct CVPixelBufferPool {
  std::atomic<std::size_t> refCount{1};
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t bytesPerRow = 0;
  std::size_t dataSize = 0;
  OSType pixelFormat = 0;
  std::shared_ptr<PoolRecycler> recycler;
};

namespace {

CVPixelBuffer* NewPoolBuffer(CVPixelBufferPool* pool) {
  CVPixelBuffer* buffer = platform_internal::NewOwnedPixelBuffer(
      pool->width, pool->height, pool->pixelFormat, pool->bytesPerRow,
      pool->dataSize);
  // This link makes the last release call Recycle instead of destroying the buffer.
  if (buffer != nullptr) buffer->recycler = pool->recycler;
  return buffer;
}

}  // namespace

CVReturn CVPixelBufferPoolCreate(
    std::size_t width, std::size_t height, OSType pixelFormat,
    const CVPixelBufferPoolAttributes* poolAttributes,
    const CVPixelBufferAttributes* bufferAttributes,
    CVPixelBufferPoolRef* out) {
  if (out == nullptr) return kCVReturnInvalidArgument;
  *out = nullptr;
  const CVPixelBufferPoolAttributes settings =
      poolAttributes != nullptr ? *poolAttributes
                                : CVPixelBufferPoolAttributes{};
  std::size_t bytesPerRow = 0;
  std::size_t dataSize = 0;
  const CVReturn layout = platform_internal::ComputePixelBufferLayout(
      width, height, pixelFormat, bufferAttributes, &bytesPerRow, &dataSize);
  if (layout != kCVReturnSuccess) return layout;

  auto* pool = new (std::nothrow) CVPixelBufferPool;
  if (pool == nullptr) return kCVReturnAllocationFailed;
  pool->width = width;
  pool->height = height;
  pool->bytesPerRow = bytesPerRow;
  pool->dataSize = dataSize;
  pool->pixelFormat = pixelFormat;
  pool->recycler =
      std::make_shared<PoolRecycler>(settings.maximumIdleBufferCount);
  for (std::size_t i = 0; i < settings.minimumBufferCount; ++i) {
    CVPixelBuffer* buffer = NewPoolBuffer(pool);
    if (buffer == nullptr) {
      // Drops the pool's only reference, which also frees the buffers already made: a failure at i
      // = 2 frees two.
      CVPixelBufferPoolRelease(pool);
      return kCVReturnAllocationFailed;
    }
    // New buffers start with one reference, but nobody holds an idle one.
    buffer->refCount.store(0, std::memory_order_relaxed);
    pool->recycler->AddIdle(buffer);
  }
  *out = pool;
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferPoolCreatePixelBuffer(CVPixelBufferPoolRef pool,
                                            CVPixelBufferRef* out) {
  if (out == nullptr) return kCVReturnInvalidArgument;
  *out = nullptr;
  if (pool == nullptr) return kCVReturnInvalidArgument;
  CVPixelBuffer* buffer = pool->recycler->TakeIdle();
  // Runs outside the recycler's lock, so two threads that find the list empty each allocate a
  // buffer.
  if (buffer == nullptr) buffer = NewPoolBuffer(pool);
  if (buffer == nullptr) return kCVReturnAllocationFailed;
  *out = buffer;
  return kCVReturnSuccess;
}

CVPixelBufferPoolRef CVPixelBufferPoolRetain(CVPixelBufferPoolRef pool) {
  if (pool != nullptr) pool->refCount.fetch_add(1, std::memory_order_relaxed);
  return pool;
}

void CVPixelBufferPoolRelease(CVPixelBufferPoolRef pool) {
  if (pool == nullptr) return;
  // fetch_sub returns the previous count, so 1 means this was the last reference.
  if (pool->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  pool->recycler->Drain(/*close=*/true);
  delete pool;
}

void CVPixelBufferPoolFlush(CVPixelBufferPoolRef pool) {
  // The recycler stays open, so buffers still in use can become idle again later.
  if (pool != nullptr) pool->recycler->Drain(/*close=*/false);
}

std::size_t CVPixelBufferPoolGetIdleBufferCount(CVPixelBufferPoolRef pool) {
  return pool != nullptr ? pool->recycler->IdleCount() : 0;
}

std::size_t CVPixelBufferPoolGetWidth(CVPixelBufferPoolRef pool) {
  return pool != nullptr ? pool->width : 0;
}

std::size_t CVPixelBufferPoolGetHeight(CVPixelBufferPoolRef pool) {
  return pool != nullptr ? pool->height : 0;
}

OSType CVPixelBufferPoolGetPixelFormatType(CVPixelBufferPoolRef pool) {
  return pool != nullptr ? pool->pixelFormat : 0;
}
