#include "engine/fleet/procstat.h"

#include <dirent.h>

#include "base/fs/fs.h"
#include "engine/fleet/proctree.h"
#include "engine/fleet/text.h"

namespace quorrin::fleet {

std::optional<ProcStat> procstat_parse(std::string_view line) {
  ProcStat s;
  std::string_view cur = trim_unicode_space(line);
  auto pid = proctree_next_u32(cur);
  size_t close = cur.rfind(')');
  if (!pid || cur.empty() || cur.front() != '(' || close == std::string_view::npos) return std::nullopt;
  s.pid = *pid;
  cur = trim_unicode_space_start(cur.substr(close + 1));
  if (cur.size() < 2 || cur[1] != ' ') return std::nullopt;
  s.state = cur[0];
  cur = trim_unicode_space_start(cur.substr(2));
  // Fields 4 to 6, then 7 to 21 skipped, then the start (22).
  auto ppid = proctree_next_u32(cur);
  auto pgid = ppid ? proctree_next_u32(cur) : std::nullopt;
  auto sid = pgid ? proctree_next_u32(cur) : std::nullopt;
  if (!sid) return std::nullopt;
  s.ppid = *ppid;
  s.pgid = *pgid;
  s.sid = *sid;
  for (int field = 7; field <= 21; ++field) {
    size_t end = cur.find(' ');
    if (end == std::string_view::npos) return std::nullopt;
    cur = trim_unicode_space_start(cur.substr(end));
  }
  auto start = proctree_next_u64(cur);
  if (!start) return std::nullopt;
  s.start_ticks = *start;
  return s;
}

std::optional<ProcStat> procstat_read(uint32_t pid) {
  auto text = fs::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  auto s = procstat_parse(*text);
  if (!s || s->pid != pid) return std::nullopt;
  return s;
}

std::optional<std::vector<ProcStat>> procstat_scan() {
  DIR* d = ::opendir("/proc");
  if (!d) return std::nullopt;
  std::vector<ProcStat> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    auto pid = unsigned_decimal(name, UINT32_MAX);
    if (!pid || name.front() == '+') continue;
    // A process that ended since the listing is simply not there.
    if (auto s = procstat_read(static_cast<uint32_t>(*pid))) out.push_back(*s);
  }
  ::closedir(d);
  return out;
}

std::optional<std::string> procstat_boot_id() {
  auto text = fs::read_file("/proc/sys/kernel/random/boot_id");
  if (!text) return std::nullopt;
  std::string_view id = trim_unicode_space(*text);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

}  // namespace quorrin::fleet
