// Collects the text of every informational line the library logs while it
// lives (from any thread): it is the library's log sink meanwhile, which
// also turns the library's logging on.
#ifndef VELMORA_TESTS_CALCULATORS_GLOG_CAPTURE_H_
#define VELMORA_TESTS_CALCULATORS_GLOG_CAPTURE_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "segmenter/velmora_log.h"

namespace kit::testing {

class GlogInfoCapture {
 public:
  GlogInfoCapture() {
    VelmoraSetLogSink([lines = lines_](VelmoraLogSeverity severity,
                                       const std::string& message) {
      if (severity != VelmoraLogSeverity::kInfo) return;
      std::lock_guard<std::mutex> lock(lines->mutex);
      lines->text.push_back(message);
    });
  }
  ~GlogInfoCapture() { VelmoraSetLogSink(nullptr); }
  GlogInfoCapture(const GlogInfoCapture&) = delete;
  GlogInfoCapture& operator=(const GlogInfoCapture&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(lines_->mutex);
    return lines_->text;
  }

 private:
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> text;
  };
  // Shared with the sink, which a thread may still be calling.
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

}  // namespace kit::testing

#endif  // VELMORA_TESTS_CALCULATORS_GLOG_CAPTURE_H_
