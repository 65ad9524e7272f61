// The library's log gate: where its log lines go. Every line the library
// writes (the segmenter's system-log records through NSLog, the kit's lines
// through VELMORA_LOG) passes here, and goes
//   - to the application's sink, when one is set (segmenter/velmora_log.h);
//   - else, when logging is on, to the standard places: a system-log record
//     on stderr for NSLog, glog for the kit's lines once the application has
//     initialised glog (its own logging), a record on stderr before that;
//   - else nowhere: the library is quiet by default.
// Logging is on when the environment variable VELMORA_LOG is set to
// anything but "" or "0" when the library first logs, or when the
// application turns it on.
//
// Thread-safe. The sink is called on the logging thread, with no lock of the
// gate held, possibly from several threads at once.
#ifndef VELMORA_PLATFORM_LIBRARY_LOG_H_
#define VELMORA_PLATFORM_LIBRARY_LOG_H_

#include <functional>
#include <sstream>
#include <string>

namespace velmora_log {

enum class Severity { kInfo, kWarning, kError };

using Sink = std::function<void(Severity severity, const std::string& message)>;

// Null: no sink.
void SetSink(Sink sink);
void SetEnabled(bool enabled);

// True when a line goes anywhere (a sink is set, or logging is on).
bool Enabled();

// A kit line. `file` and `line` say where it was written, for glog.
void WriteLine(Severity severity, const char* file, int line,
               const std::string& message);

// A system-log record: `message` alone for a sink, `record` (with its
// prefix) for stderr. False when it goes nowhere.
bool WriteRecord(const std::string& message, const std::string& record);

// Collects one line written with operator<< and hands it to WriteLine.
class LineBuilder {
 public:
  LineBuilder(Severity severity, const char* file, int line)
      : severity_(severity), file_(file), line_(line) {}
  ~LineBuilder() { WriteLine(severity_, file_, line_, stream_.str()); }
  LineBuilder(const LineBuilder&) = delete;
  LineBuilder& operator=(const LineBuilder&) = delete;
  std::ostream& stream() { return stream_; }

 private:
  const Severity severity_;
  const char* const file_;
  const int line_;
  std::ostringstream stream_;
};

}  // namespace velmora_log

// VELMORA_LOG(INFO) << ...; also WARNING and ERROR. The arguments are not
// evaluated when the line would go nowhere.
#define VELMORA_LOG_SEVERITY_INFO ::velmora_log::Severity::kInfo
#define VELMORA_LOG_SEVERITY_WARNING ::velmora_log::Severity::kWarning
#define VELMORA_LOG_SEVERITY_ERROR ::velmora_log::Severity::kError
#define VELMORA_LOG(severity)                                             \
  if (!::velmora_log::Enabled()) {                                        \
  } else                                                                  \
    ::velmora_log::LineBuilder(VELMORA_LOG_SEVERITY_##severity, __FILE__, \
                               __LINE__)                                  \
        .stream()

#endif  // VELMORA_PLATFORM_LIBRARY_LOG_H_
