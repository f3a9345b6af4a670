#include "plugin/agents/fleet_scan.h"

#include <charconv>

#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "kit/subprocess.h"
#include "plugin/transport/exec.h"
#include "base/text/lines.h"

namespace quorrin::agents {

namespace {

// Each marker is written as two quoted halves, so the scanning shell's own
// command line (which holds the script) never matches. A process that ends
// between the listing and the reads of its identity (gone, or a zombie)
// holds nothing and is left out rather than making the scan unreadable;
// one whose folder cannot be read is asked again whether it still runs, as
// it may have ended after its id was read: counted by that id, it would
// stand for a process in a folder it never worked in.
// Each record ends with a NUL, which no folder name holds: a folder whose
// name holds newlines and the scan's own lines ends, voids or adds no
// record, and its last newline is kept.
constexpr std::string_view kScanScript = R"(m="quorrin-hoo""ks-settings"; d="quorrin""-engine"
for f in $(grep -a -l -F -e "$m" /proc/[0-9]*/cmdline 2>/dev/null); do
  p=${f%/cmdline}
  [ -O "$p" ] || continue
  c=$(tr '\000' ' ' < "$f" 2>/dev/null) || continue
  case "$c" in *"$m"*) ;; *) continue ;; esac
  case "$c" in *"$d"*) continue ;; esac
  e=$(tr '\000' '\n' < "$p/environ" 2>/dev/null)
  n=$(printf '%s\n' "$e" | sed -n 's/^QUORRIN_AGENT_ID=//p' | head -n 1)
  w=$(readlink "$p/cwd" 2>/dev/null && echo .) && w=${w%??}
  if [ -z "$w" ]; then
    c=$(tr '\000' ' ' < "$f" 2>/dev/null)
    [ -n "$c" ] || continue
    s=$(sed -n 's/^State:[[:space:]]*\([A-Za-z]\).*/\1/p' "$p/status" 2>/dev/null)
    case "$s" in ''|Z|X) continue ;; esac
  fi
  printf 'P\t%s\t%s\t%s\0' "${p#/proc/}" "$n" "$w"
done
printf '%s\0' END-OF-SCAN
)";

std::optional<uint32_t> scan_pid(std::string_view w) {
  w = text::trim_ascii(w);
  if (w.starts_with('+')) w.remove_prefix(1);
  if (w.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || p != w.data() + w.size()) return std::nullopt;
  return v;
}

std::optional<std::string> scan_field(std::string_view w) {
  w = text::trim_ascii(w);
  if (w.empty()) return std::nullopt;
  return std::string(w);
}

// Whether `path` is `root` or lies below it, component by component.
bool scan_path_within(std::string_view path, std::string_view root) {
  auto parts = [](std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
      size_t j = s.find('/', i);
      if (j == std::string_view::npos) j = s.size();
      if (j > i && s.substr(i, j - i) != ".") out.push_back(s.substr(i, j - i));
      i = j + 1;
    }
    return out;
  };
  if (path.starts_with('/') != root.starts_with('/')) return false;
  auto p = parts(path), r = parts(root);
  if (r.size() > p.size()) return false;
  for (size_t i = 0; i < r.size(); ++i)
    if (p[i] != r[i]) return false;
  return true;
}

}  // namespace

std::string fleet_scan_agents_script() { return std::string(kScanScript); }

std::optional<std::vector<ScanRecord>> fleet_scan_read(std::string_view out) {
  std::vector<ScanRecord> records;
  while (!out.empty()) {
    const size_t nul = out.find('\0');
    std::string_view line = out.substr(0, nul);
    out = nul == std::string_view::npos ? std::string_view{} : out.substr(nul + 1);
    if (text::trim_ascii(line) == "END-OF-SCAN") return records;
    if (!line.starts_with("P\t")) continue;
    // The folder is the rest of the record, tabs and all.
    std::string_view f[3];
    std::string_view rest = line.substr(2);
    for (int i = 0; i < 3; ++i) {
      size_t tab = i < 2 ? rest.find('\t') : std::string_view::npos;
      f[i] = rest.substr(0, tab);
      rest = tab == std::string_view::npos ? std::string_view{} : rest.substr(tab + 1);
    }
    auto pid = scan_pid(f[0]);
    if (!pid) continue;
    records.push_back({*pid, scan_field(f[1]), scan_field(f[2])});
  }
  return std::nullopt;
}

ScanAnswer fleet_scan_result_pids(const std::optional<std::vector<ScanRecord>>& records, std::string_view agent_id,
                                  const std::optional<std::string>& folder) {
  if (!records) return ScanWord{"scanFailed"};
  std::vector<uint32_t> pids;
  for (const auto& r : *records) {
    if (r.agent_id) {
      if (*r.agent_id == agent_id) pids.push_back(r.pid);
      continue;
    }
    if (!folder) continue;
    if (!r.cwd) return ScanWord{"identityUnreadable"};
    if (scan_path_within(*r.cwd, *folder)) pids.push_back(r.pid);
  }
  return pids;
}

namespace {

// The scan run on the host: its records, or the word for why there are none.
std::variant<ScanWord, std::optional<std::vector<ScanRecord>>> fleet_scan_run(const transport::HostTransport& t) {
  auto cmd = transport::transport_ssh_command(t, {"sh", "-c", fleet_scan_agents_script()});
  if (!cmd) return ScanWord{"noTransport"};
  constexpr size_t kCap = 8u << 20;
  kit::SubprocessOptions opts{.timeout = std::chrono::seconds(8),
                              .grace = std::chrono::seconds(1),
                              .stdout_cap = kCap,
                              .stderr_cap = kCap,
                              .stderr_keep_tail = true,
                              .stop_on_stdout_overflow = false};
  auto run = kit::subprocess_run(*cmd, std::nullopt, opts);
  if (!run) return ScanWord{"unreachable"};
  if (run->exit_code != 0) return ScanWord{"scanFailed"};
  return fleet_scan_read(text::utf8_lossy(run->out.bytes));
}

}  // namespace

ScanAnswer fleet_scan_agent_pids(const transport::HostTransport& t, std::string_view agent_id,
                                 const std::optional<std::string>& folder) {
  auto run = fleet_scan_run(t);
  if (const auto* w = std::get_if<ScanWord>(&run)) return *w;
  return fleet_scan_result_pids(std::get<1>(run), agent_id, folder);
}

ScanAnswer fleet_scan_folder_pids(const transport::HostTransport& t, std::string_view agent_id,
                                  const std::string& folder) {
  auto run = fleet_scan_run(t);
  if (const auto* w = std::get_if<ScanWord>(&run)) return *w;
  const auto& records = std::get<1>(run);
  if (!records) return ScanWord{"scanFailed"};
  std::vector<uint32_t> pids;
  for (const auto& r : *records) {
    if (r.cwd) {
      if (scan_path_within(*r.cwd, folder)) pids.push_back(r.pid);
    } else if (r.agent_id) {
      // Where it works cannot be read: its id is all there is to go by.
      if (*r.agent_id == agent_id) pids.push_back(r.pid);
    } else {
      return ScanWord{"identityUnreadable"};
    }
  }
  return pids;
}

ScanAnswer fleet_scan_agent_pids_local(std::string_view agent_id, const std::optional<std::string>& folder) {
  return fleet_scan_result_pids(fleet::agent_process_scan_local(), agent_id, folder);
}

}  // namespace quorrin::agents
