/*
 * Forwards the public logging setters to velmora_log, adapting the sink's severity type.
 */
#include "segmenter/velmora_log.h"

#include <utility>

#include "platform/library_log.h"

void VelmoraSetLogSink(VelmoraLogSink sink) {
  // Wrapped in the lambda, an empty sink would look set and throw std::bad_function_call when
  // called.
  if (!sink) {
    velmora_log::SetSink(nullptr);
    return;
  }
  velmora_log::SetSink([sink = std::move(sink)](velmora_log::Severity severity,
                                                const std::string& message) {
    sink(static_cast<VelmoraLogSeverity>(severity), message);
  });
}

void VelmoraSetLoggingEnabled(bool enabled) {
  velmora_log::SetEnabled(enabled);
}
