#include "engine/fleet/agent_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/text/utf8.h"
#include "engine/fleet/text.h"

namespace quorrin::fleet {

namespace {

constexpr std::string_view kAgentIdEntry = "QUORRIN_AGENT_ID=";

std::optional<uint32_t> pid_word(std::string_view s) {
  auto v = unsigned_decimal(s, std::numeric_limits<uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// The whole of a small file under an open folder; none when it cannot be read.
std::optional<std::string> read_at(int dfd, const std::string& rel) {
  int fd = ::openat(dfd, rel.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  bool ok = true;
  while (true) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ok = false;
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

// Lines at "\n", a "\r" just before it belonging to the ending.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
}

// The first white-space-delimited word and the rest after it.
std::string_view first_word(std::string_view line) {
  size_t end = 0;
  while (end < line.size() && unicode_space_len(line, end) == 0) ++end;
  return line.substr(0, end);
}

bool names_agent(std::string_view text) {
  return text.find(kHooksSettingsMarker) != std::string_view::npos &&
         text.find(kEngineFolderMarker) == std::string_view::npos;
}

ProbeRequest listing_request(std::string program, std::vector<std::string> args, bool need_exit_zero) {
  ProbeRequest r{std::move(program), std::move(args), {{"LC_ALL", "C"}}};
  r.need_exit_zero = need_exit_zero;
  r.utf8_lossy = true;
  return r;
}

}  // namespace

std::optional<std::vector<AgentProcess>> proc_agent_scan(const std::filesystem::path& root) {
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return std::nullopt;
  const int dfd = ::dirfd(dir);
  std::vector<AgentProcess> out;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!text::utf8_valid(name)) continue;
    auto pid = pid_word(name);
    if (!pid) continue;
    const std::string base(name);
    auto cmdline = read_at(dfd, base + "/cmdline");
    if (!cmdline) continue;
    std::string cmd = text::utf8_lossy(*cmdline);
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    if (!names_agent(cmd)) continue;
    AgentProcess rec{*pid, std::nullopt, std::nullopt};
    if (auto env = read_at(dfd, base + "/environ")) {
      const std::string text = text::utf8_lossy(*env);
      constexpr std::string_view prefix = kAgentIdEntry;
      size_t start = 0;
      while (start <= text.size()) {
        size_t nul = text.find('\0', start);
        std::string_view entry = std::string_view(text).substr(start, nul == std::string::npos ? std::string::npos : nul - start);
        if (entry.starts_with(prefix)) {
          // The first such entry decides, empty or not.
          if (entry.size() > prefix.size()) rec.agent_id = std::string(entry.substr(prefix.size()));
          break;
        }
        if (nul == std::string::npos) break;
        start = nul + 1;
      }
    }
    char link[4096];
    ssize_t n = ::readlinkat(dfd, (base + "/cwd").c_str(), link, sizeof link);
    if (n > 0 && static_cast<size_t>(n) < sizeof link) {
      rec.cwd = std::string(link, static_cast<size_t>(n));
    } else if (auto again = read_at(dfd, base + "/cmdline"); !again || again->empty()) {
      // It ended while it was being read (gone, or a zombie whose command
      // line is empty): it holds no folder, and is no unreadable process.
      continue;
    }
    out.push_back(std::move(rec));
  }
  ::closedir(dir);
  return out;
}

std::vector<uint32_t> ps_agent_pids(std::string_view listing) {
  std::vector<uint32_t> pids;
  for_each_line(listing, [&](std::string_view line) {
    if (!names_agent(line)) return;
    if (auto pid = pid_word(first_word(trim_unicode_space_start(line)))) pids.push_back(*pid);
  });
  return pids;
}

std::optional<std::string> env_agent_id(std::string_view line) {
  constexpr std::string_view prefix = kAgentIdEntry;
  std::string_view rest = line;
  while (true) {
    rest = trim_unicode_space_start(rest);
    if (rest.empty()) return std::nullopt;
    std::string_view word = first_word(rest);
    if (word.starts_with(prefix) && word.size() > prefix.size()) return std::string(word.substr(prefix.size()));
    rest.remove_prefix(word.size());
  }
}

std::vector<AgentProcess> ps_env_agent_rows(std::string_view listing) {
  std::vector<AgentProcess> rows;
  for_each_line(listing, [&](std::string_view line) {
    line = trim_unicode_space_start(line);
    auto pid = pid_word(first_word(line));
    if (!pid) return;
    rows.push_back({*pid, env_agent_id(line), std::nullopt});
  });
  return rows;
}

std::map<uint32_t, std::string> lsof_cwd_parse(std::string_view listing) {
  std::map<uint32_t, std::string> out;
  std::optional<uint32_t> current;
  for_each_line(listing, [&](std::string_view line) {
    if (line.empty()) return;
    if (line.front() == 'p') current = pid_word(line.substr(1));
    else if (line.front() == 'n' && current) out[*current] = std::string(line.substr(1));
  });
  return out;
}

std::optional<std::vector<AgentProcess>> agent_process_scan_probes(const ProbeLimits& limits) {
  auto table = probe_run(listing_request("ps", {"-axo", "pid=,command="}, true), limits);
  if (!table) return std::nullopt;
  const auto pids = ps_agent_pids(*table);
  if (pids.empty()) return std::vector<AgentProcess>{};
  std::vector<std::string> args{"-E", "-ww", "-o", "pid=,command="};
  for (uint32_t pid : pids) {
    args.push_back("-p");
    args.push_back(std::to_string(pid));
  }
  auto envs = probe_run(listing_request("ps", std::move(args), false), limits);
  if (!envs) return std::nullopt;
  auto rows = ps_env_agent_rows(*envs);
  std::string without;
  for (const auto& r : rows) {
    if (r.agent_id) continue;
    if (!without.empty()) without += ',';
    without += std::to_string(r.pid);
  }
  if (without.empty()) return rows;
  auto cwds = probe_run(listing_request("lsof", {"-a", "-d", "cwd", "-Fpn", "-p", without}, false), limits);
  if (!cwds) return std::nullopt;
  const auto folders = lsof_cwd_parse(*cwds);
  for (auto& r : rows) {
    if (r.agent_id) continue;
    if (auto it = folders.find(r.pid); it != folders.end()) r.cwd = it->second;
  }
  return rows;
}

std::optional<std::vector<AgentProcess>> agent_process_scan_local() {
  const std::filesystem::path self = std::filesystem::path("/proc") / "self" / "environ";
  struct stat st {};
  if (::stat(self.c_str(), &st) == 0) return proc_agent_scan("/proc");
  return agent_process_scan_probes();
}

}  // namespace quorrin::fleet
