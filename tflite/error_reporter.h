// Where the runtime writes the reason of a failure that it reports as
// kTfLiteError or a null model. Implementations must tolerate calls from any
// thread that uses the object they were given to; the default one writes to
// stderr.
#ifndef VELMORA_TFLITE_ERROR_REPORTER_H_
#define VELMORA_TFLITE_ERROR_REPORTER_H_

#include <cstdarg>
#include <string>
#include <vector>

#include "absl/status/status.h"

namespace tflite {

class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  virtual int Report(const char* format, va_list args) = 0;
  int Report(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// Writes each report as one line to stderr. Lives for the whole process.
ErrorReporter* DefaultErrorReporter();

// Keeps every report; handy where a caller wants the text as a value.
class RecordingErrorReporter : public ErrorReporter {
 public:
  int Report(const char* format, va_list args) override;
  using ErrorReporter::Report;
  const std::vector<std::string>& messages() const { return messages_; }
  // All messages joined by "; ", or "" when there is none.
  std::string joined() const;

 private:
  std::vector<std::string> messages_;
};

// Sends a failed status's message to `reporter` (ignored when null or OK).
void ReportStatus(ErrorReporter* reporter, const absl::Status& status);

}  // namespace tflite

#endif  // VELMORA_TFLITE_ERROR_REPORTER_H_
