/*
 * Works out a core count by starting from the affinity mask and lowering it to the smallest
 * control group quota found. The group paths come from /proc/self/cgroup; each path is walked up
 * to its root, and the quota files met on the way are parsed into whole cores. A file that cannot
 * be read becomes empty text, which parses to no limit, so absent hierarchies need no separate
 * check.
 */
#include "platform/cpu_cores.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

// Strict: once the outer blanks are trimmed, the whole text must be one number that fits, so
// "max", "12x" and empty text all give nothing.
std::optional<int64_t> ParseInt(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

std::optional<int> WholeCores(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  // Adding period - 1 rounds up: 50000 over 100000 gives 149999 / 100000 = 1, so a small quota
  // does not become 0 cores.
  const int64_t cores = (quota + period - 1) / period;
  // Bounded before the cast, so a huge quota still fits an int.
  return static_cast<int>(std::min<int64_t>(cores, 1 << 20));
}

// The file's contents; empty when it cannot be read.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int AffinityCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The process's group under each hierarchy: "" for cgroup v2's unified one,
// "cpu" (or "cpu,cpuacct") for v1's CPU controller.
struct Groups {
  std::optional<std::string> unified;
  std::optional<std::string> v1_cpu;
};

Groups OwnGroups() {
  Groups groups;
  std::istringstream lines(Slurp("/proc/self/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    // hierarchy-id:controllers:path
    const size_t first = line.find(':');
    // Without a first colon, first + 1 wraps to 0; this search then finds nothing either, and the
    // line is skipped.
    const size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    // The unified hierarchy's line looks like "0::/a/b", which stores "/a/b".
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      groups.unified = path;
      continue;
    }
    std::istringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');) {
      // Whole names are compared, so "cpuset" does not match.
      if (name == "cpu") groups.v1_cpu = path;
    }
  }
  return groups;
}

// `path` and each of its parents up to "/", deepest first.
std::vector<std::string> SelfAndParents(std::string path) {
  std::vector<std::string> out;
  while (!path.empty() && path.back() == '/') path.pop_back();
  for (;;) {
    // Pushed before the test for the end, so the root is included as an empty string: "/a/b" gives
    // "/a/b", "/a" and "".
    out.push_back(path);
    const size_t slash = path.rfind('/');
    if (path.empty() || slash == std::string::npos) break;
    path.resize(slash);
  }
  return out;
}

std::optional<int> QuotaCores() {
  const Groups groups = OwnGroups();
  std::optional<int> cores;
  auto cap = [&cores](std::optional<int> limit) {
    // An absent limit changes nothing; otherwise the smallest wins, as a parent's quota also binds
    // the groups below it.
    if (limit && (!cores || *limit < *cores)) cores = limit;
  };
  // Inside a container the group paths may name groups of the host that the
  // container's /sys/fs/cgroup does not show; its own root is then the one
  // that holds the container's limit, so the root is always read too.
  if (groups.unified) {
    for (const std::string& dir : SelfAndParents(*groups.unified)) {
      cap(CoresFromCpuMax(Slurp("/sys/fs/cgroup" + dir + "/cpu.max")));
    }
  }
  // The controller may be mounted under either name. Without a v1 group the empty path still reads
  // each mount's root.
  for (const char* mount :
       {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
    for (const std::string& dir :
         SelfAndParents(groups.v1_cpu.value_or(std::string()))) {
      const std::string base = std::string(mount) + dir;
      cap(CoresFromCfsQuota(Slurp(base + "/cpu.cfs_quota_us"),
                            Slurp(base + "/cpu.cfs_period_us")));
    }
  }
  return cores;
}

}  // namespace

std::optional<int> CoresFromCpuMax(std::string_view cpu_max) {
  const size_t space = cpu_max.find(' ');
  // Empty text from an unreadable file ends here.
  if (space == std::string_view::npos) return std::nullopt;
  const std::optional<int64_t> quota = ParseInt(cpu_max.substr(0, space));
  const std::optional<int64_t> period = ParseInt(cpu_max.substr(space + 1));
  if (!quota || !period) return std::nullopt;  // "max ..." is no limit
  return WholeCores(*quota, *period);
}

std::optional<int> CoresFromCfsQuota(std::string_view quota_us,
                                     std::string_view period_us) {
  const std::optional<int64_t> quota = ParseInt(quota_us);
  const std::optional<int64_t> period = ParseInt(period_us);
  if (!quota || !period) return std::nullopt;
  return WholeCores(*quota, *period);
}

int FreeCores() {
  int cores = AffinityCores();
  if (std::optional<int> quota = QuotaCores()) cores = std::min(cores, *quota);
  return std::max(1, cores);
}

}  // namespace velmora
