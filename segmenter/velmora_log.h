// Where the library's log lines go. The library is quiet by default: it
// writes nothing to stderr or anywhere else unless the application asks.
//
//   VelmoraSetLogSink(sink)        every line goes to `sink` (severity and
//                                  message text, no prefix); null: no sink
//   VelmoraSetLoggingEnabled(on)   with no sink, lines go to the standard
//                                  places: the segmenter's ("Failed to load
//                                  graph config: ...", "Failed to start
//                                  graph: ...", as kError) as system-log
//                                  records on stderr, the kit's ("Successfully
//                                  loaded: ...", per file its lookup finds)
//                                  through glog once the application has
//                                  initialised glog, on stderr before that
//   VELMORA_LOG=1 (environment)    logging enabled from the start; any value
//                                  but "" and "0" counts
//
// The texts of the lines are the library's own; the sink sees each line
// whole. Thread-safe: the setters may be called at any time from any
// thread; the sink is called on the thread that logs (often one of the
// graph's worker threads), possibly from several at once, and must not set
// a sink itself.
#ifndef VELMORA_SEGMENTER_VELMORA_LOG_H_
#define VELMORA_SEGMENTER_VELMORA_LOG_H_

#include <functional>
#include <string>

enum class VelmoraLogSeverity { kInfo, kWarning, kError };

using VelmoraLogSink = std::function<void(VelmoraLogSeverity severity,
                                          const std::string& message)>;

void VelmoraSetLogSink(VelmoraLogSink sink);
void VelmoraSetLoggingEnabled(bool enabled);

#endif  // VELMORA_SEGMENTER_VELMORA_LOG_H_
