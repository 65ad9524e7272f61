// LocalFileContentsCalculator over paths a hostile graph resource can name:
// what is not a regular file fails the run at once with the reader's
// message, and memory that cannot be had fails the run instead of ending
// the process.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/calculators/graph_runner.h"
#include "tests/platform/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define VELMORA_UNDER_SANITIZER 1
#endif
#endif

namespace kit::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A graph reading the file named by side packet "path" onto "contents".
std::string ReaderGraph(int threads) {
  return absl::StrCat("num_threads: ", threads,
                      "\nnode { calculator: \"LocalFileContentsCalculator\""
                      " input_side_packet: \"FILE_PATH:path\""
                      " output_side_packet: \"CONTENTS:contents\" }\n",
                      SidePacketAsStream("contents", "contents_stream"));
}

TEST(FileLimitsTest, WhatIsNotARegularFileFailsTheRunNamingIt) {
  TempDir dir;
  const std::string fifo = dir.path() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir.WriteFile("huge", "");
  ASSERT_EQ(::truncate(huge.c_str(), (off_t{1} << 30) + 1), 0);
  struct Case {
    std::string path;
    std::string says;
  } cases[] = {
      {fifo, "is a FIFO, not a regular file"},
      {dir.path(), "is a directory, not a regular file"},
      {"/dev/zero", "is a character device, not a regular file"},
      {huge, "is too large: 1073741825 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto run = std::async(std::launch::async, [&c] {
      GraphRunner runner;
      return runner.Run(ReaderGraph(2), {"contents_stream"},
                        {{"path", MakePacket<std::string>(c.path)}});
    });
    if (run.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      FAIL() << "the run did not end";
    }
    absl::Status status = run.get();
    EXPECT_FALSE(status.ok());
    EXPECT_THAT(status.message(), HasSubstr("file '" + c.path + "' " + c.says));
  }
  // Nothing at the path still gives empty contents, for the consumer to
  // judge.
  GraphRunner runner;
  ASSERT_TRUE(runner
                  .Run(ReaderGraph(2), {"contents_stream"},
                       {{"path", MakePacket<std::string>(dir.path() + "/no")}})
                  .ok());
  EXPECT_THAT(runner.Values<std::string>("contents_stream"), ElementsAre(""));
}

#ifndef VELMORA_UNDER_SANITIZER
// The address space of the process in bytes, from /proc/self/statm.
long long AddressSpaceBytes() {
  long long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%lld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return pages * ::sysconf(_SC_PAGESIZE);
}
#endif

// In a child process limited to its present address space and 256 MiB more,
// a graph reads a 1 GiB file: the allocation fails, and the run (not the
// process) ends, with ResourceExhausted naming the bytes and the file.
TEST(FileLimitsTest, AllocationFailureUnderAnAddressSpaceLimitFailsTheRun) {
#ifdef VELMORA_UNDER_SANITIZER
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address "
                  "space limit";
#else
  TempDir dir;
  const std::string big = dir.WriteFile("big.bin", "");
  ASSERT_EQ(::truncate(big.c_str(), off_t{1} << 30), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit;
    limit.rlim_cur = limit.rlim_max =
        static_cast<rlim_t>(AddressSpaceBytes() + (256ll << 20));
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    GraphRunner runner;
    absl::Status status = runner.Run(ReaderGraph(2), {"contents_stream"},
                                     {{"path", MakePacket<std::string>(big)}});
    const bool named =
        status.code() == absl::StatusCode::kResourceExhausted &&
        absl::StrContains(
            status.message(),
            "cannot allocate 1073741824 bytes to read file '" + big + "'");
    if (!named) std::fprintf(stderr, "%s\n", status.ToString().c_str());
    ::_exit(named ? 0 : 1);
  }
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFEXITED(wait_status))
      << "the child ended by signal " << WTERMSIG(wait_status);
  EXPECT_EQ(WEXITSTATUS(wait_status), 0)
      << "1: the run's status was not the allocation failure; 3: no limit";
#endif
}

// Readers of one file share one copy, whether they read at the same time
// (eight threads) or one after another while the first copy is held (one
// thread): in a child process limited to its present address space and
// 384 MiB more, eight nodes read one 256 MiB file, which fits once and not
// twice.
TEST(FileLimitsTest, ReadersOfOneFileShareOneCopyUnderAnAddressSpaceLimit) {
#ifdef VELMORA_UNDER_SANITIZER
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address "
                  "space limit";
#else
  TempDir dir;
  const std::string file = dir.WriteFile("shared.bin", "");
  ASSERT_EQ(::truncate(file.c_str(), off_t{256} << 20), 0);
  // Later readers take a held copy only of a file settled for 2 seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  for (int threads : {8, 1}) {
    SCOPED_TRACE(absl::StrCat(threads, " thread(s)"));
    std::string graph = absl::StrCat("num_threads: ", threads, "\n");
    for (int i = 0; i < 8; ++i) {
      absl::StrAppend(&graph,
                      "node { calculator: \"LocalFileContentsCalculator\""
                      " input_side_packet: \"FILE_PATH:path\""
                      " output_side_packet: \"CONTENTS:contents_",
                      i, "\" }\n");
    }
    absl::StrAppend(&graph,
                    SidePacketAsStream("contents_0", "contents_stream"));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // One heap for every thread: each further heap would reserve 64 MiB
      // of address space, which the limit would count.
      ::mallopt(M_ARENA_MAX, 1);
      rlimit limit;
      limit.rlim_cur = limit.rlim_max =
          static_cast<rlim_t>(AddressSpaceBytes() + (384ll << 20));
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
      GraphRunner runner;
      absl::Status status =
          runner.Run(graph, {"contents_stream"},
                     {{"path", MakePacket<std::string>(file)}});
      if (!status.ok()) {
        std::fprintf(stderr, "%s\n", status.ToString().c_str());
      }
      ::_exit(status.ok() ? 0 : 1);
    }
    int wait_status = 0;
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    ASSERT_TRUE(WIFEXITED(wait_status))
        << "the child ended by signal " << WTERMSIG(wait_status);
    EXPECT_EQ(WEXITSTATUS(wait_status), 0)
        << "1: the run failed (a reader read a copy of its own); 3: no limit";
  }
#endif
}

}  // namespace
}  // namespace kit::testing
