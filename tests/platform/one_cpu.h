// For tests of code that sizes itself from the free cores: confines the
// calling thread to the first CPU it may run on, as `taskset -c N` would.
// Call it on a thread of the test's own, which the test then joins.
#ifndef VELMORA_TESTS_PLATFORM_ONE_CPU_H_
#define VELMORA_TESTS_PLATFORM_ONE_CPU_H_

#include <sched.h>

namespace velmora::testing {

// False when the thread's CPU mask could not be read or set.
inline bool PinThisThreadToOneCpu() {
  cpu_set_t mask;
  if (sched_getaffinity(0, sizeof(mask), &mask) != 0) return false;
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &mask)) ++first;
  if (first == CPU_SETSIZE) return false;
  CPU_ZERO(&mask);
  CPU_SET(first, &mask);
  return sched_setaffinity(0, sizeof(mask), &mask) == 0;
}

}  // namespace velmora::testing

#endif  // VELMORA_TESTS_PLATFORM_ONE_CPU_H_
