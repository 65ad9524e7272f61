/*
 * Reads the process's memory and thread figures from Linux's /proc.
 */
#include "tools/soak/process_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>

namespace velmora::soak {

std::size_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int read = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (read != 2) return 0;
  // The kernel counts in pages: 2560 resident pages of 4096 bytes give 10485760 bytes.
  return static_cast<std::size_t>(resident) *
         static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

int ThreadCount() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    // Each thread has a numbered entry; "." and ".." are skipped.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace velmora::soak
