#include "plugin/agents/cleanup_scans.h"

#include <charconv>
#include <chrono>

#include "base/text/utf8.h"
#include "kit/env.h"
#include "kit/subprocess.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/host_wsl.h"
#include "base/text/lines.h"

namespace quorrin::agents {

namespace {

constexpr std::string_view kResolveEnd = "END-OF-ROOT-RESOLUTION";
constexpr std::string_view kFootprintEnd = "END-OF-FOOTPRINT-SCAN";

// POSIX: the deepest existing ancestor's physical path, the missing rest
// appended; a dangling link or a link to a file fails, as does a result
// holding a newline.
constexpr std::string_view kResolveFn =
    "r() {\n"
    "  p=$1; rest=\n"
    "  case $p in /*) ;; *) return 1 ;; esac\n"
    "  while [ ! -e \"$p\" ] && [ ! -L \"$p\" ]; do\n"
    "    rest=/${p##*/}$rest\n"
    "    p=${p%/*}\n"
    "    [ -n \"$p\" ] || p=/\n"
    "  done\n"
    "  if [ -d \"$p\" ]; then\n"
    "    q=$(cd -P -- \"$p\" 2>/dev/null && pwd -P && echo .) || return 1\n"
    "    q=${q%?.}\n"
    "  elif [ -L \"$p\" ]; then\n"
    "    return 1\n"
    "  else\n"
    "    d=${p%/*}; [ -n \"$d\" ] || d=/\n"
    "    q=$(cd -P -- \"$d\" 2>/dev/null && pwd -P && echo .) || return 1\n"
    "    q=${q%?.}\n"
    "    q=${q%/}/${p##*/}\n"
    "  fi\n"
    "  o=${q%/}$rest\n"
    "  [ -n \"$o\" ] || o=/\n"
    "  case $o in *'\n"
    "'*) return 1 ;; esac\n"
    "  printf '%s' \"$o\"\n"
    "}\n";

// Lines split at "\n"; one "\r" before it belongs to the line ending.
std::vector<std::string_view> scan_lines(std::string_view out) {
  std::vector<std::string_view> lines;
  for (auto l : text::lines(out)) lines.push_back(l);
  return lines;
}

std::string_view trim_ws(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Decimal with an optional "+"; `max` bounds it.
template <class T>
std::optional<T> scan_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> path_parts(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t end = p.find('/', pos);
    auto part = p.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!part.empty()) parts.push_back(part);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return parts;
}

}  // namespace

std::string_view preflight_reason_word(PreflightReason r) {
  switch (r) {
    case PreflightReason::inUse: return "inUse";
    case PreflightReason::scanIncomplete: return "scanIncomplete";
    case PreflightReason::unsupported: return "unsupported";
    case PreflightReason::unreachable: return "unreachable";
  }
  return "inUse";
}

std::chrono::seconds& cleanup_script_timeout() {
  static std::chrono::seconds t{8};
  return t;
}

std::expected<CleanupScriptOutput, std::string> cleanup_script_run(const transport::HostTransport& t,
                                                                  std::string_view script) {
  auto cmd = transport::transport_ssh_command(t, {"sh", "-c", std::string(script)});
  if (!cmd) return std::unexpected(std::string("host has no shell transport"));
  constexpr size_t kCap = 8u << 20;
  kit::SubprocessOptions opts{.timeout = cleanup_script_timeout(),
                              .grace = std::chrono::seconds(1),
                              .stdout_cap = kCap,
                              .stderr_cap = 64u << 10,
                              .stderr_keep_tail = true,
                              .stop_on_stdout_overflow = true};
  auto run = kit::subprocess_run(*cmd, std::nullopt, opts);
  if (!run) return std::unexpected(std::string("script did not run to its end"));
  const int32_t code = transport::exit_code_i32(run->exit_code);
  if (std::holds_alternative<transport::Ssh>(t) && code == 255)
    return std::unexpected(std::string("host is unreachable over SSH"));
  // wsl.exe ran nothing: the distribution is not there.
  if (std::holds_alternative<transport::Wsl>(t) && code != 0 &&
      transport::host_wsl_distro_missing(run->out.bytes + run->err.bytes))
    return std::unexpected(std::string(kCleanupDistroMissing));
  if (run->out.truncated) return std::unexpected(std::string("script printed more output than is read"));
  return CleanupScriptOutput{text::utf8_lossy(run->out.bytes), code};
}

std::string cleanup_root_resolve_script(const std::vector<std::string>& paths) {
  std::string s(kResolveFn);
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string n = std::to_string(i);
    s += "if o=$(r " + transport::transport_shell_quote(paths[i]) + "); then printf 'R\\t%s\\t%s\\n' " + n +
         " \"$o\"; else printf 'L\\t%s\\n' " + n + "; fi\n";
  }
  s += "echo ";
  s += kResolveEnd;
  s += "\n";
  return s;
}

std::optional<std::vector<std::optional<std::string>>> cleanup_root_resolve_parse(std::string_view out, size_t count) {
  std::vector<std::optional<std::string>> answers(count);
  std::vector<bool> answered(count, false);
  for (std::string_view line : scan_lines(out)) {
    if (line == kResolveEnd) {
      for (bool a : answered)
        if (!a) return std::nullopt;
      return answers;
    }
    auto tab = line.find('\t');
    std::string_view kind = line.substr(0, tab);
    if (kind != "R" && kind != "L") continue;
    if (tab == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(tab + 1);
    auto tab2 = rest.find('\t');
    auto idx = scan_unsigned<uint64_t>(rest.substr(0, tab2));
    if (!idx || *idx >= count || answered[*idx]) return std::nullopt;
    if (kind == "L") {
      if (tab2 != std::string_view::npos) return std::nullopt;
    } else {
      if (tab2 == std::string_view::npos) return std::nullopt;
      std::string_view path = rest.substr(tab2 + 1);
      if (path.empty() || path.front() != '/') return std::nullopt;
      answers[*idx] = std::string(path);
    }
    answered[*idx] = true;
  }
  return std::nullopt;
}

std::expected<std::vector<std::optional<std::string>>, PreflightReason> cleanup_root_resolve(
    const transport::HostTransport& t, const std::vector<std::string>& paths) {
  const auto t0 = std::chrono::steady_clock::now();
  auto run = cleanup_script_run(t, cleanup_root_resolve_script(paths));
  if (!run)
    return std::unexpected(std::chrono::steady_clock::now() - t0 < std::chrono::seconds(8)
                               ? PreflightReason::unreachable
                               : PreflightReason::scanIncomplete);
  if (run->code != 0) return std::unexpected(PreflightReason::scanIncomplete);
  auto answers = cleanup_root_resolve_parse(run->out, paths.size());
  if (!answers) return std::unexpected(PreflightReason::scanIncomplete);
  return *answers;
}

// The scan starts no process for an ordinary process, on any road: a
// machine with a few thousand processes, or a busy one, must not make it
// outlast its bound. A folder is read with the shell's own `cd -P`.
// `readlink` answers only where the link can be followed but `cd` cannot
// name it: a folder this user may not enter, one since removed (`cd` goes
// in but leaves PWD empty or on the link itself), or one of another mount
// namespace (a sandboxed harness working in a clone). A kernel thread (no
// program behind it, or its flag in `stat`) works in no folder and is
// passed over.
//
// A process is the user's when its real or effective id is the user's, as
// its `status` says: the owner of its /proc folder is root for a process
// that may not be looked into (a non-dumpable one, a setuid or capability
// program, a leader whose own thread has ended), and such a process may
// still work in a folder being removed. One whose folder cannot be read
// makes the scan inconclusive ("U"): nothing proves it works elsewhere. A
// leader that has ended while its other threads run is read through them.
// The namespace's init (pid 1) is the one exception: it works in no clone,
// and a container's or a distribution's may not be looked into.
//
// Every record ends with a NUL, which no folder name holds: a newline or a
// tab in a folder is the folder's, and no name can end, void or add a
// record. The scanning shell itself is left out: its folder is the last
// one it entered.
std::string footprint_scan_script() {
  return "[ -d /proc/self ] || exit 1\n"
         "me=\n"
         "while IFS= read -r l; do\n"
         "  case $l in Uid:*) set -- $l; me=$2; break ;; esac\n"
         "done < /proc/self/status\n"
         "[ -n \"$me\" ] || exit 1\n"
         // The folder of "$1" (a process or one of its tasks) as a record.
         "f() {\n"
         "  if cd -P \"$1/cwd\" 2>/dev/null; then\n"
         "    case \"$PWD\" in\n"
         "      /proc/*|'') ;;\n"
         "      /*) printf 'C\\t%s\\t%s\\0' \"${p#/proc/}\" \"$PWD\"; return 0 ;;\n"
         "    esac\n"
         "  fi\n"
         "  [ -e \"$1/cwd\" ] || return 1\n"
         "  w=$(readlink \"$1/cwd\" 2>/dev/null && echo .) || return 1\n"
         "  printf 'C\\t%s\\t%s\\0' \"${p#/proc/}\" \"${w%??}\"\n"
         "}\n"
         // The state and the flags of "$1" as its `stat` gives them; only a
         // line cut by a newline in the program's name is read by `sed`.
         "g() {\n"
         "  s=\n"
         "  IFS= read -r s 2>/dev/null < \"$1/stat\"\n"
         "  case \"$s\" in\n"
         "    *') '*) s=${s##*) } ;;\n"
         "    ?*) s=$(sed -n '$s/.*) //p' \"$1/stat\" 2>/dev/null) ;;\n"
         "  esac\n"
         "  set -- $s\n"
         "  st=$1; fl=${7:-0}\n"
         "  case $fl in *[!0-9]*) fl=0 ;; esac\n"
         "}\n"
         "for p in /proc/[0-9]*; do\n"
         "  [ \"$p\" = \"/proc/$$\" ] && continue\n"
         "  if ! [ -O \"$p\" ]; then\n"
         "    u=\n"
         "    while IFS= read -r l; do\n"
         "      case $l in Uid:*) set -- $l; [ \"$2\" = \"$me\" ] || [ \"$3\" = \"$me\" ] && u=1; break ;; esac\n"
         "    done 2>/dev/null < \"$p/status\"\n"
         "    [ -n \"$u\" ] || continue\n"
         "  fi\n"
         "  [ -e \"$p/cwd\" ] && ! [ -e \"$p/exe\" ] && continue\n"
         "  f \"$p\" && continue\n"
         "  [ -e \"$p\" ] || continue\n"
         "  g \"$p\"\n"
         "  case \"$st\" in\n"
         "    X|x) continue ;;\n"
         "    '') [ -e \"$p\" ] && printf 'U\\t%s\\0' \"${p#/proc/}\"; continue ;;\n"
         "  esac\n"
         "  [ $((fl / 2097152 % 2)) = 1 ] && continue\n"
         "  [ \"$p\" = /proc/1 ] && continue\n"
         "  if [ \"$st\" = Z ]; then\n"
         "    for t in \"$p\"/task/[0-9]*; do\n"
         "      [ \"$t\" = \"$p/task/${p#/proc/}\" ] && continue\n"
         "      [ -e \"$t\" ] || continue\n"
         "      f \"$t\" && continue\n"
         "      g \"$t\"\n"
         "      case \"$st\" in Z|X|x) continue ;; esac\n"
         "      [ $((fl / 4 % 2)) = 1 ] && continue\n"
         "      [ -e \"$t\" ] && printf 'U\\t%s\\0' \"${p#/proc/}\"\n"
         "    done\n"
         "    continue\n"
         "  fi\n"
         // One that is ending has let go of its folder before it turns Z.
         "  [ $((fl / 4 % 2)) = 1 ] && continue\n"
         "  f \"$p\" && continue\n"
         "  g \"$p\"\n"
         "  case \"$st\" in Z|X|x) continue ;; esac\n"
         "  [ $((fl / 4 % 2)) = 1 ] && continue\n"
         "  [ -e \"$p\" ] && printf 'U\\t%s\\0' \"${p#/proc/}\"\n"
         "done\n"
         "printf '%s\\0' " +
         std::string(kFootprintEnd) + "\n";
}

std::optional<std::vector<ProcessCwd>> footprint_scan_parse(std::string_view out) {
  std::vector<ProcessCwd> entries;
  while (!out.empty()) {
    const auto nul = out.find('\0');
    std::string_view rec = out.substr(0, nul);
    out = nul == std::string_view::npos ? std::string_view{} : out.substr(nul + 1);
    if (trim_ws(rec) == kFootprintEnd) return entries;
    auto tab = rec.find('\t');
    std::string_view kind = rec.substr(0, tab);
    if (kind.size() != 1) continue;
    if (kind == "U") return std::nullopt;
    if (kind != "C" || tab == std::string_view::npos) continue;
    std::string_view rest = rec.substr(tab + 1);
    auto tab2 = rest.find('\t');
    if (tab2 == std::string_view::npos) continue;
    auto pid = scan_unsigned<uint32_t>(trim_ws(rest.substr(0, tab2)));
    std::string_view cwd = rest.substr(tab2 + 1);
    if (!pid || cwd.empty()) continue;
    entries.push_back({*pid, std::string(cwd)});
  }
  return std::nullopt;
}

std::string cleanup_split_word(std::string_view w) {
  const size_t half = w.size() / 2;
  return "\"" + std::string(w.substr(0, half)) + "\"\"" + std::string(w.substr(half)) + "\"";
}

std::string cleanup_worker_scan_script(std::string_view operation_id) {
  std::string var(kit::kProductPrefix);
  var.append("CLEANUP_OP");
  std::string arg("vuvudazid-cleanup-");
  arg.append(operation_id);
  std::string s = "[ -d /proc/self ] || exit 1\nn=";
  s.append(cleanup_split_word(var));
  s.pop_back();  // the "=" belongs inside the second half
  s.append("=\"'").append(operation_id).append("'\na=");
  s.append(cleanup_split_word(arg)).append("\n");
  s.append(
      // One grep over every process finds the few that may hold a marker;
      // only those are read again, whole line by whole line (a process per
      // pid would outlast the bound on a machine with thousands of them).
      "s=\n"
      "for f in $(grep -a -l -F -e \"$n\" /proc/[0-9]*/environ 2>/dev/null)"
      " $(grep -a -l -F -e \"$a\" /proc/[0-9]*/cmdline 2>/dev/null); do\n"
      "  p=${f%/*}\n"
      "  case \" $s \" in *\" $p \"*) continue ;; esac\n"
      "  s=\"$s $p\"\n"
      "  [ -O \"$p\" ] || continue\n"
      "  if tr '\\000' '\\n' < \"$p/environ\" 2>/dev/null | grep -q -x -F -e \"$n\" \\\n"
      "     || tr '\\000' '\\n' < \"$p/cmdline\" 2>/dev/null | grep -q -x -F -e \"$a\"; then\n"
      "    printf 'W\\t%s\\n' \"${p#/proc/}\"\n"
      "  fi\n"
      "done\n"
      "echo ");
  s.append(kFootprintEnd).append("\n");
  return s;
}

std::optional<std::vector<uint32_t>> cleanup_worker_scan_parse(std::string_view out) {
  std::vector<uint32_t> pids;
  for (std::string_view line : scan_lines(out)) {
    if (trim_ws(line) == kFootprintEnd) return pids;
    if (!line.starts_with("W\t")) continue;
    if (auto pid = scan_unsigned<uint32_t>(trim_ws(line.substr(2)))) pids.push_back(*pid);
  }
  return std::nullopt;
}

std::map<uint32_t, std::string> process_args_parse(std::string_view out) {
  std::map<uint32_t, std::string> args;
  for (std::string_view line : scan_lines(out)) {
    std::string_view l = line;
    while (!l.empty() && std::string_view(" \t\r\n\v\f").find(l.front()) != std::string_view::npos) l.remove_prefix(1);
    auto ws = l.find_first_of(" \t\r\n\v\f");
    if (ws == std::string_view::npos) continue;
    auto pid = scan_unsigned<uint32_t>(l.substr(0, ws));
    if (!pid) continue;
    args[*pid] = std::string(trim_ws(l.substr(ws)));
  }
  return args;
}

bool cleanup_path_within(std::string_view p, std::string_view base) {
  auto pp = path_parts(p), bp = path_parts(base);
  if (p.empty() || base.empty() || (p.front() == '/') != (base.front() == '/')) return false;
  if (bp.size() > pp.size()) return false;
  for (size_t i = 0; i < bp.size(); ++i)
    if (pp[i] != bp[i]) return false;
  return true;
}

}  // namespace quorrin::agents
