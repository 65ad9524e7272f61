// AutoreleasePool: a release scope. Objects handed to autorelease() while a
// pool lives on the calling thread are kept alive until that pool ends, then
// released; an object can thus be handed out from a call with no owner left
// to the caller, and work done in a loop frees its temporaries per pass.
//
// Pools are per thread and nest: autorelease() hands the object to the
// innermost pool of the calling thread. A pool must end on the thread that
// created it; a pool that ends while pools created after it still live ends
// them too (innermost first). Objects are released in the reverse order of
// their hand-over; an object released by a pool that hands new objects to
// autorelease() hands them to that same pool, which keeps draining until it
// holds nothing. A thread without a pool keeps what it is handed until the
// thread ends, so a handed-over object is never freed early.
//
// Not thread-safe across threads by design: each thread sees only its own
// pools.
#ifndef VELMORA_PLATFORM_AUTORELEASE_POOL_H_
#define VELMORA_PLATFORM_AUTORELEASE_POOL_H_

#include <cstddef>
#include <memory>
#include <utility>

#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer.h"

class AutoreleasePool {
 public:
  AutoreleasePool();
  ~AutoreleasePool();
  AutoreleasePool(const AutoreleasePool&) = delete;
  AutoreleasePool& operator=(const AutoreleasePool&) = delete;

  // Keeps `object` until the innermost pool of this thread ends; returns the
  // object, valid until then. A null object is ignored.
  template <typename T>
  static T* autorelease(std::shared_ptr<T> object) {
    T* raw = object.get();
    if (raw != nullptr) add(std::shared_ptr<const void>(std::move(object)));
    return raw;
  }

  // Takes over the caller's reference to `buffer` (from a Create or Retain
  // call) and drops it when the innermost pool ends; returns the buffer.
  static CVPixelBufferRef autorelease(CVPixelBufferRef buffer);

  // Objects held by the innermost pool of this thread (or by the thread's
  // fallback when no pool lives).
  static std::size_t pendingCount();
  // Pools living on this thread.
  static std::size_t depth();

 private:
  static void add(std::shared_ptr<const void> object);

  std::size_t level_;
};

#endif  // VELMORA_PLATFORM_AUTORELEASE_POOL_H_
