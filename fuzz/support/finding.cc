/*
 * Flushes the line before aborting, because abort() need not flush stdio streams.
 */
#include "fuzz/support/finding.h"

#include <cstdio>
#include <cstdlib>

namespace velmora::fuzz {

void Finding(const std::string& what) {
  std::fprintf(stderr, "==velmora-fuzz== %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace velmora::fuzz
