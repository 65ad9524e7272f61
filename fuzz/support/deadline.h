// A watchdog for the fuzz targets: while a Deadline lives, the phase it
// names must end within its limit, or the process prints the phase and
// aborts, so that libFuzzer records the input that hung as a crash (a run
// that never ends after its inputs are closed is a finding like any crash).
//
// One watchdog thread serves the whole process; Deadlines do not nest (the
// fuzz targets run one input at a time). Set() moves to the next phase with
// a fresh limit. Thread-safe.
#ifndef VELMORA_FUZZ_SUPPORT_DEADLINE_H_
#define VELMORA_FUZZ_SUPPORT_DEADLINE_H_

#include <chrono>

namespace velmora::fuzz {

class Deadline {
 public:
  Deadline(const char* phase, std::chrono::seconds limit);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void Set(const char* phase, std::chrono::seconds limit);
};

// The limit for one phase of a run: generous, since sanitizers and a loaded
// machine slow runs down tenfold; VELMORA_FUZZ_DEADLINE_S overrides it.
std::chrono::seconds PhaseLimit();

}  // namespace velmora::fuzz

#endif  // VELMORA_FUZZ_SUPPORT_DEADLINE_H_
