/*
 * Hands out pooled pixel buffers and spreads image work over threads in bands of rows.
 * CreateBuffer keeps one pool per size and format in a list ordered by last use, guarded by
 * mutex_. RunInRowBands uses BandCount and ThreadCount to decide how finely to split an image, and
 * runs small ones directly on the calling thread.
 */
#include "kit/gpu/gpu_context.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "platform/cpu_cores.h"
#include "platform/cv_pixel_buffer_pool.h"

namespace kit {
int GpuContext::DefaultMaxThreadsFor(int free_cores) {
  return std::clamp(free_cores, 1, kMaxDefaultThreads);
}

// A max_threads of 0 picks the count from the free cores. workers_ is built from threads_, so
// threads_ has to be declared before it in the class. The pool is one smaller than threads_,
// matching the ThreadCount - 1 that RunInRowBands passes.
GpuContext::GpuContext(const Options& options)
    : options_(options),
      threads_(options.max_threads > 0
                   ? options.max_threads
                   : DefaultMaxThreadsFor(velmora::FreeCores())),
      workers_(threads_ - 1) {}

absl::StatusOr<std::shared_ptr<GpuContext>> GpuContext::Create() {
  return Create(Options());
}

absl::StatusOr<std::shared_ptr<GpuContext>> GpuContext::Create(
    const Options& options) {
  // ThreadCount divides by this value, so zero must not get through; the constructor itself checks
  // nothing.
  if (options.pixels_per_thread < 1) {
    return absl::InvalidArgumentError(
        "GpuContext: pixels_per_thread must be at least 1");
  }
  if (options.max_threads < 0 || options.max_threads > 64) {
    return absl::InvalidArgumentError(absl::StrCat(
        "GpuContext: max_threads must be 0 to 64, got ", options.max_threads));
  }
  return std::make_shared<GpuContext>(options);
}

absl::StatusOr<GpuBuffer> GpuContext::CreateBuffer(int width, int height,
                                                   GpuBufferFormat format) {
  if (width <= 0 || height <= 0 ||
      width > static_cast<int>(kCVPixelBufferMaxDimension) ||
      height > static_cast<int>(kCVPixelBufferMaxDimension)) {
    return absl::InvalidArgumentError(
        absl::StrCat("Invalid GPU buffer size ", width, "x", height));
  }
  if (BytesPerPixel(format) == 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Unknown GPU buffer format ", static_cast<std::uint32_t>(format)));
  }
  const PoolKey key{width, height, format};
  PixelBufferPoolRef pool;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(pools_.begin(), pools_.end(),
                           [&key](const Pool& p) { return p.key == key; });
    if (it != pools_.end()) {
      // Moves the pool to the front without copying it. With pools A, B, C, a request for C gives
      // C, A, B, and B is the next to be dropped.
      pools_.splice(pools_.begin(), pools_, it);
    } else {
      CVPixelBufferPoolAttributes attributes;
      attributes.maximumIdleBufferCount = kMaxIdleBuffersPerPool;
      CVPixelBufferPoolRef created = nullptr;
      const CVReturn result =
          CVPixelBufferPoolCreate(width, height, static_cast<OSType>(format),
                                  &attributes, nullptr, &created);
      if (result != kCVReturnSuccess) {
        return absl::ResourceExhaustedError(
            absl::StrCat("Cannot create a pool of ", width, "x", height,
                         " buffers: error ", result));
      }
      pools_.push_front(Pool{key, PixelBufferPoolRef::Adopting(created)});
      if (pools_.size() > static_cast<std::size_t>(kMaxPools)) {
        pools_.pop_back();
      }
    }
    // This extra reference keeps the pool alive once the lock is released, even if another
    // thread's request drops it from the list. The buffer can then be allocated outside the lock.
    pool = pools_.front().pool;
  }
  CVPixelBufferRef buffer = nullptr;
  const CVReturn result =
      CVPixelBufferPoolCreatePixelBuffer(pool.get(), &buffer);
  if (result != kCVReturnSuccess) {
    return absl::ResourceExhaustedError(absl::StrCat(
        "Cannot allocate a ", width, "x", height, " buffer: error ", result));
  }
  return GpuBuffer(PixelBufferRef::Adopting(buffer));
}

int GpuContext::ThreadCount(int width, int height) const {
  if (width <= 0 || height <= 0) return 0;
  // Widened before multiplying, since 50000 x 50000 does not fit in 32 bits.
  const std::int64_t pixels = std::int64_t{width} * height;
  return static_cast<int>(std::clamp<std::int64_t>(
      pixels / options_.pixels_per_thread, 1, threads_));
}

int GpuContext::BandCount(int width, int height) const {
  const int threads = ThreadCount(width, height);
  if (threads <= 1) return threads;
  // Never more bands than rows, so no band is empty.
  return std::min(threads * kBandsPerThread, height);
}

void GpuContext::RunInRowBands(int width, int height,
                               const std::function<void(int, int)>& fn) {
  const int bands = BandCount(width, height);
  if (bands == 0) return;
  if (bands == 1) {
    fn(0, height);
    return;
  }
  workers_.ParallelFor(
      bands,
      [&](int band) {
        // Each band ends where the next begins, so the rows are covered exactly once: height 10 in
        // 4 bands gives 0-2, 2-5, 5-7 and 7-10. fn may run on several threads at once.
        const int begin = static_cast<int>(std::int64_t{height} * band / bands);
        const int end =
            static_cast<int>(std::int64_t{height} * (band + 1) / bands);
        fn(begin, end);
      },
      ThreadCount(width, height) - 1);
}

int GpuContext::PoolCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(pools_.size());
}

}  // namespace kit
