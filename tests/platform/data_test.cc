// Whole-file reads with their errors, and file existence.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>

#include "gtest/gtest.h"
#include "platform/ns_data.h"
#include "tests/platform/temp_dir.h"

namespace {

// Checks whole-file reads through NSData and path checks through NSFileManager, using real files
// in a TempDir where files are needed. A read turns a path into a file URL and passes it to
// dataWithContentsOfURL, and its outcome shows in two places: the returned pointer and an optional
// error object. A file that cannot be read must give null data plus the errno value as the code,
// while a nil URL gives null with no error. Failure cases sit in tables of a path and the expected
// errno.
TEST(DataTest, ReadsTheWholeFileByteForByte) {
  TempDir dir;
  std::string contents;
  // Since 7 is odd, i * 7 cut to a char runs through all 256 byte values before repeating, so line
  // ends and bytes above 127 are covered too.
  for (int i = 0; i < 200000; ++i) contents.push_back(static_cast<char>(i * 7));
  // Index 10 would otherwise hold 70. With a zero there, a reader that took the contents for a C
  // string would stop after 10 bytes.
  contents[10] = '\0';
  const std::string path = dir.WriteFile("model.tflite", contents);
  std::shared_ptr<NSError> error;
  std::shared_ptr<NSData> data =
      NSData::dataWithContentsOfURL(NSURL::fileURLWithPath(path), 0, &error);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(error, nullptr);
  ASSERT_EQ(data->length(), contents.size());
  EXPECT_EQ(std::memcmp(data->bytes(), contents.data(), contents.size()), 0);
}

TEST(DataTest, EmptyFileGivesEmptyData) {
  TempDir dir;
  const std::string path = dir.WriteFile("empty.binarypb", "");
  std::shared_ptr<NSData> data =
      NSData::dataWithContentsOfURL(NSURL::fileURLWithPath(path), 0, nullptr);
  // An empty file is a successful read: callers tell it from a failure by the non-null pointer,
  // not by the length.
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->length(), 0u);
}

TEST(DataTest, UnreadableFilesGiveNullAndTheReason) {
  TempDir dir;
  const std::string locked = dir.WriteFile("locked", "secret");
  ::chmod(locked.c_str(), 0);
  const bool root = ::geteuid() == 0;
  // The directory row needs an error found after opening: on Linux a directory opens read-only
  // without complaint and only the read reports EISDIR.
  struct Case {
    std::string path;
    int errorNumber;
  } cases[] = {
      {dir.path() + "/missing", ENOENT},
      {dir.path(), EISDIR},
      {dir.path() + "/missing/below", ENOENT},
      {locked, EACCES},
  };
  for (const Case& c : cases) {
    if (c.errorNumber == EACCES && root) continue;  // Root reads it anyway.
    std::shared_ptr<NSError> error;
    std::shared_ptr<NSData> data = NSData::dataWithContentsOfURL(
        NSURL::fileURLWithPath(c.path), 0, &error);
    EXPECT_EQ(data, nullptr) << c.path;
    // Stops the test here on null, because the checks below dereference the error.
    ASSERT_NE(error, nullptr) << c.path;
    EXPECT_EQ(error->domain(), NSPOSIXErrorDomain);
    EXPECT_EQ(error->code(), c.errorNumber) << c.path;
    const std::string description = error->localizedDescription();
    EXPECT_NE(description.find(c.path), std::string::npos) << description;
    EXPECT_NE(description.find(std::strerror(c.errorNumber)), std::string::npos)
        << description;
    // A caller that does not want the error still gets null.
    EXPECT_EQ(NSData::dataWithContentsOfURL(NSURL::fileURLWithPath(c.path), 0,
                                            nullptr),
              nullptr);
  }
}

// Paths a hostile graph resource can name: a device that never ends (read
// whole, /dev/zero took the process down with bad_alloc), a pipe without a
// writer (its open waited for ever) and a file past the length bound are
// refused at once with their reason; /proc files, which report a size of 0,
// are still read whole.
TEST(DataTest, FilesThatCouldNeverEndAreRefusedAtOnce) {
  TempDir dir;
  const std::string fifo = dir.path() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir.WriteFile("huge.tflite", "");
  // Growing the file with truncate leaves a hole, so a file one byte past the limit costs almost
  // no disk space.
  ASSERT_EQ(::truncate(huge.c_str(), kNSDataMaxFileLength + 1), 0);
  struct Case {
    std::string path;
    int errorNumber;
  } cases[] = {
      {"/dev/zero", EINVAL},
      {"/dev/urandom", EINVAL},
      {fifo, EINVAL},
      {huge, EFBIG},
  };
  for (const Case& c : cases) {
    // The read runs on its own thread so that a blocked open shows up as a timeout instead of
    // hanging the test program.
    auto read = std::async(std::launch::async, [&c] {
      std::shared_ptr<NSError> error;
      std::shared_ptr<NSData> data = NSData::dataWithContentsOfURL(
          NSURL::fileURLWithPath(c.path), 0, &error);
      return std::make_pair(data, error);
    });
    if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Let a read blocked on the pipe go before failing.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      FAIL() << c.path << " was not refused at once";
    }
    auto [data, error] = read.get();
    EXPECT_EQ(data, nullptr) << c.path;
    ASSERT_NE(error, nullptr) << c.path;
    EXPECT_EQ(error->code(), c.errorNumber) << c.path;
  }
  std::shared_ptr<NSData> status = NSData::dataWithContentsOfURL(
      NSURL::fileURLWithPath("/proc/self/status"), 0, nullptr);
  ASSERT_NE(status, nullptr);
  EXPECT_GT(status->length(), 0u);
}

TEST(DataTest, NilURLGivesNullAndNoError) {
  std::shared_ptr<NSError> error;
  EXPECT_EQ(NSData::dataWithContentsOfURL(nullptr, 0, &error), nullptr);
  EXPECT_EQ(error, nullptr);
}

TEST(DataTest, DataWithBytesCopies) {
  char bytes[] = {1, 0, 3};
  std::shared_ptr<NSData> data = NSData::dataWithBytes(bytes, 3);
  bytes[0] = 9;
  ASSERT_EQ(data->length(), 3u);
  EXPECT_EQ(static_cast<const char*>(data->bytes())[0], 1);
  // Null bytes with length 0 must still give an object, since the result is dereferenced directly.
  EXPECT_EQ(NSData::dataWithBytes(nullptr, 0)->length(), 0u);
}

TEST(FileManagerTest, FileExistsAtPath) {
  TempDir dir;
  const std::string file = dir.WriteFile("file", "x");
  std::filesystem::create_symlink(file, dir.path() + "/good_link");
  std::filesystem::create_symlink(dir.path() + "/gone", dir.path() + "/broken");
  // Links are followed to their target: good_link counts as existing, while broken, whose target
  // was not created, does not. Directories count as well as files.
  struct Case {
    std::string path;
    bool exists;
  } cases[] = {
      {file, true},
      {dir.path(), true},
      {dir.path() + "/good_link", true},
      {dir.path() + "/broken", false},
      {dir.path() + "/missing", false},
      {dir.path() + "//file", true},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NSFileManager::defaultManager().fileExistsAtPath(c.path),
              c.exists)
        << c.path;
  }
}

}  // namespace
