#include "engine/fleet/proctree.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <thread>

#include "base/fs/fs.h"
#include "engine/fleet/text.h"

namespace quorrin::fleet {

namespace {

template <class T>
std::optional<T> next_unsigned(std::string_view& cursor) {
  size_t end = 0;
  while (end < cursor.size() && unicode_space_len(cursor, end) == 0) ++end;
  auto v = unsigned_decimal(cursor.substr(0, end), std::numeric_limits<T>::max());
  if (!v) return std::nullopt;
  cursor = trim_unicode_space_start(cursor.substr(end));
  return static_cast<T>(*v);
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    f(text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
}

ProbeRequest ps_request(std::vector<std::string> args) {
  return ProbeRequest{"ps", std::move(args), {{"LC_ALL", "C"}}};
}

// Signal 0 to a process (or, negated, a group): gone only on ESRCH.
bool gone(uint32_t id, bool group) {
  if (id == 0 || id > static_cast<uint32_t>(INT_MAX)) return false;
  pid_t target = group ? -static_cast<pid_t>(id) : static_cast<pid_t>(id);
  return ::kill(target, 0) != 0 && errno == ESRCH;
}

}  // namespace

std::optional<uint32_t> proctree_next_u32(std::string_view& cursor) { return next_unsigned<uint32_t>(cursor); }
std::optional<uint64_t> proctree_next_u64(std::string_view& cursor) { return next_unsigned<uint64_t>(cursor); }

std::vector<ProcRow> proctree_parse_rows(std::string_view listing) {
  std::vector<ProcRow> rows;
  for_each_line(listing, [&](std::string_view line) {
    std::string_view cur = trim_unicode_space(line);
    auto pid = proctree_next_u32(cur);
    if (!pid) return;
    auto ppid = proctree_next_u32(cur);
    if (!ppid) return;
    auto pgid = proctree_next_u32(cur);
    if (!pgid) return;
    std::string_view lstart = trim_unicode_space(cur);
    if (lstart.empty()) return;
    rows.push_back(ProcRow{*pid, *ppid, *pgid, std::string(lstart)});
  });
  return rows;
}

std::optional<std::vector<ProcRow>> proctree_snapshot(const ProbeLimits& limits) {
  auto out = probe_run(ps_request({"-A", "-o", "pid=,ppid=,pgid=,lstart="}), limits);
  if (!out) return std::nullopt;
  return proctree_parse_rows(*out);
}

std::vector<ProcRow> proc_descendants(const std::vector<uint32_t>& roots, const std::vector<ProcRow>& table) {
  std::unordered_map<uint32_t, std::vector<size_t>> children;
  for (size_t i = 0; i < table.size(); ++i) children[table[i].ppid].push_back(i);
  std::unordered_set<uint32_t> seen(roots.begin(), roots.end());
  std::vector<uint32_t> generation;
  for (uint32_t r : roots)
    if (r >= 2) generation.push_back(r);
  std::vector<ProcRow> out;
  for (size_t depth = 0; depth < kProcWalkGenerations && !generation.empty(); ++depth) {
    std::vector<uint32_t> next;
    for (uint32_t pid : generation) {
      auto it = children.find(pid);
      if (it == children.end()) continue;
      for (size_t i : it->second) {
        const ProcRow& row = table[i];
        if (row.pid < 2 || !seen.insert(row.pid).second) continue;
        out.push_back(row);
        next.push_back(row.pid);
      }
    }
    generation = std::move(next);
  }
  std::stable_sort(out.begin(), out.end(), [](const ProcRow& a, const ProcRow& b) { return a.pid < b.pid; });
  return out;
}

void proc_rows_merge(std::vector<ProcRow>& target, const std::vector<ProcRow>& further) {
  for (const auto& row : further) {
    bool known = std::any_of(target.begin(), target.end(), [&](const ProcRow& t) { return t.same_process(row); });
    if (!known) target.push_back(row);
  }
  std::stable_sort(target.begin(), target.end(), [](const ProcRow& a, const ProcRow& b) { return a.pid < b.pid; });
}

std::vector<ProcRow> proctree_with_descendants(const std::vector<uint32_t>& pids, const std::vector<ProcRow>& table) {
  std::vector<ProcRow> out;
  for (const auto& r : table)
    if (std::find(pids.begin(), pids.end(), r.pid) != pids.end()) out.push_back(r);
  proc_rows_merge(out, proc_descendants(pids, table));
  return out;
}

std::vector<ProcRow> proctree_descendants(const std::vector<uint32_t>& pids, const ProbeLimits& limits) {
  auto table = proctree_snapshot(limits);
  if (!table) return {};
  return proctree_with_descendants(pids, *table);
}

std::optional<ProcRow> proctree_probe_pid(uint32_t pid, const ProbeLimits& limits) {
  auto out = probe_run(ps_request({"-o", "pid=,ppid=,pgid=,lstart=", "-p", std::to_string(pid)}), limits);
  if (!out) return std::nullopt;
  for (auto& r : proctree_parse_rows(*out))
    if (r.pid == pid) return r;
  return std::nullopt;
}

std::vector<uint32_t> proctree_parse_zombies(std::string_view listing) {
  std::vector<uint32_t> out;
  for_each_line(listing, [&](std::string_view line) {
    std::string_view cur = trim_unicode_space_start(line);
    auto pid = proctree_next_u32(cur);
    if (pid && !cur.empty() && cur.front() == 'Z') out.push_back(*pid);
  });
  return out;
}

std::optional<std::vector<ProcRow>> proctree_table_live(const ProbeLimits& limits) {
  auto table = proctree_snapshot(limits);
  if (!table) return std::nullopt;
  auto stats = probe_run(ps_request({"-A", "-o", "pid=,stat="}), limits);
  if (!stats) return table;
  auto z = proctree_parse_zombies(*stats);
  std::set<uint32_t> zombies(z.begin(), z.end());
  std::erase_if(*table, [&](const ProcRow& r) { return zombies.count(r.pid) > 0; });
  return table;
}

bool proctree_wait_gone(const std::vector<uint32_t>& groups, const std::vector<uint32_t>& pids,
                        std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    bool all_gone = std::all_of(groups.begin(), groups.end(), [](uint32_t g) { return gone(g, true); }) &&
                    std::all_of(pids.begin(), pids.end(), [](uint32_t p) { return gone(p, false); });
    if (all_gone) return true;
    auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50), deadline - now));
  }
}

std::optional<uint32_t> limits_mem_free_pct_of(std::string_view meminfo) {
  auto value_of = [&](std::string_view key) -> std::optional<uint64_t> {
    std::optional<uint64_t> found;
    for_each_line(meminfo, [&](std::string_view line) {
      if (found || !line.starts_with(key)) return;
      std::string_view cur = trim_unicode_space_start(line.substr(key.size()));
      if (auto v = proctree_next_u64(cur)) found = v;
    });
    return found;
  };
  auto total = value_of("MemTotal:");
  auto avail = value_of("MemAvailable:");
  if (!total || !avail || *total == 0) return std::nullopt;
  uint64_t scaled = *avail > UINT64_MAX / 100 ? UINT64_MAX : *avail * 100;
  return static_cast<uint32_t>(std::min<uint64_t>(100, scaled / *total));
}

std::optional<uint32_t> limits_mem_free_pct() {
  auto text = fs::read_file("/proc/meminfo");
  if (!text) return std::nullopt;
  return limits_mem_free_pct_of(*text);
}

}  // namespace quorrin::fleet
