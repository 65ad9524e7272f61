// GpuContext: what the graph's GPU stages share for one graph run.
//
// - CreateBuffer(width, height, format) hands out output buffers from pools
//   keyed by (width, height, format): a buffer whose last reference goes
//   returns to its pool and is handed out again, so a stage producing one
//   frame-sized buffer per frame allocates only while its output is still in
//   flight. A reused buffer keeps its old pixels: stages overwrite all of it.
//   The context keeps the pools of the kMaxPools most recently used keys and
//   up to kMaxIdleBuffersPerPool idle buffers in each; buffers of an evicted
//   pool stay valid and are freed when released.
// - RunInRowBands(width, height, fn) is how "GPU programs" (CPU kernels here)
//   run. An image gets one thread per pixels_per_thread pixels, at most
//   max_threads, counting the calling thread: with the defaults a 640x480
//   frame runs as one call fn(0, height) on the calling thread, a 1280x720
//   frame on 2 threads and a 1920x1080 frame on 4. A split image is cut into
//   kBandsPerThread horizontal bands per thread, which the threads take one
//   at a time, so a worker that the system deschedules holds up at most one
//   small band: the calling thread takes every band no worker has started.
//   Measured on the recolour kernel: on an idle machine a 640x480 frame
//   gains nothing from splitting once threads have to be woken, 1280x720
//   runs about 1.3x faster on 2 threads (4 add only longer tails) and
//   1920x1080 about 2x faster on 4. On a saturated machine woken workers
//   wait for a core: the median then gains little and the slowest frames
//   take several times longer; max_threads = 1 turns splitting off.
//
// Created at graph start when a stage asks for kGpuService (gpu_service.h).
// Thread-safe: stages on any worker thread use one context at once.
#ifndef KIT_GPU_GPU_CONTEXT_H_
#define KIT_GPU_GPU_CONTEXT_H_

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <tuple>

#include "absl/status/statusor.h"
#include "kit/gpu/gpu_buffer.h"
#include "kit/gpu/image_format.h"
#include "kit/gpu/worker_pool.h"
#include "platform/cf_holder.h"

namespace kit {

class GpuContext {
 public:
  struct Options {
    // Threads that work on one large image, counting the calling thread; 0
    // picks DefaultMaxThreadsFor(velmora::FreeCores()), the cores this
    // process may run on when the context is made. 1 runs everything on the
    // calling thread.
    int max_threads = 0;
    // An image gets one thread for each this many pixels (at least one).
    std::int64_t pixels_per_thread = 1280 * 720 / 2;
  };

  static constexpr int kBandsPerThread = 4;
  static constexpr int kMaxDefaultThreads = 4;
  // The threads of a context whose max_threads is 0 on `free_cores` cores:
  // one per core, at most kMaxDefaultThreads, at least 1.
  static int DefaultMaxThreadsFor(int free_cores);
  static constexpr int kMaxPools = 16;
  static constexpr int kMaxIdleBuffersPerPool = 4;

  static absl::StatusOr<std::shared_ptr<GpuContext>> Create();
  static absl::StatusOr<std::shared_ptr<GpuContext>> Create(
      const Options& options);

  // A buffer of the given size and format, from the pool for that key.
  // InvalidArgument for an unknown format or a zero, negative or too large
  // size; ResourceExhausted when memory cannot be had.
  absl::StatusOr<GpuBuffer> CreateBuffer(int width, int height,
                                         GpuBufferFormat format);

  // Runs fn(row_begin, row_end) over rows [0, height) of a width x height
  // image, as one call or in bands (see above), and returns when every band
  // has run. Bands cover the rows exactly once, in contiguous ranges.
  void RunInRowBands(int width, int height,
                     const std::function<void(int, int)>& fn);

  // How many threads and bands RunInRowBands uses for such an image (one
  // band when it runs the image as one call, none for an empty one).
  int ThreadCount(int width, int height) const;
  int BandCount(int width, int height) const;

  // Threads that may work on one image, counting the calling thread.
  int max_threads() const { return threads_; }

  // Pools currently kept (for tests and diagnostics).
  int PoolCount() const;

  explicit GpuContext(const Options& options);

 private:
  using PoolKey = std::tuple<int, int, GpuBufferFormat>;
  struct Pool {
    PoolKey key;
    PixelBufferPoolRef pool;
  };

  const Options options_;
  const int threads_;
  WorkerPool workers_;
  mutable std::mutex mutex_;
  std::list<Pool> pools_;  // Most recently used first.
};

}  // namespace kit

#endif  // KIT_GPU_GPU_CONTEXT_H_
