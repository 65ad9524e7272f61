// Where the library's log lines go: nowhere by default (nothing reaches
// stderr), every line to the application's sink when one is set, and the
// standard places when logging is enabled; the texts are the library's own.
#include "segmenter/velmora_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "platform/library_log.h"
#include "platform/ns_bundle.h"
#include "platform/ns_log.h"
#include "segmenter/velmora.h"
#include "tests/platform/temp_dir.h"

namespace {

// What the process writes to stderr while `work` runs.
template <class Work>
std::string StderrOf(Work work) {
  std::fflush(stderr);
  char path[] = "/tmp/velmora-log-test-XXXXXX";
  const int file = ::mkstemp(path);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  work();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string text;
  char buffer[4096];
  ::lseek(file, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(file, buffer, sizeof(buffer))) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(file);
  ::unlink(path);
  return text;
}

// One segmenter line (a segmenter over an empty bundle) and one kit line.
void LogOneOfEach() {
  TempDir empty;
  std::shared_ptr<KitGraph> graph = Velmora::loadGraphFromResource(
      "velmora_gpu", std::make_shared<NSBundle>(empty.path()));
  EXPECT_EQ(graph, nullptr);
  VELMORA_LOG(INFO) << "Successfully loaded: "
                    << "x.tflite";
}

struct Line {
  VelmoraLogSeverity severity;
  std::string message;
};

TEST(VelmoraLogTest, QuietByDefaultToTheSinkWhenSetToStderrWhenEnabled) {
  VelmoraSetLoggingEnabled(false);
  EXPECT_EQ(StderrOf(LogOneOfEach), "");

  std::mutex mutex;
  std::vector<Line> lines;
  VelmoraSetLogSink([&](VelmoraLogSeverity severity, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back({severity, text});
  });
  EXPECT_EQ(StderrOf(LogOneOfEach), "") << "a sink takes every line";
  VelmoraSetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].severity, VelmoraLogSeverity::kError);
  EXPECT_EQ(lines[0].message.rfind("Failed to load graph config: ", 0), 0u)
      << lines[0].message;
  EXPECT_EQ(lines[1].severity, VelmoraLogSeverity::kInfo);
  EXPECT_EQ(lines[1].message, "Successfully loaded: x.tflite");

  VelmoraSetLoggingEnabled(true);
  const std::string logged = StderrOf(LogOneOfEach);
  VelmoraSetLoggingEnabled(false);
  EXPECT_NE(logged.find("Failed to load graph config: "), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("Successfully loaded: x.tflite"), std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("InitGoogleLogging"), std::string::npos) << logged;
  EXPECT_EQ(lines.size(), 2u) << "the sink was unset";
}

}  // namespace
