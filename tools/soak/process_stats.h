// What a long run watches of its own process: resident memory and the
// number of threads, read from /proc. Safe from any thread.
#ifndef VELMORA_TOOLS_SOAK_PROCESS_STATS_H_
#define VELMORA_TOOLS_SOAK_PROCESS_STATS_H_

#include <cstddef>

namespace velmora::soak {

// Resident set size in bytes; 0 when /proc cannot be read.
std::size_t ResidentBytes();

// Threads of the process; 0 when /proc cannot be read.
int ThreadCount();

}  // namespace velmora::soak

#endif  // VELMORA_TOOLS_SOAK_PROCESS_STATS_H_
