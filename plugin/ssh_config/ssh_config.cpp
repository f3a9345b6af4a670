#include "plugin/ssh_config/ssh_config.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "kit/log.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/transport.h"

namespace quorrin::ssh_config {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool has_glob(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// "*" any run, "?" one character, the rest exact.
bool glob_match(std::string_view pat, std::string_view s) {
  size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == s[i])) {
      ++p;
      ++i;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = i;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

void add_host_args(SshConfigWalk& walk, const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.find_first_of("*?!") != std::string::npos) continue;
    if (walk.seen_aliases.insert(a).second) walk.aliases.push_back(a);
  }
}

std::vector<std::string> hosts_of_text(std::string_view text) {
  SshConfigWalk w;
  size_t st = 0;
  while (st <= text.size()) {
    size_t nl = text.find('\n', st);
    std::string_view line = text.substr(st, nl == std::string_view::npos ? std::string_view::npos : nl - st);
    auto parsed = ssh_config_line_parse(line);
    if (parsed.kind == SshConfigLine::Kind::host) add_host_args(w, parsed.args);
    if (nl == std::string_view::npos) break;
    st = nl + 1;
  }
  return std::move(w.aliases);
}

}  // namespace

SshConfigLine ssh_config_line_parse(std::string_view line) {
  std::string_view l = text::trim_ascii(line);
  if (l.empty() || l.front() == '#') return {};
  size_t k = 0;
  while (k < l.size() && !is_space(l[k]) && l[k] != '=') ++k;
  std::string_view keyword = l.substr(0, k);
  size_t i = k;
  while (i < l.size() && (is_space(l[i]) || l[i] == '=')) ++i;
  std::vector<std::string> args;
  while (i < l.size()) {
    while (i < l.size() && is_space(l[i])) ++i;
    if (i >= l.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < l.size() && (quoted || !is_space(l[i]))) {
      if (l[i] == '"')
        quoted = !quoted;
      else
        arg += l[i];
      ++i;
    }
    args.push_back(std::move(arg));
  }
  SshConfigLine out;
  if (text::ascii_iequals(keyword, "host"))
    out.kind = SshConfigLine::Kind::host;
  else if (text::ascii_iequals(keyword, "include"))
    out.kind = SshConfigLine::Kind::include;
  else
    return {};
  out.args = std::move(args);
  return out;
}

IncludeExpansion ssh_config_include_expand(std::string_view arg, const fs::path& home) {
  fs::path p;
  if (arg.starts_with("~/"))
    p = home / std::string(arg.substr(2));
  else if (arg.starts_with('/'))
    p = std::string(arg);
  else
    p = home / ".ssh" / std::string(arg);
  std::string last = p.filename().string();
  if (!has_glob(last)) return {{p}, true};
  fs::path folder = p.parent_path();
  if (has_glob(folder.string())) return {{}, true};
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return {{}, true};
  std::vector<fs::path> matches;
  size_t entries = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (++entries > kIncludeDirMaxEntries) return {{}, false};
    if (glob_match(last, it->path().filename().string())) matches.push_back(it->path());
  }
  std::sort(matches.begin(), matches.end());
  return {std::move(matches), true};
}

std::optional<std::string> read_file_prefix(const fs::path& p, size_t max) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::string out(max, '\0');
  f.read(out.data(), static_cast<std::streamsize>(max));
  if (f.bad()) return std::nullopt;
  out.resize(static_cast<size_t>(f.gcount()));
  return out;
}

void ssh_config_include_walk(SshConfigWalk& walk, const fs::path& path, int depth) {
  if (depth > kMaxDepth) {
    walk.truncated = true;
    return;
  }
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  if (ec) canon = path;
  if (!walk.visited.insert(canon).second) return;
  if (walk.files_read >= kMaxFiles || walk.bytes_read >= kMaxBytes) {
    walk.truncated = true;
    return;
  }
  ++walk.files_read;
  size_t remaining = kMaxBytes - walk.bytes_read;
  auto content = walk.reader(path, remaining + 1);
  if (!content) return;
  if (content->size() > remaining) {
    walk.truncated = true;
    size_t nl = content->rfind('\n', remaining - 1);
    content->resize(nl == std::string::npos ? 0 : nl + 1);
    walk.bytes_read = kMaxBytes;
  } else {
    walk.bytes_read += content->size();
  }
  if (!text::utf8_valid(*content)) return;
  std::string_view text = *content;
  size_t st = 0;
  while (st < text.size()) {
    size_t nl = text.find('\n', st);
    std::string_view line = text.substr(st, nl == std::string_view::npos ? std::string_view::npos : nl - st);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto parsed = ssh_config_line_parse(line);
    if (parsed.kind == SshConfigLine::Kind::host) {
      add_host_args(walk, parsed.args);
    } else if (parsed.kind == SshConfigLine::Kind::include) {
      for (const auto& a : parsed.args) {
        if (walk.files_read >= kMaxFiles || walk.bytes_read >= kMaxBytes) {
          walk.truncated = true;
          continue;
        }
        auto ex = ssh_config_include_expand(a, walk.home);
        if (!ex.complete) walk.truncated = true;
        for (const auto& p : ex.paths) ssh_config_include_walk(walk, p, depth + 1);
      }
    }
    if (nl == std::string_view::npos) break;
    st = nl + 1;
  }
}

std::vector<std::string> ssh_config_read_windows(const fs::path& home) {
  SshConfigWalk walk;
  walk.home = home;
  ssh_config_include_walk(walk, home / ".ssh" / "config", 0);
  if (walk.truncated)
    kit::warn("discovery.truncated")
        .kv("kind", "ssh_config")
        .kv("files", walk.files_read)
        .kv("bytes", walk.bytes_read)
        .kv("aliases", walk.aliases.size());
  return std::move(walk.aliases);
}

std::vector<std::string> ssh_config_read_wsl(std::string_view distro) {
  auto run = transport::transport_exec_bounded(
      transport::Wsl{std::string(distro)},
      {"sh", "-c", "head -c " + std::to_string(kMaxBytes) + " \"$HOME/.ssh/config\" 2>/dev/null; true"}, 15);
  if (!run) {
    kit::warn("ssh_config.read_failed").kv("outcome", run.error()).text(" via=wsl");
    return {};
  }
  return hosts_of_text(text::utf8_lossy(run->out.bytes));
}

std::vector<std::string> ssh_config_read() {
  if (auto distro = transport::transport_ssh_distro()) return ssh_config_read_wsl(*distro);
  const char* home = std::getenv("HOME");
  return ssh_config_read_windows(home ? fs::path(home) : fs::path());
}

std::vector<fs::path> bounded_dir_list(const fs::path& folder, DirBudget& budget) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return {};
  std::vector<fs::path> out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (budget.remaining == 0) {
      budget.truncated = true;
      break;
    }
    --budget.remaining;
    ++budget.visited;
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return out;
}

}  // namespace quorrin::ssh_config
