// Pixel buffers: layout, argument checks, wrapped memory, reference counts.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer.h"

namespace {

// Tests single pixel buffers: how rows are laid out, which arguments are refused, how locks
// balance, and who owns the memory. Buffers either allocate their own zeroed memory or wrap bytes
// of the caller, which are handed back through a release callback when the last reference goes.
// ReleaseRecord and RecordRelease make that moment visible to the tests on wrapped memory.
// LayoutCase holds one row of the layout table, where the expected row length includes padding.
// Most tests use raw references and must release them by hand; the holder tests check that
// PixelBufferRef does the same counting by itself.
struct LayoutCase {
  OSType format;
  std::size_t width;
  std::size_t height;
  std::size_t bytesPerPixel;
  std::size_t bytesPerRow;
};

TEST(PixelBufferTest, CreateLaysOutAlignedZeroedRows) {
  // A row is width times pixel size, rounded up to a multiple of 64. 17 BGRA pixels take 68 bytes
  // and get 128, while 16 take exactly 64 and get no padding. 301 float pixels take 4816 bytes and
  // get 4864.
  const LayoutCase cases[] = {
      {kCVPixelFormatType_32BGRA, 17, 3, 4, 128},
      {kCVPixelFormatType_32BGRA, 16, 2, 4, 64},
      {kCVPixelFormatType_32RGBA, 1, 1, 4, 64},
      {kCVPixelFormatType_32ARGB, 33, 1, 4, 192},
      {kCVPixelFormatType_OneComponent8, 65, 5, 1, 128},
      {kCVPixelFormatType_OneComponent32Float, 16, 1, 4, 64},
      {kCVPixelFormatType_64RGBAHalf, 9, 2, 8, 128},
      {kCVPixelFormatType_128RGBAFloat, 5, 7, 16, 128},
      // Frame-sized buffers, whose memory is mapped from the system.
      {kCVPixelFormatType_32BGRA, 1920, 1080, 4, 7680},
      {kCVPixelFormatType_OneComponent8, 16384, 17, 1, 16384},
      {kCVPixelFormatType_128RGBAFloat, 301, 300, 16, 4864},
  };
  for (const LayoutCase& c : cases) {
    // Names the format and size in each failure message, since the checks below look the same for
    // every row of the table.
    SCOPED_TRACE(testing::Message() << std::hex << c.format << std::dec << " "
                                    << c.width << "x" << c.height);
    CVPixelBufferRef buffer = nullptr;
    ASSERT_EQ(
        CVPixelBufferCreate(c.width, c.height, c.format, nullptr, &buffer),
        kCVReturnSuccess);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(CVPixelFormatTypeBytesPerPixel(c.format), c.bytesPerPixel);
    EXPECT_EQ(CVPixelBufferGetWidth(buffer), c.width);
    EXPECT_EQ(CVPixelBufferGetHeight(buffer), c.height);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer), c.format);
    EXPECT_EQ(CVPixelBufferGetBytesPerRow(buffer), c.bytesPerRow);
    EXPECT_EQ(CVPixelBufferGetDataSize(buffer), c.bytesPerRow * c.height);
    auto* base =
        static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(base) % 64, 0u);
    // Compares the full data size, so the padding at the row ends must be zero as well as the
    // pixels.
    std::vector<std::uint8_t> zeros(CVPixelBufferGetDataSize(buffer), 0);
    EXPECT_EQ(std::memcmp(base, zeros.data(), zeros.size()), 0);
    // The whole data size is ours to write (the address sanitizer checks).
    std::memset(base, 0xAB, CVPixelBufferGetDataSize(buffer));
    CVPixelBufferRelease(buffer);
  }
}

TEST(PixelBufferTest, FourCharCodesReadAsTheirLetters) {
  // The first letter goes into the highest byte: B, G, R, A are 0x42, 0x47, 0x52, 0x41.
  EXPECT_EQ(kCVPixelFormatType_32BGRA, 0x42475241u);
  EXPECT_EQ(FourCharCode("RGBA"), 0x52474241u);
}

TEST(PixelBufferTest, RowAlignmentAttribute) {
  // The row is 17 * 4 = 68 bytes in each case. Alignments 1 and 4 leave it alone because 68 is a
  // multiple of both; the larger ones round it up to 128, 256 and 4096.
  struct Case {
    std::size_t alignment;
    std::size_t bytesPerRow;
  } cases[] = {{1, 68}, {4, 68}, {64, 128}, {256, 256}, {4096, 4096}};
  for (const Case& c : cases) {
    CVPixelBufferAttributes attributes;
    attributes.bytesPerRowAlignment = c.alignment;
    CVPixelBufferRef buffer = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(17, 2, kCVPixelFormatType_32BGRA, &attributes,
                                  &buffer),
              kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferGetBytesPerRow(buffer), c.bytesPerRow)
        << c.alignment;
    CVPixelBufferRelease(buffer);
  }
}

TEST(PixelBufferTest, CreateRejectsBadArguments) {
  // None of these is accepted: 3 is no power of two, 0 cannot align anything, and 8192 lies above
  // 4096, the largest value that RowAlignmentAttribute uses with success.
  CVPixelBufferAttributes oddAlignment{3};
  CVPixelBufferAttributes zeroAlignment{0};
  CVPixelBufferAttributes hugeAlignment{8192};
  // The huge sizes would wrap around in size_t when multiplied by the pixel size or the row
  // length, and could then look small. They must be refused as sizes, before any memory is asked
  // for.
  struct Case {
    const char* name;
    std::size_t width;
    std::size_t height;
    OSType format;
    const CVPixelBufferAttributes* attributes;
    CVReturn expected;
  } cases[] = {
      {"zero width", 0, 10, kCVPixelFormatType_32BGRA, nullptr,
       kCVReturnInvalidSize},
      {"zero height", 10, 0, kCVPixelFormatType_32BGRA, nullptr,
       kCVReturnInvalidSize},
      {"too wide", kCVPixelBufferMaxDimension + 1, 1, kCVPixelFormatType_32BGRA,
       nullptr, kCVReturnInvalidSize},
      {"overflowing height", 1, SIZE_MAX, kCVPixelFormatType_128RGBAFloat,
       nullptr, kCVReturnInvalidSize},
      {"both huge", SIZE_MAX / 2, SIZE_MAX / 2, kCVPixelFormatType_32BGRA,
       nullptr, kCVReturnInvalidSize},
      {"unknown format", 4, 4, FourCharCode("abcd"), nullptr,
       kCVReturnInvalidPixelFormat},
      {"format zero", 4, 4, 0, nullptr, kCVReturnInvalidPixelFormat},
      {"alignment 3", 4, 4, kCVPixelFormatType_32BGRA, &oddAlignment,
       kCVReturnInvalidArgument},
      {"alignment 0", 4, 4, kCVPixelFormatType_32BGRA, &zeroAlignment,
       kCVReturnInvalidArgument},
      {"alignment 8192", 4, 4, kCVPixelFormatType_32BGRA, &hugeAlignment,
       kCVReturnInvalidArgument},
  };
  for (const Case& c : cases) {
    // Starts as a non-null marker, so the check for null shows that a failed create overwrites the
    // output.
    CVPixelBufferRef buffer = reinterpret_cast<CVPixelBufferRef>(0x1);
    EXPECT_EQ(
        CVPixelBufferCreate(c.width, c.height, c.format, c.attributes, &buffer),
        c.expected)
        << c.name;
    EXPECT_EQ(buffer, nullptr) << c.name;
  }
  EXPECT_EQ(
      CVPixelBufferCreate(4, 4, kCVPixelFormatType_32BGRA, nullptr, nullptr),
      kCVReturnInvalidArgument);
}

// Getters answer zero or null for a null buffer and release does nothing, so cleanup code needs no
// check of its own. Locking and unlocking do report an error.
TEST(PixelBufferTest, NullBufferIsHarmless) {
  EXPECT_EQ(CVPixelBufferGetWidth(nullptr), 0u);
  EXPECT_EQ(CVPixelBufferGetHeight(nullptr), 0u);
  EXPECT_EQ(CVPixelBufferGetBytesPerRow(nullptr), 0u);
  EXPECT_EQ(CVPixelBufferGetDataSize(nullptr), 0u);
  EXPECT_EQ(CVPixelBufferGetPixelFormatType(nullptr), 0u);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(nullptr), nullptr);
  EXPECT_EQ(CVPixelBufferGetRetainCount(nullptr), 0u);
  EXPECT_EQ(CVPixelBufferRetain(nullptr), nullptr);
  CVPixelBufferRelease(nullptr);
  EXPECT_EQ(CVPixelBufferLockBaseAddress(nullptr, 0), kCVReturnInvalidArgument);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(nullptr, 0),
            kCVReturnInvalidArgument);
}

TEST(PixelBufferTest, LocksMustBalance) {
  CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(
      CVPixelBufferCreate(2, 2, kCVPixelFormatType_32BGRA, nullptr, &buffer),
      kCVReturnSuccess);
  // No lock is held yet, so the unlock is refused with its own error code.
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer, 0),
            kCVReturnUnbalancedUnlock);
  EXPECT_EQ(CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly),
            kCVReturnSuccess);
  // Locks nest, and a read-only lock and a read-write one can be held together. Each is undone
  // with the flags it was taken with, the newest first.
  EXPECT_EQ(CVPixelBufferLockBaseAddress(buffer, 0), kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer, 0), kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly),
            kCVReturnSuccess);
  // Both locks are gone by now, so a third unlock must fail just as the one before any lock did.
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer, 0),
            kCVReturnUnbalancedUnlock);
  CVPixelBufferRelease(buffer);
}

// Counts the release callbacks of wrapped memory and checks their arguments.
struct ReleaseRecord {
  // Atomic because in the concurrent test the last release, and with it the callback, could happen
  // on any of the threads.
  std::atomic<int> calls{0};
  const void* lastBase = nullptr;
};

// `refCon` is the address of a ReleaseRecord, which must therefore outlive the buffer. The base is
// stored before the count goes up, so whoever sees the new count also sees the pointer.
void RecordRelease(void* refCon, const void* base) {
  auto* record = static_cast<ReleaseRecord*>(refCon);
  record->lastBase = base;
  record->calls.fetch_add(1);
}

TEST(PixelBufferTest, WrappedBytesAreSharedAndHandedBackOnce) {
  // Three rows of 100 bytes, of which 20 * 4 = 80 are pixels. The length 100 is no multiple of 64
  // and must be kept as given, because wrapped memory already has its layout.
  std::vector<std::uint8_t> memory(100 * 3);
  ReleaseRecord record;
  CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(CVPixelBufferCreateWithBytes(20, 3, kCVPixelFormatType_32BGRA,
                                         memory.data(), 100, RecordRelease,
                                         &record, nullptr, &buffer),
            kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(buffer), memory.data());
  EXPECT_EQ(CVPixelBufferGetBytesPerRow(buffer), 100u);
  EXPECT_EQ(CVPixelBufferGetDataSize(buffer), 300u);
  // A balanced retain and release must not trigger the callback; only the release of the creating
  // reference does.
  CVPixelBufferRetain(buffer);
  CVPixelBufferRelease(buffer);
  EXPECT_EQ(record.calls.load(), 0);
  CVPixelBufferRelease(buffer);
  EXPECT_EQ(record.calls.load(), 1);
  EXPECT_EQ(record.lastBase, memory.data());
}

// The callback runs once even when wrapping fails, so the bytes are handed over in either case. A
// caller that also freed them after an error would free them twice.
TEST(PixelBufferTest, FailedWrapHandsTheBytesBackAtOnce) {
  std::uint8_t memory[64];
  // Five BGRA pixels need 20 bytes, so a row of 19 is one too short. In the last case 16384 rows
  // of SIZE_MAX / 1000 bytes exceed size_t about sixteen times over.
  struct Case {
    const char* name;
    std::size_t width;
    std::size_t height;
    OSType format;
    void* base;
    std::size_t bytesPerRow;
    CVReturn expected;
  } cases[] = {
      {"row too short", 5, 1, kCVPixelFormatType_32BGRA, memory, 19,
       kCVReturnInvalidArgument},
      {"zero width", 0, 1, kCVPixelFormatType_32BGRA, memory, 64,
       kCVReturnInvalidSize},
      {"unknown format", 1, 1, 7, memory, 64, kCVReturnInvalidPixelFormat},
      {"null base", 1, 1, kCVPixelFormatType_32BGRA, nullptr, 64,
       kCVReturnInvalidArgument},
      {"overflowing size", 1, 16384, kCVPixelFormatType_32BGRA, memory,
       SIZE_MAX / 1000, kCVReturnInvalidArgument},
  };
  for (const Case& c : cases) {
    // A new record for each case, so that a count of 1 means exactly one callback for this call.
    ReleaseRecord record;
    CVPixelBufferRef buffer = reinterpret_cast<CVPixelBufferRef>(0x1);
    EXPECT_EQ(CVPixelBufferCreateWithBytes(c.width, c.height, c.format, c.base,
                                           c.bytesPerRow, RecordRelease,
                                           &record, nullptr, &buffer),
              c.expected)
        << c.name;
    EXPECT_EQ(buffer, nullptr) << c.name;
    EXPECT_EQ(record.calls.load(), 1) << c.name;
  }
}

TEST(PixelBufferTest, HolderCountsReferences) {
  CVPixelBufferRef raw = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(4, 4, kCVPixelFormatType_32BGRA, nullptr, &raw),
            kCVReturnSuccess);
  {
    // Takes over the reference from the create call, so the count stays at 1 and `raw` must not be
    // released for it again.
    PixelBufferRef owner = PixelBufferRef::Adopting(raw);
    EXPECT_EQ(CVPixelBufferGetRetainCount(raw), 1u);
    PixelBufferRef copy = owner;
    EXPECT_EQ(CVPixelBufferGetRetainCount(raw), 2u);
    // A move hands the reference on without touching the count and leaves `copy` empty.
    PixelBufferRef moved = std::move(copy);
    EXPECT_EQ(CVPixelBufferGetRetainCount(raw), 2u);
    EXPECT_FALSE(copy);
    PixelBufferRef retained = PixelBufferRef::Retaining(raw);
    EXPECT_EQ(CVPixelBufferGetRetainCount(raw), 3u);
    // Both sides already refer to the same buffer: one reference is gained and one dropped, so the
    // count stays at 3.
    retained = moved;
    EXPECT_EQ(CVPixelBufferGetRetainCount(raw), 3u);
    retained.reset();
    EXPECT_EQ(CVPixelBufferGetRetainCount(raw), 2u);
    EXPECT_EQ(moved.get(), raw);
    EXPECT_TRUE(moved == owner);
    CVPixelBufferRetain(raw);  // Outlives the holders.
  }
  // The extra retain made the count 3. Leaving the block dropped `owner` and `moved`, as the other
  // two holders were already empty, and 1 remains.
  EXPECT_EQ(CVPixelBufferGetRetainCount(raw), 1u);
  CVPixelBufferRelease(raw);
}

TEST(PixelBufferTest, ConcurrentRetainAndReleaseFreeExactlyOnce) {
  std::vector<std::uint8_t> memory(64);
  ReleaseRecord record;
  CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(CVPixelBufferCreateWithBytes(16, 1, kCVPixelFormatType_32BGRA,
                                         memory.data(), 64, RecordRelease,
                                         &record, nullptr, &buffer),
            kCVReturnSuccess);
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Taken here and not inside the thread, so that the thread's reference exists before it starts
    // to run.
    CVPixelBufferRetain(buffer);  // Each thread drops this one at the end.
    threads.emplace_back([buffer] {
      for (int i = 0; i < kRounds; ++i) {
        // Each round adds two references and drops both at its end, so the count is unchanged
        // after the round however the threads interleave.
        PixelBufferRef copy = PixelBufferRef::Retaining(buffer);
        PixelBufferRef second = copy;
      }
      CVPixelBufferRelease(buffer);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // A lost update would leave another number here or would have run the callback too early. Only
  // the reference from the create call should be left.
  EXPECT_EQ(CVPixelBufferGetRetainCount(buffer), 1u);
  EXPECT_EQ(record.calls.load(), 0);
  CVPixelBufferRelease(buffer);
  EXPECT_EQ(record.calls.load(), 1);
}

}  // namespace
