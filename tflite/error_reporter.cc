/*
 * Formats printf-style reports into strings and passes them to a sink, which either prints them to
 * stderr or keeps them in a vector. The variadic Report packs its arguments into a va_list and
 * calls the virtual overload, so a new sink implements just that one.
 */
#include "tflite/error_reporter.h"

#include <cstdio>
#include <string>

#include "absl/strings/str_join.h"

namespace tflite {
namespace {

// Measures the text with a first vsnprintf and writes it with a second. The measuring pass uses a
// copy because it consumes the list it reads. An encoding error or an empty result gives "".
std::string Format(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  // The extra byte holds vsnprintf's terminator; the resize below drops it.
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  return text;
}

class StderrReporter : public ErrorReporter {
 public:
  int Report(const char* format, va_list args) override {
    const std::string text = Format(format, args);
    std::fprintf(stderr, "%s\n", text.c_str());
    return static_cast<int>(text.size());
  }
};

}  // namespace

int ErrorReporter::Report(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = Report(format, args);
  va_end(args);
  return n;
}

ErrorReporter* DefaultErrorReporter() {
  // Never deleted, so reports made during static destruction still find a live object.
  static StderrReporter* reporter = new StderrReporter;
  return reporter;
}

int RecordingErrorReporter::Report(const char* format, va_list args) {
  messages_.push_back(Format(format, args));
  return static_cast<int>(messages_.back().size());
}

std::string RecordingErrorReporter::joined() const {
  return absl::StrJoin(messages_, "; ");
}

void ReportStatus(ErrorReporter* reporter, const absl::Status& status) {
  if (reporter == nullptr || status.ok()) return;
  // The message goes in as an argument, so a percent sign inside it is not read as a conversion.
  reporter->Report("%s", std::string(status.message()).c_str());
}

}  // namespace tflite
