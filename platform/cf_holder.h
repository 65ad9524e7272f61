// CFHolder: a C++ owner of one reference to a reference-counted platform
// object (a pixel buffer or a pixel-buffer pool).
//
// Copying a holder adds a reference, destroying one drops it, moving one
// passes it on. A holder is as thread-safe as the reference count beneath it:
// distinct holders of one object may be used from distinct threads; one
// holder is not to be assigned from two threads at once.
#ifndef VELMORA_PLATFORM_CF_HOLDER_H_
#define VELMORA_PLATFORM_CF_HOLDER_H_

#include <utility>

#include "platform/cv_pixel_buffer.h"
#include "platform/cv_pixel_buffer_pool.h"

// How to retain and release each kind of object.
template <typename Ref>
struct CFHolderTraits;

template <>
struct CFHolderTraits<CVPixelBufferRef> {
  static CVPixelBufferRef Retain(CVPixelBufferRef ref) {
    return CVPixelBufferRetain(ref);
  }
  static void Release(CVPixelBufferRef ref) { CVPixelBufferRelease(ref); }
};

template <>
struct CFHolderTraits<CVPixelBufferPoolRef> {
  static CVPixelBufferPoolRef Retain(CVPixelBufferPoolRef ref) {
    return CVPixelBufferPoolRetain(ref);
  }
  static void Release(CVPixelBufferPoolRef ref) {
    CVPixelBufferPoolRelease(ref);
  }
};

template <typename Ref>
class CFHolder {
 public:
  CFHolder() = default;

  // Takes a new reference of its own; the caller keeps its reference.
  static CFHolder Retaining(Ref ref) {
    return CFHolder(CFHolderTraits<Ref>::Retain(ref));
  }
  // Takes over the caller's reference (from a Create call, say).
  static CFHolder Adopting(Ref ref) { return CFHolder(ref); }

  CFHolder(const CFHolder& other)
      : ref_(CFHolderTraits<Ref>::Retain(other.ref_)) {}
  CFHolder(CFHolder&& other) noexcept : ref_(std::exchange(other.ref_, {})) {}
  CFHolder& operator=(const CFHolder& other) {
    if (this != &other) reset(CFHolderTraits<Ref>::Retain(other.ref_));
    return *this;
  }
  CFHolder& operator=(CFHolder&& other) noexcept {
    if (this != &other) reset(std::exchange(other.ref_, {}));
    return *this;
  }
  ~CFHolder() { CFHolderTraits<Ref>::Release(ref_); }

  Ref get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }

  // Gives up the reference without dropping it and returns the object.
  [[nodiscard]] Ref release() { return std::exchange(ref_, {}); }

  // Drops the held reference and takes over `ref` (already referenced).
  void reset(Ref ref = {}) {
    Ref old = std::exchange(ref_, ref);
    CFHolderTraits<Ref>::Release(old);
  }

  friend bool operator==(const CFHolder& a, const CFHolder& b) {
    return a.ref_ == b.ref_;
  }

 private:
  explicit CFHolder(Ref ref) : ref_(ref) {}

  Ref ref_ = {};
};

using PixelBufferRef = CFHolder<CVPixelBufferRef>;
using PixelBufferPoolRef = CFHolder<CVPixelBufferPoolRef>;

#endif  // VELMORA_PLATFORM_CF_HOLDER_H_
