// How many cores this process may run on: the CPUs of its affinity mask,
// capped by the CPU bandwidth quota of its control group (cgroup v2's
// cpu.max, or v1's cpu.cfs_quota_us over cpu.cfs_period_us) along the
// process's own group and every group above it. This is what a default
// thread count should follow: a pool larger than the cores a container or a
// `taskset` leaves to the process only makes its threads wait for each other.
//
// Thread-safe; reads the files on every call (cheap; callers ask once, when
// they size a pool). Never fails: anything unreadable counts as no limit,
// and the result is at least 1.
#ifndef VELMORA_PLATFORM_CPU_CORES_H_
#define VELMORA_PLATFORM_CPU_CORES_H_

#include <optional>
#include <string_view>

namespace velmora {

// The cores of the calling thread's affinity mask, capped by the control
// groups' quotas; at least 1.
int FreeCores();

// The whole cores a quota grants, rounded up (1.5 cores of bandwidth keep
// two threads busy part of the time, which is better than one idle half):
// cgroup v2's "cpu.max" text ("max 100000" is no limit, "150000 100000" is
// 2). Nothing for no limit or text that does not parse.
std::optional<int> CoresFromCpuMax(std::string_view cpu_max);
// The same for cgroup v1's two files' contents; a quota of -1 is no limit.
std::optional<int> CoresFromCfsQuota(std::string_view quota_us,
                                     std::string_view period_us);

}  // namespace velmora

#endif  // VELMORA_PLATFORM_CPU_CORES_H_
