// The system log: the format directives with objects and nil, the record
// layout, and capture from several threads.
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "platform/kit_status_error.h"
#include "platform/ns_log.h"
#include "platform/ns_url.h"

namespace {

// Checks the printf-like formatter with its %@ directive, first directly through
// NSStringWithFormat and then through NSLog. The formatter goes by the real type of each argument,
// and Described shows that a type of one's own needs only a description() method to work with %@.
// Log output is observed with ScopedLogCapture, which gives the bare text in messages() and the
// full record in lines(). A capture must exist before the log call it is to see.
struct Described {
  std::string description() const { return "<described>"; }
};

TEST(LogFormatTest, Directives) {
  const std::shared_ptr<NSError> error =
      NSErrorFromStatus(absl::InvalidArgumentError("bad graph"));
  const std::shared_ptr<NSError> nilError;
  const NSError* nilPointer = nullptr;
  const char* nilString = nullptr;
  int local = 0;
  // The text of %p differs between C libraries, so the expected value is made at run time with
  // snprintf.
  char pointerText[32];
  std::snprintf(pointerText, sizeof(pointerText), "%p",
                static_cast<void*>(&local));
  Described described;

  // Length modifiers cut the value as in C: 300 as %hhd is 300 - 256 = 44, and 70000 as %hd is
  // 70000 - 65536 = 4464. A star takes its width from the arguments, and a negative one means left
  // alignment, so -3 with 9 gives "9" and two spaces.
  struct Case {
    std::string actual;
    std::string expected;
  } cases[] = {
      {NSStringWithFormat("Failed to start graph: %@", nilError),
       "Failed to start graph: (null)"},
      {NSStringWithFormat("Failed to start graph: %@", error),
       "Failed to start graph: Error Domain=KitStatusErrorDomain Code=3 "
       "\"bad graph\""},
      {NSStringWithFormat("%@|%@|%@", nullptr, nilPointer, nilString),
       "(null)|(null)|(null)"},
      {NSStringWithFormat("%@ %@ %@", *error, error.get(), described),
       "Error Domain=KitStatusErrorDomain Code=3 \"bad graph\" Error "
       "Domain=KitStatusErrorDomain Code=3 \"bad graph\" <described>"},
      {NSStringWithFormat("%@ %@ %@", std::string("s"), std::string_view("v"),
                          "c"),
       "s v c"},
      {NSStringWithFormat("%@", NSURL::fileURLWithPath("/a b")),
       "file:///a%20b"},
      {NSStringWithFormat("%@ %@ %@", 7, -2u, 2.5), "7 4294967294 2.5"},
      {NSStringWithFormat("%d %i %5d|%-5d|%05d %+d", 42, -1, 3, 4, 5, 6),
       "42 -1     3|4    |00005 +6"},
      {NSStringWithFormat("%zu %lld %llu %ld %lu", std::size_t{18}, -5ll,
                          18446744073709551615ull, -9l, 9ul),
       "18 -5 18446744073709551615 -9 9"},
      {NSStringWithFormat("%x %X %#o %hhd %hd %hhu", 255, 255, 8, 300, 70000,
                          -1),
       "ff FF 010 44 4464 255"},
      {NSStringWithFormat("%x %lx", -1, -1), "ffffffff ffffffffffffffff"},
      {NSStringWithFormat("%f %.2f %e %g %8.3f|", 1.5, 3.14159, 1000.0, 0.5,
                          -2.0),
       "1.500000 3.14 1.000000e+03 0.5   -2.000|"},
      {NSStringWithFormat("%s %.2s %-4s|%4s", "text", "abc", "ab", "cd"),
       "text ab ab  |  cd"},
      {NSStringWithFormat("%c%c", 'o', 107), "ok"},
      {NSStringWithFormat("%p", static_cast<void*>(&local)), pointerText},
      {NSStringWithFormat("%*d|%-*d|%.*f|%*d", 4, 1, 3, 2, 1, 2.25, -3, 9),
       "   1|2  |2.2|9  "},
      {NSStringWithFormat("100%% sure"), "100% sure"},
      // Arguments of another kind than asked for are converted, not trusted.
      {NSStringWithFormat("%d %f %s %s", 2.9, 3, 12, nilString),
       "2 3.000000 12 (null)"},
      {NSStringWithFormat("%d|%x|%c", "str", "str", error),
       "str|str|Error Domain=KitStatusErrorDomain Code=3 \"bad graph\""},
      {NSStringWithFormat("%d and %@"), "(missing) and (missing)"},
      {NSStringWithFormat("%d", 1, 2, 3), "1"},
      {NSStringWithFormat("%n %y %", 1), "%n %y %"},
      {NSStringWithFormat("%99999999999d|", 1).size() > 60000
           ? std::string("bounded")
           : std::string("short"),
       "bounded"},
  };
  // The last rows hold the rules for formats that do not fit their arguments: a directive without
  // an argument prints (missing), surplus arguments are dropped, and unknown directives or a lone
  // % at the end are copied as they stand.
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(LogTest, RecordCarriesTimeProcessAndThread) {
  ScopedLogCapture capture;
  NSLog("Failed to load graph config: %@", nullptr);
  NSLog("ends in a newline\n");
  // Must hold before the indexing below, which has no bounds check.
  ASSERT_EQ(capture.messages().size(), 2u);
  EXPECT_EQ(capture.messages()[0], "Failed to load graph config: (null)");
  EXPECT_EQ(capture.messages()[1], "ends in a newline");
  // The pattern is split to insert the process id, known only at run time. It also spells out
  // platform_foundation_test, so the test passes only where the record carries that name.
  const std::regex record(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} platform_foundation_test\[)" +
      std::to_string(getpid()) +
      R"(:\d+\] Failed to load graph config: \(null\)$)");
  EXPECT_TRUE(std::regex_match(capture.lines()[0], record))
      << capture.lines()[0];
  EXPECT_EQ(capture.lines()[1].find('\n'), std::string::npos);
}

TEST(LogTest, CapturesSeeOnlyTheirLifetimeAndNest) {
  NSLog("before");
  // Opened after "before" was logged, so that record must be missing from it. "both 1" reaches
  // both captures, and the end of the inner one must leave the outer one recording.
  ScopedLogCapture outer;
  {
    ScopedLogCapture inner;
    NSLog("both %d", 1);
    EXPECT_EQ(inner.messages(), std::vector<std::string>{"both 1"});
  }
  NSLog("outer only");
  EXPECT_EQ(outer.messages(),
            (std::vector<std::string>{"both 1", "outer only"}));
}

TEST(LogTest, LinesFromManyThreadsArriveWhole) {
  ScopedLogCapture capture;
  constexpr int kThreads = 6;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) NSLog("thread %d line %d end", t, i);
    });
  }
  // Joining first means that all 6 * 200 = 1200 records have been logged before the messages are
  // read.
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> messages = capture.messages();
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kThreads * kLines));
  // Holds the line number expected next from each thread. Threads may interleave freely, but a
  // lost, repeated or reordered line breaks the count of its own thread.
  std::vector<int> next(kThreads, 0);
  // One digit is enough for the thread number while kThreads is at most 10. The whole message has
  // to match, so two records run together or a torn one fail here.
  const std::regex pattern(R"(thread (\d) line (\d+) end)");
  for (const std::string& message : messages) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(message, match, pattern)) << message;
    const int t = std::stoi(match[1]);
    // Each thread's lines keep their order.
    EXPECT_EQ(std::stoi(match[2]), next[t]++);
  }
}

}  // namespace
