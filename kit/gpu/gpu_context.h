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
//   run: small images run as one call fn(0, height) on the calling thread;
//   images of at least split_threshold_pixels are cut into horizontal bands
//   that the calling thread and up to max_threads - 1 workers take one at a
//   time. There are kBandsPerThread bands per thread, so a worker that the
//   system deschedules holds up at most one small band: the calling thread
//   takes every band no worker has started.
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
    // picks min(4, hardware threads). 1 runs everything on the calling
    // thread.
    int max_threads = 0;
    // Images with at least this many pixels are split into bands.
    std::int64_t split_threshold_pixels = 1280 * 720;
  };

  static constexpr int kBandsPerThread = 4;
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

  // How many bands RunInRowBands uses for such an image (1 when it runs the
  // image as one call, 0 for an empty one).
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
