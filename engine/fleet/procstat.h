// What the kernel says of processes in /proc: each one's parent, group,
// session, state and start in clock ticks since boot, and the id of the
// current boot. A start in ticks orders processes exactly (ps start texts
// have whole seconds), and only within one boot, hence the boot id beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorrin::fleet {

struct ProcStat {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  uint32_t pgid = 0;
  uint32_t sid = 0;
  uint64_t start_ticks = 0;
  char state = '?';
  bool operator==(const ProcStat&) const = default;
};

// One /proc/<pid>/stat line; none when it is not one. The command name may
// hold spaces and parentheses: the fields are read after its last ')'.
std::optional<ProcStat> procstat_parse(std::string_view line);
// /proc/<pid>/stat of one process; none when it has gone or is unreadable.
std::optional<ProcStat> procstat_read(uint32_t pid);
// Every process /proc lists (zombies included, state 'Z'); none when /proc
// cannot be listed.
std::optional<std::vector<ProcStat>> procstat_scan();
// /proc/sys/kernel/random/boot_id, trimmed; none when unreadable.
std::optional<std::string> procstat_boot_id();

}  // namespace quorrin::fleet
