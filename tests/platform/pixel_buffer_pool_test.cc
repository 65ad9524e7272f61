// Pixel-buffer pools: reuse of released buffers, the pool's own release while
// buffers are out, limits, and use from many threads.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer_pool.h"

namespace {

// Exercises the pixel-buffer pool through two helpers that turn its C-style output parameters into
// owning holders. Buffers come from Take, and dropping the last holder sends the buffer back to
// its pool, where it waits idle until it is taken again or freed. The tests follow this cycle by
// comparing base addresses and counting idle buffers. A pool may also be released before its
// buffers, and the last two tests return buffers from several threads at once.
PixelBufferPoolRef MakePool(
    std::size_t width, std::size_t height,
    const CVPixelBufferPoolAttributes* attributes = nullptr) {
  CVPixelBufferPoolRef pool = nullptr;
  EXPECT_EQ(CVPixelBufferPoolCreate(width, height, kCVPixelFormatType_32BGRA,
                                    attributes, nullptr, &pool),
            kCVReturnSuccess);
  return PixelBufferPoolRef::Adopting(pool);
}

// Adopting takes over the reference that the create call returned and adds none, so a buffer from
// here has a retain count of 1. EXPECT_EQ does not stop the test, so after a failure the holder
// can be empty.
PixelBufferRef Take(const PixelBufferPoolRef& pool) {
  CVPixelBufferRef buffer = nullptr;
  EXPECT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool.get(), &buffer),
            kCVReturnSuccess);
  return PixelBufferRef::Adopting(buffer);
}

TEST(PixelBufferPoolTest, ReleasedBufferIsHandedOutAgain) {
  PixelBufferPoolRef pool = MakePool(33, 7);
  PixelBufferRef first = Take(pool);
  ASSERT_TRUE(first);
  EXPECT_EQ(CVPixelBufferGetWidth(first.get()), 33u);
  EXPECT_EQ(CVPixelBufferGetHeight(first.get()), 7u);
  // 33 pixels of 4 bytes make 132, rounded up to the next multiple of 64, which is 192.
  EXPECT_EQ(CVPixelBufferGetBytesPerRow(first.get()), 192u);
  EXPECT_EQ(CVPixelBufferGetPixelFormatType(first.get()),
            kCVPixelFormatType_32BGRA);
  void* const firstMemory = CVPixelBufferGetBaseAddress(first.get());
  // Leaves a mark that is looked for again once the buffer has been through the pool.
  static_cast<std::uint8_t*>(firstMemory)[5] = 42;

  PixelBufferRef second = Take(pool);
  EXPECT_NE(CVPixelBufferGetBaseAddress(second.get()), firstMemory);
  EXPECT_EQ(CVPixelBufferPoolGetIdleBufferCount(pool.get()), 0u);

  // Drops the only reference, which puts the buffer on the idle list instead of freeing it.
  first.reset();
  EXPECT_EQ(CVPixelBufferPoolGetIdleBufferCount(pool.get()), 1u);
  PixelBufferRef again = Take(pool);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(again.get()), firstMemory);
  EXPECT_EQ(CVPixelBufferGetRetainCount(again.get()), 1u);
  // The pixels of a reused buffer are left as they were.
  EXPECT_EQ(static_cast<std::uint8_t*>(firstMemory)[5], 42);
}

TEST(PixelBufferPoolTest, MinimumAndIdleLimits) {
  CVPixelBufferPoolAttributes attributes;
  // The minimum is allocated when the pool is made, even above the idle limit: 3 buffers are idle
  // at first although at most 2 are kept later.
  attributes.minimumBufferCount = 3;
  attributes.maximumIdleBufferCount = 2;
  PixelBufferPoolRef pool = MakePool(8, 8, &attributes);
  EXPECT_EQ(CVPixelBufferPoolGetIdleBufferCount(pool.get()), 3u);
  std::vector<PixelBufferRef> out;
  std::set<void*> memory;
  for (int i = 0; i < 5; ++i) {
    out.push_back(Take(pool));
    // The buffers stay in `out`, so no memory can be handed out twice and five different addresses
    // are due: three from the initial stock and two newly made.
    memory.insert(CVPixelBufferGetBaseAddress(out.back().get()));
  }
  EXPECT_EQ(memory.size(), 5u);
  EXPECT_EQ(CVPixelBufferPoolGetIdleBufferCount(pool.get()), 0u);
  // Five buffers come back, two are kept and the other three are freed.
  out.clear();
  EXPECT_EQ(CVPixelBufferPoolGetIdleBufferCount(pool.get()), 2u);
  CVPixelBufferPoolFlush(pool.get());
  EXPECT_EQ(CVPixelBufferPoolGetIdleBufferCount(pool.get()), 0u);
  // Flushing drops only the idle buffers; the pool can still make new ones.
  EXPECT_TRUE(Take(pool));
}

TEST(PixelBufferPoolTest, BuffersOutliveTheirPool) {
  PixelBufferPoolRef pool = MakePool(16, 16);
  PixelBufferRef kept = Take(pool);
  PixelBufferRef idle = Take(pool);
  idle.reset();
  pool.reset();  // Frees the idle buffer; `kept` stays valid.
  auto* base =
      static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(kept.get()));
  std::memset(base, 7, CVPixelBufferGetDataSize(kept.get()));
  EXPECT_EQ(base[CVPixelBufferGetDataSize(kept.get()) - 1], 7);
  // Coming back to a released pool frees the buffer (the leak and address
  // checkers of the sanitizer builds watch this).
  kept.reset();
}

TEST(PixelBufferPoolTest, RejectsBadArguments) {
  // A non-null marker, so that the null checks below prove that a failed call clears its output.
  CVPixelBufferPoolRef pool = reinterpret_cast<CVPixelBufferPoolRef>(0x1);
  EXPECT_EQ(CVPixelBufferPoolCreate(0, 4, kCVPixelFormatType_32BGRA, nullptr,
                                    nullptr, &pool),
            kCVReturnInvalidSize);
  EXPECT_EQ(pool, nullptr);
  EXPECT_EQ(CVPixelBufferPoolCreate(4, 4, 99, nullptr, nullptr, &pool),
            kCVReturnInvalidPixelFormat);
  EXPECT_EQ(CVPixelBufferPoolCreate(4, 4, kCVPixelFormatType_32BGRA, nullptr,
                                    nullptr, nullptr),
            kCVReturnInvalidArgument);
  CVPixelBufferRef buffer = reinterpret_cast<CVPixelBufferRef>(0x1);
  EXPECT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, &buffer),
            kCVReturnInvalidArgument);
  EXPECT_EQ(buffer, nullptr);
  CVPixelBufferPoolRelease(nullptr);
  EXPECT_EQ(CVPixelBufferPoolGetIdleBufferCount(nullptr), 0u);
}

TEST(PixelBufferPoolTest, ThreadsNeverShareABufferAndAllComeBack) {
  PixelBufferPoolRef pool = MakePool(64, 4);
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> collisions{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pool, &collisions, t] {
      for (int i = 0; i < kRounds; ++i) {
        PixelBufferRef buffer = Take(pool);
        auto* words = static_cast<std::uint32_t*>(
            CVPixelBufferGetBaseAddress(buffer.get()));
        // Unique for each take: thread 2 in round 5 writes 2 * 2000 + 5 = 4005, and no other pair
        // gives that number. A foreign value therefore means two threads held the same memory.
        const std::uint32_t mark = static_cast<std::uint32_t>(t * kRounds + i);
        for (int w = 0; w < 64; ++w) words[w] = mark;
        // Invites another thread to run between writing and checking, which makes a shared buffer
        // more likely to be noticed.
        std::this_thread::yield();
        for (int w = 0; w < 64; ++w) {
          if (words[w] != mark) {
            collisions.fetch_add(1);
            break;
          }
        }
        // Pass a reference to a second holder, dropped on another path.
        PixelBufferRef second = buffer;
        buffer.reset();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(collisions.load(), 0);
  const std::size_t idle = CVPixelBufferPoolGetIdleBufferCount(pool.get());
  // A thread holds one buffer at a time, so eight threads never need more than eight, and at least
  // one must have come back.
  EXPECT_GE(idle, 1u);
  EXPECT_LE(idle, static_cast<std::size_t>(kThreads));
}

TEST(PixelBufferPoolTest, PoolReleasedWhileOtherThreadsReturnBuffers) {
  for (int round = 0; round < 50; ++round) {
    PixelBufferPoolRef pool = MakePool(8, 8);
    std::vector<PixelBufferRef> out;
    for (int i = 0; i < 4; ++i) out.push_back(Take(pool));
    std::vector<std::thread> threads;
    for (PixelBufferRef& buffer : out) {
      // Moving the holder into the closure gives the thread the only reference, so its reset is a
      // true return to the pool. The lambda is mutable because reset changes the captured holder.
      threads.emplace_back([b = std::move(buffer)]() mutable { b.reset(); });
    }
    // Runs while the threads may still be returning buffers, so some can arrive before the release
    // and some after it. The 50 rounds vary that timing.
    pool.reset();
    for (std::thread& thread : threads) thread.join();
  }
}

}  // namespace
