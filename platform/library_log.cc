/*
 * Routes each line through one process-wide gate, created on first use. Both write functions take
 * a snapshot of the sink first and look at the enabled flag only when there is none, so a sink
 * receives lines even while logging is off. The mutex guards the sink pointer; the two flags are
 * atomics, so asking whether a line would go anywhere takes no lock.
 */
#include "platform/library_log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "glog/logging.h"
#include "platform/ns_log.h"

namespace velmora_log {
namespace {

struct Gate {
  std::mutex mutex;
  std::shared_ptr<const Sink> sink;
  std::atomic<bool> has_sink{false};
  std::atomic<bool> enabled{false};
};

Gate& TheGate() {
  static Gate* gate = [] {
    // Never deleted, so code that logs from a static destructor still finds a live gate.
    auto* made = new Gate;
    const char* setting = std::getenv("VELMORA_LOG");
    made->enabled = setting != nullptr && std::strcmp(setting, "") != 0 &&
                    std::strcmp(setting, "0") != 0;
    return made;
  }();
  return *gate;
}

std::shared_ptr<const Sink> CurrentSink() {
  Gate& gate = TheGate();
  if (!gate.has_sink.load(std::memory_order_acquire)) return nullptr;
  // The returned copy shares ownership, so a sink replaced by SetSink during a call stays alive
  // until that call ends.
  std::lock_guard<std::mutex> lock(gate.mutex);
  return gate.sink;
}

google::LogSeverity GlogSeverity(Severity severity) {
  switch (severity) {
    case Severity::kInfo:
      return google::GLOG_INFO;
    case Severity::kWarning:
      return google::GLOG_WARNING;
    case Severity::kError:
      return google::GLOG_ERROR;
  }
  return google::GLOG_INFO;
}

void WriteStderr(const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      // A signal arrived before any byte was written, so the same bytes are tried again; any other
      // error drops the rest.
      if (errno == EINTR) continue;
      return;
    }
    // write may accept only part of the buffer, so the loop continues after what was taken.
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace

void SetSink(Sink sink) {
  Gate& gate = TheGate();
  std::lock_guard<std::mutex> lock(gate.mutex);
  gate.sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  gate.has_sink.store(gate.sink != nullptr, std::memory_order_release);
}

void SetEnabled(bool enabled) { TheGate().enabled.store(enabled); }

bool Enabled() {
  Gate& gate = TheGate();
  return gate.has_sink.load(std::memory_order_acquire) || gate.enabled.load();
}

void WriteLine(Severity severity, const char* file, int line,
               const std::string& message) {
  if (std::shared_ptr<const Sink> sink = CurrentSink()) {
    (*sink)(severity, message);
    return;
  }
  if (!TheGate().enabled.load()) return;
  if (google::IsGoogleLoggingInitialized()) {
    google::LogMessage(file, line, GlogSeverity(severity)).stream() << message;
    return;
  }
  // Passing the message as an argument keeps a percent sign in it from being read as a directive.
  NSLog("%@", message);
}

bool WriteRecord(const std::string& message, const std::string& record) {
  if (std::shared_ptr<const Sink> sink = CurrentSink()) {
    (*sink)(Severity::kError, message);
    return true;
  }
  if (!TheGate().enabled.load()) return false;
  WriteStderr(record + "\n");
  return true;
}

}  // namespace velmora_log
