// Collects the text of every glog INFO message logged while it lives (from
// any thread).
#ifndef VELMORA_TESTS_CALCULATORS_GLOG_CAPTURE_H_
#define VELMORA_TESTS_CALCULATORS_GLOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <vector>

#include "glog/logging.h"

namespace kit::testing {

class GlogInfoCapture : public google::LogSink {
 public:
  GlogInfoCapture() { google::AddLogSink(this); }
  ~GlogInfoCapture() override { google::RemoveLogSink(this); }

  void send(google::LogSeverity severity, const char* /*full_filename*/,
            const char* /*base_filename*/, int /*line*/,
            const google::LogMessageTime& /*time*/, const char* message,
            size_t message_len) override {
    if (severity != google::GLOG_INFO) return;
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(message, message_len);
  }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace kit::testing

#endif  // VELMORA_TESTS_CALCULATORS_GLOG_CAPTURE_H_
