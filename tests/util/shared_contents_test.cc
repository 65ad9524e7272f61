// Identical contents held at the same time are one string; contents that
// differ, or come after every holder of the earlier copy has gone, get a
// string of their own; the bytes are always the ones given. Concurrent
// reads of one file are one read, and so are later reads of an unchanged
// file whose contents are still held.
#include "kit/util/shared_contents.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/platform/temp_dir.h"

namespace kit {
namespace {

TEST(ShareContentsTest, IdenticalContentsHeldAtOnceAreOneString) {
  const std::string model(3000, '\x42');
  std::shared_ptr<const std::string> first = ShareContents(model);
  std::shared_ptr<const std::string> second = ShareContents(model);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(*second, model);

  std::string other = model;
  other.back() = '\x43';
  std::shared_ptr<const std::string> different = ShareContents(other);
  EXPECT_NE(different.get(), first.get());
  EXPECT_EQ(*different, other);
  // Same length, same bytes but one: never confused, whatever the hashes.
  EXPECT_EQ(*ShareContents(model), model);
}

TEST(ShareContentsTest, ContentsWithoutHoldersAreFreedAndMadeAnew) {
  const std::string bytes = "weights";
  std::weak_ptr<const std::string> gone = ShareContents(bytes);
  EXPECT_TRUE(gone.expired());
  std::shared_ptr<const std::string> again = ShareContents(bytes);
  EXPECT_EQ(*again, bytes);
  EXPECT_TRUE(ShareContents("").get() != ShareContents("").get());
}

TEST(ShareContentsTest, ThreadsReadingTheSameFileShareOneCopy) {
  const std::string bytes(100000, '\x07');
  std::shared_ptr<const std::string> held = ShareContents(bytes);
  std::vector<std::shared_ptr<const std::string>> got(8);
  std::vector<std::thread> threads;
  for (auto& g : got) {
    threads.emplace_back([&g, &bytes] { g = ShareContents(bytes); });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g.get(), held.get());
}

// A later reader of a path whose contents are still held takes them without
// reading (its hook before allocating is never called); once the file has
// changed, even at once and to bytes of the same length, or no one holds
// the contents, it reads the file anew.
TEST(ReadSharedFileLaterTest, HeldContentsOfAnUnchangedFileAreNotReadAgain) {
  TempDir dir;
  const std::string path = dir.WriteFile("model.bin", std::string(5000, 'a'));
  // Only a file whose last change is older than the file times' granularity
  // is taken to be unchanged while its times stay.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  int reads = 0;
  velmora::ReadFileOptions options;
  options.before_allocating = [&reads](std::size_t) {
    ++reads;
    return absl::OkStatus();
  };
  absl::StatusOr<std::shared_ptr<const std::string>> first =
      ReadSharedFile(path, options);
  ASSERT_TRUE(first.ok()) << first.status();
  absl::StatusOr<std::shared_ptr<const std::string>> second =
      ReadSharedFile(path, options);
  ASSERT_TRUE(second.ok()) << second.status();
  EXPECT_EQ(second->get(), first->get());
  EXPECT_EQ(reads, 1);

  // Rewritten with other bytes of the same length: read anew.
  dir.WriteFile("model.bin", std::string(5000, 'b'));
  absl::StatusOr<std::shared_ptr<const std::string>> changed =
      ReadSharedFile(path, options);
  ASSERT_TRUE(changed.ok()) << changed.status();
  EXPECT_EQ(**changed, std::string(5000, 'b'));
  EXPECT_EQ(reads, 2);

  first->reset();
  second->reset();
  changed->reset();
  ASSERT_TRUE(ReadSharedFile(path, options).ok());
  EXPECT_EQ(reads, 3);
}

// The first reader of a path is held inside its read (in the hook called
// before allocating) while others ask for the same path: they wait for that
// read and take its contents, allocating nothing of their own. When the
// first read fails, each waiter reads for itself and gets its own result.
class ReadSharedFileTest : public ::testing::TestWithParam<bool> {};

TEST_P(ReadSharedFileTest, ConcurrentReadersOfOnePathWaitForTheFirstRead) {
  const bool first_fails = GetParam();
  TempDir dir;
  const std::string bytes(200000, '\x5a');
  const std::string path = dir.WriteFile("model.tflite", bytes);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> reading;
  velmora::ReadFileOptions first;
  first.before_allocating = [&](std::size_t) {
    reading.set_value();
    released.wait();
    return first_fails ? absl::ResourceExhaustedError("first reader's budget")
                       : absl::OkStatus();
  };
  auto first_read = std::async(std::launch::async,
                               [&] { return ReadSharedFile(path, first); });
  reading.get_future().wait();

  std::atomic<int> own_reads{0};
  velmora::ReadFileOptions others;
  others.before_allocating = [&](std::size_t) {
    ++own_reads;
    return absl::OkStatus();
  };
  std::vector<std::future<absl::StatusOr<std::shared_ptr<const std::string>>>>
      waiting;
  for (int i = 0; i < 7; ++i) {
    waiting.push_back(std::async(std::launch::async,
                                 [&] { return ReadSharedFile(path, others); }));
  }
  // Time for the readers to find the read in progress and wait on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  release.set_value();

  absl::StatusOr<std::shared_ptr<const std::string>> result = first_read.get();
  if (first_fails) {
    EXPECT_EQ(result.status(),
              absl::ResourceExhaustedError("first reader's budget"));
  } else {
    ASSERT_TRUE(result.ok()) << result.status();
    EXPECT_EQ(**result, bytes);
  }
  for (auto& w : waiting) {
    absl::StatusOr<std::shared_ptr<const std::string>> got = w.get();
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(**got, bytes);
    if (!first_fails) {
      EXPECT_EQ(got->get(), result->get());
    }
  }
  EXPECT_EQ(own_reads.load(), first_fails ? 7 : 0);
}

INSTANTIATE_TEST_SUITE_P(FirstReadSucceedsOrFails, ReadSharedFileTest,
                         ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "FirstFails" : "FirstSucceeds";
                         });

}  // namespace
}  // namespace kit
