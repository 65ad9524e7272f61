// Release scopes: what each scope frees and when, nesting, order, objects
// handed over while a scope drains, pixel-buffer references, the thread's
// fallback, and that threads do not see each other's scopes.
#include "platform/autorelease_pool.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/cv_pixel_buffer.h"

namespace {

// Notes in `log` when the object called `name` is freed.
std::shared_ptr<int> Tracked(std::vector<std::string>* log, std::string name) {
  // The deleter writes the log entry, so the log shows when the last reference went and not when
  // the object was handed over. The log has to outlive every copy of the pointer.
  return std::shared_ptr<int>(new int(0), [log, name](int* p) {
    delete p;
    log->push_back(name);
  });
}

TEST(AutoreleasePoolTest, NestedScopesFreeTheirOwnObjectsInReverseOrder) {
  std::vector<std::string> log;
  {
    AutoreleasePool outer;
    AutoreleasePool::autorelease(Tracked(&log, "outer 1"));
    {
      AutoreleasePool inner;
      EXPECT_EQ(AutoreleasePool::depth(), 2u);
      AutoreleasePool::autorelease(Tracked(&log, "inner 1"));
      AutoreleasePool::autorelease(Tracked(&log, "inner 2"));
      // Counts the innermost scope's objects: three are pending in all, but outer 1 belongs to the
      // other scope.
      EXPECT_EQ(AutoreleasePool::pendingCount(), 2u);
      EXPECT_TRUE(log.empty());
    }
    EXPECT_EQ(log, (std::vector<std::string>{"inner 2", "inner 1"}));
    AutoreleasePool::autorelease(Tracked(&log, "outer 2"));
    // With the inner scope gone, the count refers to the outer one again and covers outer 1 and
    // outer 2.
    EXPECT_EQ(AutoreleasePool::pendingCount(), 2u);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"inner 2", "inner 1", "outer 2",
                                           "outer 1"}));
  EXPECT_EQ(AutoreleasePool::depth(), 0u);
}

TEST(AutoreleasePoolTest, HandedOverObjectStaysValidUntilTheScopeEnds) {
  std::vector<std::string> log;
  // Declared after the log, so it drains while the log still exists.
  AutoreleasePool pool;
  int* object = AutoreleasePool::autorelease(Tracked(&log, "object"));
  ASSERT_NE(object, nullptr);
  *object = 42;  // The caller kept no reference of its own.
  EXPECT_EQ(*object, 42);
  EXPECT_TRUE(log.empty());
  // A null object is handed back as null and takes no place in the scope, so the count below stays
  // at 1.
  EXPECT_EQ(AutoreleasePool::autorelease(std::shared_ptr<int>()), nullptr);
  EXPECT_EQ(AutoreleasePool::pendingCount(), 1u);
}

TEST(AutoreleasePoolTest, ObjectsHandedOverWhileDrainingAreFreedToo) {
  std::vector<std::string> log;
  {
    AutoreleasePool pool;
    auto second = Tracked(&log, "second");
    // Freeing this object hands over another one in the middle of the drain. The scope has to go
    // on until nothing is left, or the second object would miss it.
    AutoreleasePool::autorelease(
        std::shared_ptr<int>(new int(0), [&log, second](int* p) mutable {
          delete p;
          log.push_back("first");
          AutoreleasePool::autorelease(std::move(second));
        }));
    // From here on the deleter above holds the only reference to the second object.
    second.reset();
  }
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
}

TEST(AutoreleasePoolTest, OuterScopeEndingFirstEndsTheInnerOne) {
  std::vector<std::string> log;
  // Held by pointer so that the scopes can end in the wrong order, which plain locals cannot do.
  auto outer = std::make_unique<AutoreleasePool>();
  auto inner = std::make_unique<AutoreleasePool>();
  AutoreleasePool::autorelease(Tracked(&log, "inner"));
  outer.reset();
  EXPECT_EQ(log, std::vector<std::string>{"inner"});
  EXPECT_EQ(AutoreleasePool::depth(), 0u);
  inner.reset();  // Already ended: nothing more happens.
  EXPECT_EQ(AutoreleasePool::depth(), 0u);
  EXPECT_EQ(log.size(), 1u);
}

TEST(AutoreleasePoolTest, PixelBufferReferenceIsDroppedWhenTheScopeEnds) {
  CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(
      CVPixelBufferCreate(2, 2, kCVPixelFormatType_32BGRA, nullptr, &buffer),
      kCVReturnSuccess);
  {
    AutoreleasePool pool;
    // The scope takes over the reference added by the retain and adds none itself: the count of 2
    // below is one from creation and one from the retain.
    EXPECT_EQ(AutoreleasePool::autorelease(CVPixelBufferRetain(buffer)),
              buffer);
    EXPECT_EQ(CVPixelBufferGetRetainCount(buffer), 2u);
    EXPECT_EQ(AutoreleasePool::autorelease(CVPixelBufferRef{nullptr}), nullptr);
  }
  EXPECT_EQ(CVPixelBufferGetRetainCount(buffer), 1u);
  CVPixelBufferRelease(buffer);
}

TEST(AutoreleasePoolTest, ScopesBelongToTheirThread) {
  std::vector<std::string> log;
  AutoreleasePool pool;
  std::vector<std::string> threadLog;
  // Starts at a value no check expects, so a thread that failed to write it would be noticed.
  std::size_t threadDepth = 99;
  std::size_t threadPending = 99;
  // Joined at once, because the fallback object is freed when the thread ends and the log is read
  // afterwards.
  std::thread([&] {
    threadDepth = AutoreleasePool::depth();
    {
      AutoreleasePool own;
      AutoreleasePool::autorelease(Tracked(&threadLog, "scoped"));
    }
    // Without a scope the thread keeps the object until it ends.
    AutoreleasePool::autorelease(Tracked(&threadLog, "fallback"));
    // The scoped object is already freed, so the count of 1 is the fallback object alone.
    threadPending = AutoreleasePool::pendingCount();
  }).join();
  EXPECT_EQ(threadDepth, 0u);
  EXPECT_EQ(threadPending, 1u);
  EXPECT_EQ(threadLog, (std::vector<std::string>{"scoped", "fallback"}));
  EXPECT_EQ(AutoreleasePool::depth(), 1u);
  EXPECT_EQ(AutoreleasePool::pendingCount(), 0u);
}

}  // namespace
