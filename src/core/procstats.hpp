#pragma once
// The process's own figures in the Prometheus conventions (process_resident_memory_bytes,
// process_cpu_seconds_total, process_open_fds, process_max_fds, process_start_time_seconds),
// read from /proc/self at each scrape, and aster_build_info{version,commit} = 1.
#include <string_view>

#include "core/error.hpp"
#include "core/metrics.hpp"

namespace aster::metrics {

struct ProcessStats {
  double residentBytes = 0;
  double cpuSeconds = 0;         // user and system
  double startTimeSeconds = 0;   // Unix time
  double openFds = 0;
  double maxFds = 0;             // the soft limit
};

// The figures of /proc/<pid>/stat's text (resident memory, CPU time, start time); the start
// is counted in ticks since boot, bootUnixSeconds is the boot's Unix time. The name field may
// hold spaces and parentheses: the fields are counted from its last ")".
Result<ProcessStats> parseProcStat(std::string_view stat, long ticksPerSecond, long pageBytes,
                                   double bootUnixSeconds);

// This process's figures now: /proc/self/stat, the entries of /proc/self/fd and the soft
// descriptor limit. The boot time comes from the clocks, not /proc/stat, which a unit with
// ProcSubset=pid does not show.
Result<ProcessStats> readProcessStats();

// Registers the process families and aster_build_info on reg; the process figures are read
// again at each scrape (a failed read leaves the last ones).
void exposeProcess(Registry& reg);

}  // namespace aster::metrics
