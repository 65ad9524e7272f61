// How a fuzz target reports a finding that is no crash by itself (a broken
// promise of the code under test): one line "==velmora-fuzz== <what>" on
// stderr, then abort(), so that libFuzzer records the input as a crash.
#ifndef VELMORA_FUZZ_SUPPORT_FINDING_H_
#define VELMORA_FUZZ_SUPPORT_FINDING_H_

#include <string>

namespace velmora::fuzz {

[[noreturn]] void Finding(const std::string& what);

}  // namespace velmora::fuzz

#endif  // VELMORA_FUZZ_SUPPORT_FINDING_H_
