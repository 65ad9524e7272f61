/*
 * Unless the environment asks for output, raises glog's threshold and swaps protobuf's log
 * handler.
 */
#include "fuzz/support/quiet_logs.h"

#include <cstdlib>
#include <string>

#include "glog/logging.h"
#include "google/protobuf/stubs/logging.h"

namespace velmora::fuzz {
namespace {

void DropProtobufLog(google::protobuf::LogLevel, const char*, int,
                     const std::string&) {}

}  // namespace

bool Verbose() {
  // Presence alone counts, so even an empty value or "0" turns logs on.
  static const bool verbose = std::getenv("VELMORA_FUZZ_VERBOSE") != nullptr;
  return verbose;
}

void QuietLogs() {
  if (Verbose()) return;
  FLAGS_minloglevel = google::GLOG_FATAL;
  google::protobuf::SetLogHandler(&DropProtobufLog);
}

}  // namespace velmora::fuzz
