// The GPU context: its buffer pools, its row bands and the worker pool under
// them, also with many callers at once; and the graph service that makes it.
#include "kit/gpu/gpu_context.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "kit/gpu/gpu_service.h"
#include "kit/gpu/worker_pool.h"
#include "tests/platform/one_cpu.h"

namespace kit {
namespace {

// The default threshold is 460800 pixels, half a 1280x720 picture. The check comes before the
// dereference so that a failed creation prints its status first, since an error has no value to
// return.
std::shared_ptr<GpuContext> MakeContext(
    int max_threads, std::int64_t pixels_per_thread = 1280 * 720 / 2) {
  GpuContext::Options options;
  options.max_threads = max_threads;
  options.pixels_per_thread = pixels_per_thread;
  absl::StatusOr<std::shared_ptr<GpuContext>> context =
      GpuContext::Create(options);
  EXPECT_TRUE(context.ok()) << context.status();
  return *context;
}

// The address identifies a buffer's memory. Comparing addresses is how the tests tell a reused
// buffer from a new one.
void* BaseOf(const GpuBuffer& buffer) {
  return CVPixelBufferGetBaseAddress(buffer.GetCVPixelBufferRef());
}

TEST(GpuContextTest, ReleasedOutputBuffersAreReused) {
  std::shared_ptr<GpuContext> context = MakeContext(1);
  absl::StatusOr<GpuBuffer> first =
      context->CreateBuffer(640, 480, GpuBufferFormat::kBGRA32);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->width(), 640);
  EXPECT_EQ(first->height(), 480);
  EXPECT_EQ(first->format(), GpuBufferFormat::kBGRA32);
  // Saved now, because `first` is emptied further down and could no longer be asked.
  void* const memory = BaseOf(*first);
  // The first buffer is still held, so its memory must not be given out a second time.
  GpuBuffer second = *context->CreateBuffer(640, 480, GpuBufferFormat::kBGRA32);
  EXPECT_NE(BaseOf(second), memory);
  *first = GpuBuffer();
  // Assigning an empty buffer to `first` released its memory, and `second` still holds its own, so
  // a request of the same size and format should get the released memory back.
  EXPECT_EQ(BaseOf(*context->CreateBuffer(640, 480, GpuBufferFormat::kBGRA32)),
            memory);
  // Another key never gets that memory.
  GpuBuffer other_size =
      *context->CreateBuffer(480, 640, GpuBufferFormat::kBGRA32);
  GpuBuffer other_format =
      *context->CreateBuffer(640, 480, GpuBufferFormat::kGray8);
  EXPECT_EQ(other_size.width(), 480);
  EXPECT_EQ(other_format.format(), GpuBufferFormat::kGray8);
  // One pool per width, height and format: 640x480 BGRA, which served three requests, 480x640 BGRA
  // and 640x480 grey. Swapping width and height makes a different key.
  EXPECT_EQ(context->PoolCount(), 3);
}

TEST(GpuContextTest, RejectsBadBufferRequests) {
  std::shared_ptr<GpuContext> context = MakeContext(1);
  // 20000x1 has few pixels and is refused all the same, so a side is limited by itself and not
  // just the area. The last case is a number cast to the enum.
  struct Case {
    int width;
    int height;
    GpuBufferFormat format;
  } cases[] = {{0, 10, GpuBufferFormat::kBGRA32},
               {10, -1, GpuBufferFormat::kBGRA32},
               {20000, 1, GpuBufferFormat::kBGRA32},
               {4, 4, GpuBufferFormat::kUnknown},
               {4, 4, static_cast<GpuBufferFormat>(7)}};
  for (const Case& c : cases) {
    EXPECT_EQ(
        context->CreateBuffer(c.width, c.height, c.format).status().code(),
        absl::StatusCode::kInvalidArgument)
        << c.width << "x" << c.height;
  }
  // Refused requests must not leave an empty pool behind, which would take up one of the limited
  // places.
  EXPECT_EQ(context->PoolCount(), 0);
  GpuContext::Options bad;
  bad.max_threads = -1;
  EXPECT_FALSE(GpuContext::Create(bad).ok());
  GpuContext::Options no_pixels;
  no_pixels.pixels_per_thread = 0;
  EXPECT_FALSE(GpuContext::Create(no_pixels).ok());
}

TEST(GpuContextTest, KeepsTheMostRecentPoolsAndEvictedBuffersStayValid) {
  std::shared_ptr<GpuContext> context = MakeContext(1);
  GpuBuffer oldest = *context->CreateBuffer(1, 1, GpuBufferFormat::kBGRA32);
  // Makes kMaxPools + 2 further keys, so with the 1x1 buffer there have been kMaxPools + 3 and
  // three pools must go. These buffers are dropped at once, while `oldest` stays held through the
  // eviction of its pool.
  for (int i = 2; i <= GpuContext::kMaxPools + 3; ++i) {
    ASSERT_TRUE(context->CreateBuffer(i, 1, GpuBufferFormat::kBGRA32).ok());
  }
  EXPECT_EQ(context->PoolCount(), GpuContext::kMaxPools);
  // The first pool is gone; its buffer still works and is freed on release.
  oldest.GetWriteView().row(0)[0] = 1;
  EXPECT_EQ(oldest.GetReadView().row(0)[0], 1);
}

TEST(GpuContextTest, BandsCoverEveryRowOnce) {
  constexpr std::int64_t kHalf720 = 1280 * 720 / 2;
  struct Case {
    int max_threads;
    std::int64_t pixels_per_thread;
    int width;
    int height;
    // The pixels divided by pixels_per_thread, rounded down, at least 1 and at most max_threads:
    // 1920x1080 is 2073600 / 460800 = 4.5, so 4 threads, while 3840x2160 gives 18 and is cut to 8.
    // An empty picture needs none.
    int expected_threads;
    // Four bands per thread, but no more than there are rows: two threads would make 8 bands, and
    // a height of 7 cuts that to 7. A single thread gets one undivided band.
    int expected_bands;
  } cases[] = {
      {4, kHalf720, 640, 480, 1, 1},
      {4, kHalf720, 1280, 720, 2, 8},
      {4, kHalf720, 1920, 1080, 4, 16},
      {3, kHalf720, 1920, 1081, 3, 12},
      {8, kHalf720, 3840, 2160, 8, 32},
      {4, 1, 5, 2, 4, 2},
      {2, 1, 3, 7, 2, 7},
      {1, 1, 1920, 1080, 1, 1},
      {4, kHalf720, 0, 10, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.width << "x" << c.height << " threads " << c.max_threads);
    std::shared_ptr<GpuContext> context =
        MakeContext(c.max_threads, c.pixels_per_thread);
    EXPECT_EQ(context->ThreadCount(c.width, c.height), c.expected_threads);
    EXPECT_EQ(context->BandCount(c.width, c.height), c.expected_bands);
    // One counter per row, atomic because bands run on several threads. A row left out stays at 0
    // and a row in two bands reaches 2.
    std::vector<std::atomic<int>> visits(std::max(c.height, 0));
    std::atomic<int> calls{0};
    std::set<std::thread::id> threads;
    std::mutex mutex;
    context->RunInRowBands(c.width, c.height, [&](int begin, int end) {
      // In the lambda, a failed ASSERT leaves only this band's call, not the test. It requires
      // that no band is empty.
      ASSERT_LT(begin, end);
      for (int y = begin; y < end; ++y) visits[y].fetch_add(1);
      calls.fetch_add(1);
      // Slow bands, so that the workers get to take some.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      // Taken after the sleep, so that bands wait side by side and not one after another. The lock
      // is needed because std::set cannot take inserts from several threads at once.
      std::lock_guard<std::mutex> lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
    // Reading the results here relies on RunInRowBands returning only after its last band has
    // finished; the lambda also refers to locals of this loop.
    EXPECT_EQ(calls.load(), c.expected_bands);
    // An upper bound only, since one quick thread may take several bands and leave another with
    // none.
    EXPECT_LE(threads.size(), static_cast<std::size_t>(c.expected_threads));
    // The zero-width case still has a height of 10, but no band runs, so its rows rightly stay
    // unvisited.
    if (c.width > 0) {
      for (int y = 0; y < c.height; ++y) EXPECT_EQ(visits[y].load(), 1) << y;
    }
    // A single band must run on the calling thread itself, without being handed to a worker.
    if (c.expected_bands == 1) {
      EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
    }
  }
}

// Unsized, a context takes one thread per free core, at most
// kMaxDefaultThreads; on a thread that may run on one CPU it splits nothing.
TEST(GpuContextTest, DefaultThreadsFollowTheFreeCores) {
  struct Case {
    int free_cores;
    int threads;
  };
  for (const Case& c :
       {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{3, 3},
        Case{GpuContext::kMaxDefaultThreads, GpuContext::kMaxDefaultThreads},
        Case{15, GpuContext::kMaxDefaultThreads}}) {
    EXPECT_EQ(GpuContext::DefaultMaxThreadsFor(c.free_cores), c.threads)
        << c.free_cores;
  }
  // Pinning lasts as long as the thread does, so it is done on a thread of its own; pinning the
  // test's thread would hold back the tests that run after it. The context is created on the
  // pinned thread because its default size depends on where that thread may run.
  std::thread pinned([] {
    ASSERT_TRUE(velmora::testing::PinThisThreadToOneCpu());
    absl::StatusOr<std::shared_ptr<GpuContext>> context = GpuContext::Create();
    ASSERT_TRUE(context.ok()) << context.status();
    EXPECT_EQ((*context)->max_threads(), 1);
    EXPECT_EQ((*context)->ThreadCount(1920, 1080), 1);
  });
  pinned.join();
}

TEST(GpuContextTest, ManyThreadsShareOneContext) {
  // One pixel per thread makes even these 8-row buffers split into bands, so the callers compete
  // for the workers as well as for the pools.
  std::shared_ptr<GpuContext> context = MakeContext(4, 1);
  constexpr int kThreads = 6;
  constexpr int kRounds = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Six threads share three widths, so threads t and t + 3 draw from the same pool, while
        // the others use different pools at the same time.
        absl::StatusOr<GpuBuffer> buffer =
            context->CreateBuffer(16 + t % 3, 8, GpuBufferFormat::kBGRA32);
        if (!buffer.ok()) {
          wrong.fetch_add(1);
          continue;
        }
        GpuBufferWriteView view = buffer->GetWriteView();
        // Wraps modulo 256. The value changes from round to round and differs between threads in
        // the same round, so leftovers in a reused buffer, or two callers given the same memory,
        // are likely to show.
        const std::uint8_t mark = static_cast<std::uint8_t>(t * 31 + round);
        context->RunInRowBands(view.width(), view.height(),
                               [&](int begin, int end) {
                                 for (int y = begin; y < end; ++y) {
                                   view.row(y)[0] = mark;
                                 }
                               });
        // Checked as soon as the bands return, so a row that was skipped or is still waiting for a
        // worker shows an old value.
        for (int y = 0; y < view.height(); ++y) {
          if (view.row(y)[0] != mark) wrong.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(WorkerPoolTest, EveryPieceRunsOnceWhateverTheCallers) {
  WorkerPool pool(3);
  EXPECT_EQ(pool.num_workers(), 3);
  // Zero pieces must return without calling the function at all.
  pool.ParallelFor(0, [](int) { FAIL() << "no pieces were asked for"; });
  constexpr int kCallers = 4;
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&pool, &wrong] {
      for (int round = 0; round < 300; ++round) {
        // Runs through 1 to 9 pieces, so there are both fewer and more pieces than the three
        // workers.
        const int count = 1 + round % 9;
        // Lives only for this round. ParallelFor must wait for its last piece, or a late one would
        // write to a counter that no longer exists.
        std::vector<std::atomic<int>> runs(count);
        pool.ParallelFor(count,
                         [&runs](int piece) { runs[piece].fetch_add(1); });
        for (std::atomic<int>& r : runs) {
          if (r.load() != 1) wrong.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);

  WorkerPool none(0);
  int ran = 0;
  // Without workers the calling thread has to run all the pieces itself. That is why a plain int
  // is enough for the count here.
  none.ParallelFor(5, [&ran](int) { ++ran; });
  EXPECT_EQ(ran, 5);
}

TEST(GpuServiceTest, CreatesAContext) {
  // create_default() returns a callable, which could be empty. This check comes first, because the
  // next statement calls it through the second pair of parentheses.
  ASSERT_TRUE(kGpuService.create_default());
  absl::StatusOr<std::shared_ptr<GpuContext>> context =
      kGpuService.create_default()();
  ASSERT_TRUE(context.ok());
  ASSERT_NE(*context, nullptr);
  EXPECT_TRUE((*context)->CreateBuffer(8, 8, GpuBufferFormat::kBGRA32).ok());
  EXPECT_STREQ(kGpuService.key(), "kGpuService");
}

}  // namespace
}  // namespace kit
