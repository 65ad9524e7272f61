// velmora_soak: long runs of the segmenter over the library's real pipeline
// (its graph resource and shipped models), by hand. See soak.h and
// teardown.h for what each run does and checks.
//
//   velmora_soak [--frames=N] [--teardowns=N] [--seed=S]
//                [--frames-per-size=MIN:MAX] [--warmup-passes=N]
//                [--model-selection=0|1] [--rss-bound-mb=N] [--log=PATH]
//
// --frames (default 1000000) frames through one segmenter; 0 skips the soak.
// --teardowns (default 0) rounds of segmenters released at random points.
// --model-selection runs the pipeline with that selection side packet set
// (1 is the landscape model); without it the graph resource's own choice
// holds. Progress goes to --log (standard output by default). The exit code
// is 0 when every run passed, 1 when one failed, 2 for bad arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tools/soak/observed_velmora.h"
#include "tools/soak/selection_bundle.h"
#include "tools/soak/soak.h"
#include "tools/soak/teardown.h"

namespace {

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: velmora_soak [--frames=N] [--teardowns=N] [--seed=S] "
               "[--frames-per-size=MIN:MAX] [--warmup-passes=N] "
               "[--model-selection=0|1] [--rss-bound-mb=N] [--log=PATH]\n");
  std::exit(2);
}

bool Value(const char* argument, const char* prefix, long long minimum,
           long long maximum, long long* out) {
  const std::size_t length = std::strlen(prefix);
  if (std::strncmp(argument, prefix, length) != 0) return false;
  char* end = nullptr;
  const long long value = std::strtoll(argument + length, &end, 10);
  if (end == argument + length || *end != '\0' || value < minimum ||
      value > maximum) {
    std::fprintf(stderr, "velmora_soak: %s wants a number from %lld to %lld\n",
                 prefix, minimum, maximum);
    std::exit(2);
  }
  *out = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  velmora::soak::SoakOptions soak;
  velmora::soak::TeardownOptions teardown;
  teardown.rounds = 0;
  long long selection = -1;
  std::FILE* log = stdout;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    long long v = 0;
    if (Value(a, "--frames=", 0, 1LL << 40, &v)) {
      soak.frames = v;
    } else if (Value(a, "--teardowns=", 0, 1 << 30, &v)) {
      teardown.rounds = static_cast<int>(v);
    } else if (Value(a, "--seed=", 0, 0xffffffffLL, &v)) {
      soak.seed = teardown.seed = static_cast<std::uint32_t>(v);
    } else if (Value(a, "--warmup-passes=", 1, 1 << 20, &v)) {
      soak.warmup_passes = static_cast<int>(v);
    } else if (Value(a, "--model-selection=", 0, 1, &v)) {
      selection = v;
    } else if (Value(a, "--rss-bound-mb=", 1, 1 << 20, &v)) {
      soak.rss_growth_bound = static_cast<std::size_t>(v) << 20;
    } else if (std::strncmp(a, "--frames-per-size=", 18) == 0) {
      int low = 0, high = 0;
      if (std::sscanf(a + 18, "%d:%d", &low, &high) != 2 || low < 1 ||
          high < low) {
        Usage();
      }
      soak.frames_per_size_min = low;
      soak.frames_per_size_max = high;
    } else if (std::strncmp(a, "--log=", 6) == 0) {
      log = std::fopen(a + 6, "a");
      if (log == nullptr) {
        std::fprintf(stderr, "velmora_soak: cannot open %s\n", a + 6);
        return 2;
      }
    } else {
      Usage();
    }
  }
  soak.log = teardown.log = log;

  std::unique_ptr<velmora::soak::SelectionBundle> bundle;
  if (selection >= 0) {
    auto made =
        velmora::soak::SelectionBundle::Create(static_cast<int>(selection));
    if (!made.ok()) {
      std::fprintf(stderr, "velmora_soak: %s\n",
                   std::string(made.status().message()).c_str());
      return 1;
    }
    bundle = *std::move(made);
    velmora::soak::ObservedVelmora::setGraphBundle(bundle->bundle());
  }
  bool ok = true;
  if (soak.frames > 0) ok &= velmora::soak::RunSoak(soak).ok();
  if (teardown.rounds > 0) ok &= velmora::soak::RunTeardowns(teardown).ok();
  velmora::soak::ObservedVelmora::setGraphBundle(nullptr);
  if (log != stdout) std::fclose(log);
  return ok ? 0 : 1;
}
