#include "plugin/engines/engine_deploy.h"
#include "base/time/clock.h"
#include "plugin/engines/distro_remove.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/crypto/crypto.h"
#include "plugin/agents/errors.h"
#include "platform/wsl_distro.h"
#include "base/text/utf8.h"
#include "kit/env.h"
#include "kit/log.h"
#include "kit/path_lookup.h"
#include "kit/subprocess.h"
#include "platform/process.h"
#include "plugin/agents/outside_texts.h"
#include "plugin/engine_link/local_site.h"
#include "plugin/engine_link/texts.h"
#include "plugin/engine_link/port_owner.h"
#include "plugin/engine_link/probe.h"
#include "plugin/tillerd_io/build_identity.h"
#include "plugin/engines/engine_keeper.h"
#include "plugin/tmux/server_verbs.h"
#include "plugin/transport/distro_home.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/this_pc_distro.h"
#include "plugin/transport/tmux_control.h"
#include "base/text/lines.h"

namespace quorrin::agents::deploy {

namespace bj = boost::json;
namespace el = engine_link;
namespace tp = transport;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kScriptSecs = 600;

std::string_view deploy_trim(std::string_view s) { return tillerd_io::detail::trim_unicode_space(s); }

bool deploy_has_space(std::string_view s) {
  for (char c : s)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return true;
  return false;
}

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

el::CycleFailure deploy_failure(std::string reason, std::string text) {
  return el::CycleFailure{std::move(reason), el::link_error(std::move(text))};
}

// The engine log lines of this subsystem: "[vuvudazid] LEVEL text".
void deploy_line(std::string_view level, std::string_view text) {
  std::string line = "[vuvudazid] " + std::string(level) + " " + std::string(text) + "\n";
  (void)!::write(2, line.data(), line.size());
}

}  // namespace

// ---- Build flavour

Flavor flavor_of(std::string_view channel_word, uint16_t port_base) {
  Flavor f;
  f.port_base = port_base;
  f.dev = tillerd_io::engine_channel_classify(channel_word) != tillerd_io::ChannelClass::Release;
  f.dir_word = f.dev ? "quorrin-dev" : "quorrin";
  f.family = f.dev ? "dev-" + std::to_string(port_base) : "channels";
  f.health_word = f.dev ? "dev" : "channels";
  return f;
}

// ---- Layout

std::string engine_dir_in_distro(std::string_view home, const std::optional<std::string>& xdg, const Flavor& f) {
  std::string data;
  std::string_view x = xdg ? deploy_trim(*xdg) : std::string_view();
  if (xdg && !x.empty()) {
    data = strip_trailing_slashes(x);
  } else {
    data = strip_trailing_slashes(home) + "/.local/share";
  }
  return data + "/" + f.dir_word + "/engines/" + f.family;
}

std::string engine_cache_dir(std::string_view home, const Flavor& f) {
  return strip_trailing_slashes(home) + "/.cache/" + f.dir_word + "/tillerd-history";
}

std::optional<std::string> distro_text_file_read(const tp::HostTransport& t, std::string_view path) {
  auto out = tp::transport_run_script(t, "cat " + tp::transport_shell_quote(path) + " 2>/dev/null", kScriptSecs);
  if (!out) return std::nullopt;
  std::string_view v = deploy_trim(*out);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::optional<std::pair<std::string, uint64_t>> engine_current_json_read(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  const auto* b = o.if_contains("build");
  const auto* id = o.if_contains("buildId");
  if (!b || !id || !id->is_string()) return std::nullopt;
  uint64_t build = 0;
  if (b->is_uint64()) build = b->get_uint64();
  else if (b->is_int64() && b->get_int64() >= 0) build = static_cast<uint64_t>(b->get_int64());
  else return std::nullopt;
  return std::pair<std::string, uint64_t>{std::string(id->get_string()), build};
}

std::string engine_exe_name(uint64_t build, std::string_view build_id) {
  return "quorrin-engine-" + std::to_string(build) + "-" + std::string(build_id.substr(0, 8));
}

std::expected<std::string, std::string> engine_installed_exe(const tp::HostTransport& t, const Flavor& f) {
  auto home = tp::distro_home_read(t);
  if (!home) return std::unexpected(home.error());
  const std::string dir = engine_dir_in_distro(home->home, home->xdg, f);
  auto text = distro_text_file_read(t, dir + "/current.json");
  auto rec = text ? engine_current_json_read(*text) : std::nullopt;
  if (!rec) return std::unexpected(std::string("engineNotInstalled"));
  return dir + "/bin/" + engine_exe_name(rec->second, rec->first);
}

// ---- Install

std::string engine_token_new() {
  std::string out;
  for (int k = 0; k < 2; ++k) {
    uint8_t raw[16];
    crypto::random_bytes(raw);
    raw[6] = static_cast<uint8_t>((raw[6] & 0x0f) | 0x40);  // version 4
    raw[8] = static_cast<uint8_t>((raw[8] & 0x3f) | 0x80);  // RFC 4122 variant
    out += crypto::hex_lower(std::span<const uint8_t>(raw));
  }
  return out;
}

namespace {

// What one look at the engine folder finds: the record of the installed
// build, the token file's text and the names of the regular files in bin/.
struct InstallLook {
  std::optional<std::string> current, token;
  std::vector<std::string> bin_files;
};

// One run in the distribution makes the folders and reads what the install
// decides on, with the shell's own builtins (no process per file). The
// fields come back separated by NUL bytes, which no path or text here holds.
// `dir` and `cache` are shell words naming the two folders.
std::string install_look_body(const std::string& dir, const std::string& cache, bool last = true) {
  return "mkdir -p " + dir + "/bin " + dir + "/store " + dir + "/logs " + cache + "\nc=; k=\n[ -f " + dir +
         "/current.json ] && { IFS= read -r -d '' c; } 2>/dev/null < " + dir + "/current.json\n[ -f " + dir +
         "/tillerd-token ] && { IFS= read -r -d '' k; } 2>/dev/null < " + dir +
         "/tillerd-token\nprintf '%s\\0%s\\0' \"$c\" \"$k\"\nfor x in " + dir +
         "/bin/*; do [ -f \"$x\" ] && printf '%s\\0' \"${x##*/}\"; done\n" + (last ? "exit 0\n" : "");
}

std::string install_look_script(const InstallResult& r) {
  return install_look_body(tp::transport_shell_quote(r.engine_dir), tp::transport_shell_quote(r.cache_dir));
}

// `rest`, when given, gets the fields after the empty one that ends a
// look followed by more (no name in bin/ is empty).
std::optional<InstallLook> install_look_parse(std::string_view out, std::vector<std::string_view>* rest = nullptr) {
  std::vector<std::string_view> parts;
  while (!out.empty()) {
    size_t z = out.find('\0');
    if (z == std::string_view::npos) return std::nullopt;  // cut short
    std::string_view part = out.substr(0, z);
    out.remove_prefix(z + 1);
    if (rest && part.empty() && parts.size() >= 2) {
      while (!out.empty()) {
        z = out.find('\0');
        if (z == std::string_view::npos) return std::nullopt;
        rest->push_back(out.substr(0, z));
        out.remove_prefix(z + 1);
      }
      break;
    }
    parts.push_back(part);
  }
  if (parts.size() < 2) return std::nullopt;
  InstallLook l;
  auto text = [](std::string_view v) -> std::optional<std::string> {
    v = deploy_trim(v);
    if (v.empty()) return std::nullopt;
    return std::string(v);
  };
  l.current = text(parts[0]);
  l.token = text(parts[1]);
  for (size_t i = 2; i < parts.size(); ++i) l.bin_files.emplace_back(parts[i]);
  return l;
}

// The same facts, one run each, when the one-run look gave nothing readable.
InstallLook install_look_each(const tp::HostTransport& t, const InstallResult& r,
                              const std::function<std::string(uint64_t, std::string_view)>& name_of) {
  const auto q = [](std::string_view p) { return tp::transport_shell_quote(p); };
  InstallLook l;
  l.current = distro_text_file_read(t, r.engine_dir + "/current.json");
  if (l.current) {
    if (auto rec = engine_current_json_read(*l.current)) {
      std::string name = name_of(rec->second, rec->first);
      auto out = tp::transport_run_script(t, "test -f " + q(r.engine_dir + "/bin/" + name) + " && echo ok", kScriptSecs);
      if (out && deploy_trim(*out) == "ok") l.bin_files.push_back(name);
    }
  }
  l.token = distro_text_file_read(t, r.engine_dir + "/tillerd-token");
  return l;
}

// The app's engine executable, open for reading, and its size.
struct ExeFile {
  int fd = -1;
  size_t size = 0;
  ExeFile() = default;
  ExeFile(const ExeFile&) = delete;
  ExeFile& operator=(const ExeFile&) = delete;
  ~ExeFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the executable; the error text is the description of the failure's kind.
std::expected<void, std::string> exe_file_open(const std::filesystem::path& p, ExeFile& f) {
  f.fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::string(std::strerror(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(std::strerror(EINVAL)));
  f.size = static_cast<size_t>(st.st_size);
  return {};
}

}  // namespace

// One run puts the executable in place from its file on the run's standard
// input (as transport_write_file writes a file: a temporary name made by the
// shell under umask 022 and noclobber, the size checked, the mode set,
// renamed over the target) and then, only once the executable is whole in
// place, the record naming it: a few bytes the shell writes itself to a
// temporary name in the same folder renamed over current.json. It runs in a
// shell of its own (its exits end it) and starts no subshell: a cold install
// waits on this chain, so the bytes start going in first, into the file the
// shell made and holds open, the mode is set while they do, and their count
// is the copy's offset on that file.
std::string install_write_script(const InstallResult& r, std::string_view name, size_t size,
                                 const std::string& record, bool record_later) {
  const auto q = [](std::string_view p) { return tp::transport_shell_quote(p); };
  const std::string bin = r.engine_dir + "/bin";
  return "[ -d " + q(bin) + " ] || mkdir -p " + q(bin) + " || exit 1\numask 022; set -C\nt=" +
         q(bin + "/.quorrin-write.") + "$$.$RANDOM\n{ exec 8> \"$t\"; } 2>/dev/null || exit 1\ncat <&0 >&8 &\n"
         "_p=$!\nchmod 755 \"$t\"; _x=$?\n_z=\nif wait \"$_p\" && [ \"$_x\" -eq 0 ]; then\n"
         // How many bytes went in: the offset the copy left on the file the
         // shell holds open, as /proc tells it (no program to start), else wc.
         "  { while read -r _fk _fv; do [ \"$_fk\" = pos: ] && { _z=$_fv; break; }; done < /proc/self/fdinfo/8; } "
         "2>/dev/null\n  case $_z in ''|*[!0-9]*) _z=$(wc -c < \"$t\");; esac\nfi\nexec 8>&-\nif [ \"${_z:-x}\" -eq " +
         std::to_string(size) + " ] 2>/dev/null && mv -f \"$t\" " + q(bin + "/" + std::string(name)) +
         "; then :; else rm -f \"$t\"; exit 1; fi\nt=" + q(r.engine_dir + "/.quorrin-write.") +
         (record_later ? "$$.$_rr\nif printf '%s' " + q(record) + " > \"$t\""
                       : "$$.$RANDOM\nif printf '%s' " + q(record) + " > \"$t\" && mv -f \"$t\" " +
                             q(r.engine_dir + "/current.json")) +
         "; then exit 0; fi\nrm -f \"$t\"\nexit 1";
}



std::string install_launch_script(const std::string& install, const FoldedLaunch& l, std::string_view token_path,
                                  std::string_view record_dir) {
  const auto q = [](std::string_view p) { return tp::transport_shell_quote(p); };
  const size_t cut = l.script_path.find_last_of('/');
  const std::string parent = cut == 0 ? "/" : l.script_path.substr(0, cut);
  // The executable is written in the background from the run's standard
  // input (a background job's own input would be /dev/null) while the launch
  // script is written from the script's own text; the start waits for both,
  // and for the token: a token written in a run of its own beside this one
  // may not be in place yet, and an engine never starts without it.
  const auto code = [](int32_t c) { return std::to_string(c); };
  // The record the write left under its temporary name (`record_dir`) is
  // renamed into place once the executable is whole, beside the start
  // instead of before it (the engine does not read it); every road out
  // waits for that rename, and one that failed ends the run as a failed
  // write, with the temporary file gone.
  const bool later = !record_dir.empty();
  const std::string record_temp = later ? q(std::string(record_dir) + "/.quorrin-write.") + "$$.$_rr" : "";
  const std::string record_wait = later ? "_v\n" : "";
  return (later ? "_rr=$RANDOM; _j=\n_v() { [ -z \"$_j\" ] || { wait \"$_j\" || { rm -f " + record_temp +
                      "; exit 1; }; _j=; }; }\n"
                : std::string()) +
         "exec 3<&0 </dev/null\n(" + install + ") <&3 3<&- &\n_w=$!\nexec 3<&-\n" + l.prepare + "\n_u() { " +
         (l.undo.empty() ? std::string(":") : l.undo) + "\n" + record_wait + "}\n(" +
         tp::transport_write_text_script(parent, l.script_path, tp::FileMode::executable, l.script) +
         ")\n_r=$?\n" + (l.check.empty() ? std::string() : l.check + "\n") +
         "wait \"$_w\" || { _u; exit 1; }\n" +
         (later ? "mv -f " + record_temp + " " + q(std::string(record_dir) + "/current.json") + " &\n_j=$!\n"
                : std::string()) +
         "[ \"$_r\" -eq 0 ] || { _u; exit " + code(tp::kTransportWriteFailedExit) +
         "; }\n_k=; { IFS= read -r -d '' _k; } 2>/dev/null < " + q(token_path) +
         "\ncase $_k in *[![:space:]]*) ;; *) _u; exit " + code(kFoldedLaunchNoTokenExit) + ";; esac\n{ " + l.start +
         "\n} || { _u; exit " + code(kFoldedLaunchStartExit) + "; }\n" + record_wait;
}

namespace {

// The home's part of the first run: the home, XDG_DATA_HOME and the two
// folders the shell made of them, printed; the run ends there for a home
// the app decides on itself.
std::string install_home_head(const Flavor& f) {
  const auto q = [](std::string_view w) { return tp::transport_shell_quote(w); };
  return "_h=$HOME; _x=${XDG_DATA_HOME:-}\n_hh=$_h; while [ \"${_hh%/}\" != \"$_hh\" ]; do _hh=${_hh%/}; done\n"
         "_b=$_x; while [ \"${_b%/}\" != \"$_b\" ]; do _b=${_b%/}; done\n"
         "[ -n \"$_x\" ] || _b=$_hh/.local/share\n_d=$_b/" +
         q(f.dir_word) + "/engines/" + q(f.family) + "; _c=$_hh/.cache/" + q(f.dir_word) +
         "/tillerd-history\nprintf '%s\\0%s\\0%s\\0%s\\0' \"$_h\" \"$_x\" \"$_d\" \"$_c\"\n"
         "case $_h in /*) ;; *) exit 0;; esac\ncase $_x$_h in *[[:space:]]*) exit 0;; esac\n";
}

// The probes of `ports`, each started in a process of its own on
// descriptors 4 on (the executable's descriptor 3 closed there).
std::string install_probes_start(const std::vector<uint16_t>& ports) {
  std::string s;
  for (size_t i = 0; i < ports.size(); ++i)
    s += "exec " + std::to_string(4 + i) + "< <(exec 3<&- 2>/dev/null; " + engine_port_probe_script(ports[i]) + ")\n";
  return s;
}

// The probes' answers, read from descriptors 4 on in the ports' order and
// printed after "P"; `_s` holds whatever answered.
std::string install_probes_read(size_t count) {
  std::string s = "_s=; printf 'P\\0'\n";
  for (size_t i = 0; i < count; ++i) {
    const std::string fd = std::to_string(4 + i);
    s += "_a=; IFS= read -r -d '' _a <&" + fd + "; printf '%s\\0' \"$_a\"; _s=$_s$_a; exec " + fd + "<&-\n";
  }
  return s;
}

// `s` with the folder marks turned into the shell's own variables, in the
// quoting each stands in. The folders' names are plain path characters by
// then, so the expansion is a word's part wherever it lands.
std::string install_marks_expand(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  enum class Q : uint8_t { plain, single, dbl } q = Q::plain;
  for (size_t i = 0; i < s.size();) {
    std::string_view var;
    size_t len = 0;
    if (s.substr(i).starts_with(kEngineDirMark)) var = "_d", len = kEngineDirMark.size();
    else if (s.substr(i).starts_with(kCacheDirMark)) var = "_c", len = kCacheDirMark.size();
    if (len) {
      const std::string v(var);
      out += q == Q::single ? "'\"$" + v + "\"'" : q == Q::dbl ? "${" + v + "}" : "\"$" + v + "\"";
      i += len;
      continue;
    }
    const char c = s[i];
    out += c;
    ++i;
    if (q == Q::single) {
      if (c == '\'') q = Q::plain;
    } else if (c == '\\' && i < s.size()) {
      out += s[i++];
    } else if (c == '\'' && q == Q::plain) {
      q = Q::single;
    } else if (c == '"') {
      q = q == Q::dbl ? Q::plain : Q::dbl;
    }
  }
  return out;
}

}  // namespace

// The machine's home and the look in one run: the shell makes the two
// folders of the home as the app would and prints the home, XDG_DATA_HOME
// and the folders it made them into ahead of the look's fields. A home or
// value the app would trim (white space) gets no look: the app decides on
// those, and looks itself.
std::string install_home_look_script(const Flavor& f) {
  return install_home_head(f) + install_look_body("\"$_d\"", "\"$_c\"");
}

FoldedLaunch folded_launch_gated(const FoldedLaunch& l, const std::vector<uint16_t>& ports) {
  // The probes start once the executable's write has, and the preparation
  // beside them instead of after them (it is put back when one answers);
  // only the start waits for their answers.
  FoldedLaunch g = l;
  g.prepare = l.prepare + "\n" + install_probes_start(ports);
  g.check = (l.check.empty() ? std::string() : l.check + "\n") + install_probes_read(ports.size());
  g.start = "[ -z \"$_s\" ] || { _u; exit " + std::to_string(kFoldedLaunchAnsweredExit) + "; }\n" + l.start;
  return g;
}

std::string install_first_run_script(const Flavor& f, const std::vector<uint16_t>& probe_ports,
                                     const std::string& install, bool gated) {
  // The executable waits on descriptor 3. The probes run each in a
  // process of its own and are read only when needed: they start first, or,
  // for a gated launch, where they are read (the launch starts them once the
  // executable's write has, which a cold start waits on).
  std::string s = "exec 3<&0 </dev/null\n";
  if (!gated) s += install_probes_start(probe_ports);
  s += install_home_head(f) + install_look_body("\"$_d\"", "\"$_c\"", false) + "printf '\\0'\n";
  const std::string probes = probe_ports.empty() ? std::string() : install_probes_read(probe_ports.size());
  // Only a folder with no build recorded is installed here: a record is
  // the app's to weigh (newer, older, a dev rebuild).
  s += "_n=1; case $c in *[![:space:]]*) _n=;; esac\ncase $_d$_c in *[!A-Za-z0-9/._+-]*) _n=;; esac\n";
  s += "if [ -z \"$_n\" ]; then\n" + (gated ? install_probes_start(probe_ports) : std::string()) + probes +
       "exit 0\nfi\n";
  // A missing token is made here, from two random version-4 UUIDs, and
  // written 600 from its creation; it comes back on the run's output and
  // never stands in a command line. The shell writes it under umask 077 and
  // puts its own umask back after (read from /proc, so no subshell is
  // started for it; where /proc does not say, the write has a subshell).
  const std::string token = std::string(kEngineDirMark) + "/tillerd-token";
  const std::string q_token = tp::transport_shell_quote(token);
  s += "case $k in *[![:space:]]*) ;; *)\n"
       "  _u=; _v=; read -r _u < /proc/sys/kernel/random/uuid; read -r _v < /proc/sys/kernel/random/uuid\n"
       "  k=${_u//-/}${_v//-/}; case $k in *[!0-9a-f]*) k=;; esac; [ ${#k} -eq 64 ] || k=\n"
       "  if [ -n \"$k\" ]; then\n"
       "    _m=; while read -r _a _b; do [ \"$_a\" = Umask: ] && { _m=$_b; break; }; done 2>/dev/null "
       "< /proc/self/status\n"
       "    case $_m in [0-7][0-7][0-7]|[0-7][0-7][0-7][0-7]) ;; *) _m=;; esac\n"
       "    if [ -n \"$_m\" ]; then umask 077; set -C; { printf '%s' \"$k\" > " + q_token +
       "; } 2>/dev/null; _t=$?; set +C; umask \"$_m\"\n"
       "    else (umask 077; set -C; printf '%s' \"$k\" > " + q_token + ") 2>/dev/null; _t=$?; fi\n"
       "    if [ \"$_t\" -eq 0 ] || (" +
       tp::transport_write_word_script(kEngineDirMark, token, tp::FileMode::secret, "\"$k\"") +
       "); then printf 'T\\0%s\\0' \"$k\"; fi\n"
       "  fi;;\nesac\n";
  if (!gated) s += probes;
  // The install runs in this shell, on the executable's descriptor; its
  // code comes back as it exits, and the run itself ends well.
  s += "trap 'printf \"I\\0%s\\0\" \"$?\"; exit 0' EXIT\nexec 0<&3 3<&-\n" + install + "\nexit 0\n";
  return install_marks_expand(s);
}

std::expected<InstallResult, std::string> engine_install_wsl(const tp::HostTransport& t, const std::filesystem::path& exe,
                                                            uint64_t build, std::string_view build_id, const Flavor& f,
                                                            const LaunchFold& fold,
                                                            const std::vector<uint16_t>& probe_ports) {
  // A cold install is one run: the home, the look and the probes, then,
  // when the look finds no build recorded, the token, the executable and
  // the launch, each step reading what the one before it left. The
  // executable is open beforehand so the run can read it.
  ExeFile file;
  auto opened = exe_file_open(exe, file);
  const std::string name = engine_exe_name(build, build_id);
  bj::object rec;
  rec["build"] = build;
  rec["buildId"] = std::string(build_id);
  rec["file"] = name;
  const std::string record = bj::serialize(rec);
  std::optional<FoldedLaunch> one_run_launch;
  std::string script;
  if (opened && text::utf8_valid(name)) {
    InstallResult marks;
    marks.engine_dir = std::string(kEngineDirMark);
    marks.cache_dir = std::string(kCacheDirMark);
    marks.family = f.family;
    marks.token_path = marks.engine_dir + "/tillerd-token";
    marks.exe_path = marks.engine_dir + "/bin/" + name;
    if (fold && !probe_ports.empty()) one_run_launch = fold(marks);
    std::string install = install_write_script(marks, name, file.size, record, one_run_launch.has_value());
    if (one_run_launch)
      install = install_launch_script(install, folded_launch_gated(*one_run_launch, probe_ports),
                                      marks.token_path, marks.engine_dir);
    script = install_first_run_script(f, probe_ports, install, one_run_launch.has_value());
  }
  std::string first_out;
  std::string first_err;
  if (!script.empty()) {
    auto run = tp::transport_run_script_from(t, script, file.fd, kScriptSecs);
    if (!run) return std::unexpected(run.error());
    first_out = std::move(run->out);
    first_err = std::move(run->err_detail);
  } else {
    auto both = tp::transport_run_script_bytes(t, install_home_look_script(f), kScriptSecs);
    if (!both) return std::unexpected(both.error());
    first_out = std::move(*both);
  }
  std::string_view out = first_out;
  std::string_view fields[4];
  for (auto& v : fields) {
    size_t z = out.find('\0');
    if (z == std::string_view::npos) return std::unexpected(std::string("distro home unreadable"));
    v = out.substr(0, z);
    out.remove_prefix(z + 1);
  }
  auto home = tp::distro_home_parse("HOME=" + std::string(fields[0]) + "\nXDG=" + std::string(fields[1]) + "\n");
  if (!home) return std::unexpected(home.error());
  InstallResult r;
  r.engine_dir = engine_dir_in_distro(home->home, home->xdg, f);
  r.family = f.family;
  r.cache_dir = engine_cache_dir(home->home, f);
  r.token_path = r.engine_dir + "/tillerd-token";
  std::optional<InstallLook> look;
  std::vector<std::string_view> tagged;
  if (fields[2] == r.engine_dir && fields[3] == r.cache_dir) look = install_look_parse(out, &tagged);
  if (!look) {
    tagged.clear();
    auto looked = tp::transport_run_script_bytes(t, install_look_script(r), kScriptSecs);
    if (!looked) return std::unexpected(looked.error());
    look = install_look_parse(*looked);
  }
  if (!look) look = install_look_each(t, r, [](uint64_t b, std::string_view id) { return engine_exe_name(b, id); });
  // What the first run went on to do.
  std::optional<std::string> made_token;
  std::optional<int32_t> installed_code;
  for (size_t i = 0; i < tagged.size(); ++i) {
    if (tagged[i] == "P" && i + probe_ports.size() < tagged.size()) {
      std::vector<PortProbeResult> in;
      for (size_t k = 0; k < probe_ports.size(); ++k)
        in.push_back({probe_ports[k], engine_port_probe_read(tagged[i + 1 + k], f.health_word)});
      r.inside = std::move(in);
      i += probe_ports.size();
    } else if (tagged[i] == "T" && i + 1 < tagged.size()) {
      made_token = std::string(tagged[++i]);
    } else if (tagged[i] == "I" && i + 1 < tagged.size()) {
      installed_code = std::atoi(std::string(tagged[++i]).c_str());
    }
  }

  // A missing token is written while the executable goes in: the two files
  // are apart and neither waits for the other. The token travels on the
  // write's stdin, never on a command line, and the file is 600 from the
  // moment it exists.
  std::optional<std::future<std::expected<void, std::string>>> token_write;
  const bool token_there = look->token || made_token;
  if (made_token) {
    r.token = *made_token;
  } else if (look->token) {
    r.token = *look->token;
  } else {
    r.token = engine_token_new();
  }
  auto start_token_write = [&] {
    if (token_there || token_write) return;
    token_write = std::async(std::launch::async, [&t, path = r.token_path, token = r.token] {
      return tp::transport_write_file(t, path, token, tp::FileMode::secret);
    });
  };
  auto token_written = [&]() -> std::expected<void, std::string> {
    if (!token_write) return {};
    auto w = token_write->get();
    token_write.reset();
    return w;
  };

  if (installed_code) {
    // Installed in the first run: nothing was recorded, so the reason is
    // "missing".
    r.exe_path = r.engine_dir + "/bin/" + name;
    const int32_t code = *installed_code;
    if (code == 1 || (code != 0 && !one_run_launch))
      return std::unexpected("failed to write remote file (exit " + std::to_string(code) + "): " + first_err);
    if (one_run_launch) {
      if (code == 0) r.launch = FoldedLaunchState::started;
      else if (code == kFoldedLaunchNoTokenExit) r.launch = FoldedLaunchState::written;
      else if (code != tp::kTransportWriteFailedExit && code != kFoldedLaunchStartExit &&
               code != kFoldedLaunchAnsweredExit)
        return std::unexpected("failed to write remote file (exit " + std::to_string(code) + "): " + first_err);
    }
    start_token_write();
    auto tw = token_written();
    deploy_line("INFO", "engine.install outcome=installed transport=wsl build=" + std::to_string(build) +
                            " reason=missing");
    if (!tw) return std::unexpected(tw.error());
    return r;
  }
  // The two-run road: the probes' answers come before a launch is folded
  // into the executable's run.
  if (!probe_ports.empty() && !r.inside) r.inside = engine_port_probe(t, probe_ports, f.health_word);

  std::optional<std::pair<std::string, uint64_t>> installed;
  if (look->current) {
    if (auto rec = engine_current_json_read(*look->current)) {
      const std::string name = engine_exe_name(rec->second, rec->first);
      if (std::find(look->bin_files.begin(), look->bin_files.end(), name) != look->bin_files.end()) installed = rec;
    }
  }
  std::optional<std::string> reason;
  if (!installed) {
    reason = "missing";
  } else if (installed->first == build_id) {
  } else if (build > installed->second) {
    reason = "newer";
  } else if (build == installed->second) {
    if (f.dev) reason = "devRebuild";
  } else {
    deploy_line("INFO", "engine.install skipped=olderBuild");
  }

  if (reason) {
    if (!opened) return std::unexpected("read bundled engine: " + opened.error());
    start_token_write();
    // The record names the executable only once it is whole in place.
    std::expected<void, std::string> w;
    r.exe_path = r.engine_dir + "/bin/" + name;
    if (!text::utf8_valid(r.engine_dir) || !text::utf8_valid(name)) {
      w = std::unexpected(std::string(tp::transport_remote_path_not_utf8));
    } else {
      std::optional<FoldedLaunch> launch = fold ? fold(r) : std::nullopt;
      std::string write = install_write_script(r, name, file.size, record, launch.has_value());
      if (launch) write = install_launch_script(write, *launch, r.token_path, r.engine_dir);
      int32_t code = 0;
      // The first run had the file too: the write starts at its head.
      if (::lseek(file.fd, 0, SEEK_SET) != 0)
        w = std::unexpected("read bundled engine: " + std::string(std::strerror(errno)));
      else
        w = tp::transport_write_script_from(t, write, file.fd, &code);
      if (launch) {
        // The executable is in place whenever the run got past it; a launch
        // that did not start is left to the launch's own road, whose
        // failure then says what failed as it always has.
        if (w) {
          r.launch = FoldedLaunchState::started;
        } else if (code == kFoldedLaunchNoTokenExit) {
          r.launch = FoldedLaunchState::written;
          w = {};
        } else if (code == tp::kTransportWriteFailedExit || code == kFoldedLaunchStartExit) {
          w = {};
        }
      }
    }
    auto tw = token_written();
    if (!w) return std::unexpected(w.error());
    deploy_line("INFO", "engine.install outcome=installed transport=wsl build=" + std::to_string(build) +
                            " reason=" + *reason);
    if (!tw) return std::unexpected(tw.error());
  } else {
    r.exe_path = r.engine_dir + "/bin/" + engine_exe_name(installed->second, installed->first);
    start_token_write();
    if (auto tw = token_written(); !tw) return std::unexpected(tw.error());
  }
  return r;
}

// ---- Launch

std::string_view keeper_mode_word(KeeperMode m) {
  switch (m) {
    case KeeperMode::launchd: return "launchd";
    case KeeperMode::tmux: return "tmux";
    case KeeperMode::app: return "app";
    case KeeperMode::task: return "task";
    case KeeperMode::unsupported: return "unsupported";
  }
  return "unsupported";
}

std::string engine_launch_command(std::string_view exe, uint16_t port, std::string_view token_file,
                                  std::string_view engine_dir,
                                  const std::vector<std::pair<std::string, std::string>>& passthrough,
                                  std::string_view cache_dir, std::string_view flavor_word) {
  const auto q = [](std::string_view p) { return tp::transport_shell_quote(p); };
  std::string c = "QUORRIN_TILLERD_TOKEN_FILE=" + q(token_file) + " QUORRIN_TILLERD_FLAVOR=" + q(flavor_word) +
                  " QUORRIN_TILLERD_CACHE_DIR=" + q(cache_dir);
  for (const auto& [name, value] : passthrough) c += " " + name + "=" + q(value);
  c += " exec " + q(exe) + " --port " + std::to_string(port);
  c += " --engine-dir " + q(engine_dir);
  c += " --owner-claims";
  return c;
}

std::string engine_keeper_hold_script(std::string_view engine_dir, uint16_t port) {
  std::string s = "#!/bin/sh\n";
  s += "# keeper-hold.sh: written by the app, run inside its distribution.\n";
  s += "# The keeper scheduled task runs it.\n";
  s += "# It loops the engine launch in run.sh: it starts the engine when its\n";
  s += "# port is silent and restarts it when it exits.\n";
  s += "cd " + tp::transport_shell_quote(engine_dir) + " || exit 1\n";
  s += "PORT=" + std::to_string(port) + "\n";
  s += "listening() { ss -Hltn \"sport = :$PORT\" 2>/dev/null | grep -q .; }\n";
  s += "while true; do\n  if listening; then\n    sleep 5\n  else\n    bash ./run.sh >> logs/keeper-hold.log 2>&1\n"
       "    sleep 2\n  fi\ndone\n";
  return s;
}

std::string engine_started_log(std::string_view family, uint16_t port) {
  return "engine.started transport=wsl family=" + std::string(family) + " port=" + std::to_string(port);
}

std::string engine_session_name(uint16_t port) { return "qr-eng-" + std::to_string(port); }

KeeperMode engine_keeper_override(const Flavor& f) {
  // The keeper of a build is fixed; a value asking for another is said once.
  if (auto v = kit::kit_env_var("ENGINE_KEEPER")) {
    std::string_view w = deploy_trim(*v);
    if (w == "task-logon" || w == "launchd" || w == "tmux" || w == "task") {
      static std::once_flag said;
      std::call_once(said, [&] { deploy_line("WARN", "engine.keeper override_ignored value=" + std::string(w) + " build=release"); });
    }
  }
  if (f.dev) return KeeperMode::app;
  // The keeper is a scheduled task made through PowerShell: where there is
  // none, this platform has no keeper, which is not a keeper that failed.
  return kit::kit_program_on_path("powershell.exe") ? KeeperMode::task : KeeperMode::unsupported;
}

UserRead engine_user_read(const tp::HostTransport& t) { return tp::transport_run_script(t, "id -un", kScriptSecs); }

namespace {

// The keeper's context for this engine: the distribution, its Linux user
// and the hold script; none when the user cannot be read or holds a blank.
std::optional<keeper::KeeperContext> engine_wsl_user(const std::shared_ptr<keeper::KeeperRecords>& keeper,
                                                     const tp::HostTransport& t, std::string_view engine_dir,
                                                     const Flavor& f, std::optional<UserRead> read) {
  const auto* w = std::get_if<tp::Wsl>(&t);
  if (!w) return std::nullopt;
  auto out = read ? std::move(*read) : engine_user_read(t);
  if (!out) return std::nullopt;
  std::string_view u = deploy_trim(*out);
  if (u.empty() || deploy_has_space(u)) return std::nullopt;
  keeper::KeeperContext c = keeper::engine_keeper_settings(keeper);
  c.distro = w->distro;
  c.user = std::string(u);
  c.hold_script = std::string(engine_dir) + "/keeper-hold.sh";
  c.port_base = f.port_base;
  c.dev_build = f.dev;
  return c;
}

std::optional<std::string> trigger_word(const keeper::KeeperContext& c) {
  switch (c.trigger()) {
    case keeper::TriggerFlavour::logon: return engine_link::keeper_task_trigger_word(true);
    case keeper::TriggerFlavour::startup: return engine_link::keeper_task_trigger_word(false);
    case keeper::TriggerFlavour::undetermined: break;
  }
  return std::nullopt;
}

// The launch files of the task road, written side by side: the launch
// script and the hold loop that runs it.
std::expected<void, std::string> engine_launch_files_write(const tp::HostTransport& t, const InstallResult& plan,
                                                           uint16_t port, std::string_view command) {
  auto hold = std::async(std::launch::async, [&] {
    return tp::transport_write_file(t, plan.engine_dir + "/keeper-hold.sh",
                                    engine_keeper_hold_script(plan.engine_dir, port), tp::FileMode::executable);
  });
  auto run = tp::transport_write_file(t, plan.engine_dir + "/run.sh", command, tp::FileMode::executable);
  auto held = hold.get();
  if (!run) return run;
  return held;
}

// The words of the tmux commands that start the engine's session on run.sh,
// and the shell lines that run them. A session of that name left from an
// earlier start never blocks this one: it is ended, and a kill that finds
// none says so and changes nothing.
std::string engine_tmux_kill_words(const std::string& session) {
  return "kill-session -t " + tp::transport_shell_quote("=" + session);
}
std::string engine_tmux_new_session_words(const std::string& session, const std::string& run_sh) {
  const auto q = [](std::string_view w) { return tp::transport_shell_quote(w); };
  return "new-session -d -s " + q(tp::tmux_escape(session, tp::TmuxWord::Format)) + " " +
         q(tp::tmux_escape("bash " + q(run_sh)));
}
std::string engine_tmux_start_lines(const std::string& session, const std::string& run_sh) {
  return "tmux -L quorrin " + engine_tmux_kill_words(session) + " 2>/dev/null\ntmux -L quorrin " +
         engine_tmux_new_session_words(session, run_sh);
}

// The outcome of a launch on the app's own road (no scheduled task).
EngineLaunchOutcome engine_app_launch_outcome(const Flavor& f, bool stopped) {
  if (!stopped && engine_keeper_override(f) == KeeperMode::unsupported)
    return EngineLaunchOutcome{KeeperMode::unsupported, std::nullopt, std::nullopt};
  return EngineLaunchOutcome{KeeperMode::app, stopped ? std::optional<std::string>("keeperOff") : std::nullopt,
                             std::nullopt};
}

// `written`: run.sh already holds `command` (the task road wrote it).
std::expected<void, std::string> engine_tmux_new_session(const tp::HostTransport& t, std::string_view engine_dir,
                                                         const std::string& session, std::string_view command,
                                                         bool written = false) {
  std::string run_sh = std::string(engine_dir) + "/run.sh";
  // The file, the kill and the start are one run in the distribution: each
  // run is a process start there, and they follow one another anyway.
  const std::string start = engine_tmux_start_lines(session, run_sh);
  std::expected<int32_t, std::string> r =
      written ? [&]() -> std::expected<int32_t, std::string> {
        auto out = tp::transport_run_script(t, start + " && printf ok", kScriptSecs);
        if (!out) return std::unexpected(out.error());
        return *out == "ok" ? 0 : 1;
      }()
              : tp::transport_write_file_then(t, run_sh, command, tp::FileMode::executable, start);
  if (!r) return std::unexpected(written ? "start engine session: " + r.error() : r.error());
  if (*r != 0) return std::unexpected(std::string("engine tmux new-session exited non-zero"));
  return {};
}

}  // namespace

std::expected<EngineLaunchOutcome, std::string> engine_tmux_start(const std::shared_ptr<keeper::KeeperRecords>& keeper,
                                                                 const tp::HostTransport& t, const InstallResult& plan,
                                                                 const Flavor& f, uint16_t port, std::string_view command,
                                                                 std::optional<UserRead> user) {
  const bool stopped = keeper->stopped.load();
  if (engine_keeper_override(f) == KeeperMode::task && !stopped) {
    if (auto ctx = engine_wsl_user(keeper, t, plan.engine_dir, f, std::move(user))) {
      if (auto w = engine_launch_files_write(t, plan, port, command); !w) return std::unexpected(w.error());
      keeper::KeeperEnsureOutcome k = keeper::keeper_task_ensure(*ctx);
      if (k.kind != keeper::KeeperEnsureOutcome::Kind::fallback)
        return EngineLaunchOutcome{KeeperMode::task, std::nullopt, trigger_word(*ctx)};
      if (k.fallback_kind == "distroGone") return std::unexpected("distroGone: " + k.reason);
      if (auto s = engine_tmux_new_session(t, plan.engine_dir, engine_session_name(port), command, true); !s)
        return std::unexpected(s.error());
      return EngineLaunchOutcome{KeeperMode::app, k.fallback_kind, std::nullopt};
    }
  }
  if (auto s = engine_tmux_new_session(t, plan.engine_dir, engine_session_name(port), command); !s)
    return std::unexpected(s.error());
  return engine_app_launch_outcome(f, stopped);
}

EngineLaunchOutcome engine_keeper_refresh(const std::shared_ptr<keeper::KeeperRecords>& keeper,
                                          const tp::HostTransport& t, const InstallResult& plan, const Flavor& f,
                                          uint16_t port, std::string_view command, std::optional<UserRead> user) {
  if (keeper->stopped.load()) return EngineLaunchOutcome{KeeperMode::app, "keeperOff", std::nullopt};
  const KeeperMode own = engine_keeper_override(f);
  if (own == KeeperMode::unsupported) return EngineLaunchOutcome{KeeperMode::unsupported, std::nullopt, std::nullopt};
  if (own != KeeperMode::task) {
    // A keeper this build does not register may still be there and running.
    keeper::KeeperContext c = keeper::engine_keeper_settings(keeper);
    c.port_base = f.port_base;
    c.dev_build = f.dev;
    auto info = keeper::keeper_task_describe(*keeper, keeper::keeper_task_name(c));
    if (info && info->running)
      return EngineLaunchOutcome{KeeperMode::task, std::nullopt,
                                 engine_link::keeper_task_trigger_word(info->at_logon)};
    return EngineLaunchOutcome{KeeperMode::app, std::nullopt, std::nullopt};
  }
  auto ctx = engine_wsl_user(keeper, t, plan.engine_dir, f, std::move(user));
  if (!ctx) return EngineLaunchOutcome{KeeperMode::task, std::nullopt, std::nullopt};
  (void)engine_launch_files_write(t, plan, port, command);
  keeper::KeeperEnsureOutcome k = keeper::keeper_task_ensure(*ctx);
  if (k.kind != keeper::KeeperEnsureOutcome::Kind::fallback)
    return EngineLaunchOutcome{KeeperMode::task, std::nullopt, trigger_word(*ctx)};
  if (k.fallback_kind == "distroGone") return EngineLaunchOutcome{KeeperMode::app, std::nullopt, std::nullopt};
  return EngineLaunchOutcome{KeeperMode::app, k.fallback_kind, std::nullopt};
}

// ---- Keeper outcome

void engine_keeper_outcome_set(DeployState& d, KeeperMode mode, std::optional<std::string> reason,
                               std::optional<std::string> word) {
  std::lock_guard g(d.keeper_mu);
  d.keeper = KeeperOutcome{true, mode, std::move(reason), std::move(word)};
}

KeeperOutcome engine_keeper_outcome_get(DeployState& d, const Flavor& f) {
  std::lock_guard g(d.keeper_mu);
  if (!d.keeper.recorded) return KeeperOutcome{false, engine_keeper_override(f), std::nullopt, std::nullopt};
  return d.keeper;
}

// ---- Probes inside the distribution

std::string engine_port_probe_script(uint16_t port) {
  return "timeout 3 bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
         " && printf \"GET /health HTTP/1.0\\r\\nHost: 127.0.0.1\\r\\nConnection: close\\r\\n\\r\\n\" >&3 && cat <&3' "
         "2>/dev/null || true\n";
}

bool engine_port_probe_read(std::string_view out, std::string_view flavor_word) {
  auto status = el::response_status_parse(out);
  if (!status || *status != 200) return false;
  std::string_view body;
  if (size_t b = out.find("\r\n\r\n"); b != std::string_view::npos) body = out.substr(b + 4);
  else if (size_t b2 = out.find("\n\n"); b2 != std::string_view::npos) body = out.substr(b2 + 2);
  body = deploy_trim(body);
  auto flavor = el::engine_health_flavor_check(body);
  return !flavor || *flavor == flavor_word;
}

std::vector<PortProbeResult> engine_port_probe(const tp::HostTransport& t, const std::vector<uint16_t>& ports,
                                               std::string_view flavor_word) {
  // Each port's probe is a run in the distribution of its own: they go side
  // by side, and the answers keep the order of the ports.
  std::vector<std::future<bool>> runs;
  for (uint16_t p : ports)
    runs.push_back(std::async(std::launch::async, [&t, p, flavor_word] {
      auto run = tp::transport_run_script(t, engine_port_probe_script(p), 8);
      return run && engine_port_probe_read(*run, flavor_word);
    }));
  std::vector<PortProbeResult> out;
  for (size_t i = 0; i < ports.size(); ++i) out.push_back({ports[i], runs[i].get()});
  return out;
}

// ---- The distribution

DistroReady distro_ready_check(keeper::RemovalGate& removals) {
  // While the distribution is being taken away nothing may start in it.
  if (distro_removals_in_flight(removals) > 0) return {"removing"};
  return {tp::this_pc_distro_state()};
}

DistroReady distro_ready_look(keeper::RemovalGate& removals) {
  if (distro_removals_in_flight(removals) > 0) return {"removing"};
  return {tp::this_pc_distro_state_fresh()};
}

std::expected<ThisPcHarnessHome, std::string> this_pc_harness_home(keeper::RemovalGate& removals) {
  if (distro_ready_check(removals).state != "ready") return harness_home_beside_app();
  return harness_home_in_distro();
}

std::optional<std::filesystem::path> engine_dir_for_app(keeper::RemovalGate& removals, const Flavor& f) {
  if (distro_ready_check(removals).state != "ready") return std::nullopt;
  auto home = tp::this_pc_distro_home();
  if (!home) return std::nullopt;
  return home->for_app(engine_dir_in_distro(home->home, home->xdg_data, f));
}

namespace {
struct HoldRecord {
  std::mutex mu;
  std::optional<platform::Child> child;
  int stdin_fd = -1;
};
HoldRecord& hold_record() {
  static HoldRecord* r = new HoldRecord;  // lives as long as the process
  return *r;
}

std::string errno_kind_text(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory) return "entity not found";
  if (ec == std::errc::permission_denied) return "permission denied";
  return ec.message();
}
}  // namespace

namespace {

// Keeps a hold running; true when it started a new one, whose first
// command is then still to be timed.
bool distro_hold_start(const tp::HostTransport& t) {
  const auto* w = std::get_if<tp::Wsl>(&t);
  if (!w) return false;
  auto& rec = hold_record();
  {
    std::lock_guard g(rec.mu);
    if (rec.child) {
      auto done = rec.child->try_wait();
      if (done && !done->has_value()) return false;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      deploy_line("WARN", "distro.hold outcome=failed err=" +
                              errno_kind_text(std::error_code(errno, std::generic_category())));
      return false;
    }
    platform::Command cmd = tp::spawn_gate_check("wsl.exe");
    cmd.args = {"-d", w->distro, "--", "cat"};
    cmd.env.emplace_back("WSL_UTF8", "1");
    auto child = platform::Child::spawn(cmd, platform::Stdio::from_fd(fds[0]), platform::Stdio::null(),
                                        platform::Stdio::null());
    ::close(fds[0]);
    if (!child) {
      ::close(fds[1]);
      deploy_line("WARN", "distro.hold outcome=failed err=" + errno_kind_text(child.error()));
      return false;
    }
    deploy_line("INFO", "distro.hold outcome=started pid=" + std::to_string(child->pid()));
    if (rec.stdin_fd >= 0) ::close(rec.stdin_fd);
    rec.child.emplace(std::move(*child));
    rec.stdin_fd = fds[1];
  }
  return true;
}

// The first command after a new hold, timed: how long the distribution
// took to come up.
void distro_hold_first_op(const tp::HostTransport& t) {
  auto t0 = Clock::now();
  auto r = tp::transport_run_script(t, "true", kScriptSecs);
  auto ms = time::ms_since(t0);
  deploy_line("INFO", std::string("distro.hold first_op=") + (r ? "ok" : "failed") + " dur_ms=" + std::to_string(ms));
}

}  // namespace

void engine_distro_hold(const tp::HostTransport& t) {
  if (distro_hold_start(t)) distro_hold_first_op(t);
}

// ---- Shipped engine executable

std::optional<std::filesystem::path> engine_bundled_path(const std::optional<std::filesystem::path>& r,
                                                         const std::optional<std::filesystem::path>& e,
                                                         std::string_view triple) {
  std::vector<std::filesystem::path> cands;
  if (r) {
    cands.push_back(*r / "tillerd" / triple / "quorrin-engine");
    cands.push_back(*r / "resources" / "tillerd" / triple / "quorrin-engine");
  }
  if (e) cands.push_back(*e / ".." / triple / "release" / "quorrin-engine");
  for (const auto& c : cands) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(c, ec)) return c;
  }
  return std::nullopt;
}

void last_bundled_engine_path_set(DeployRecords& r, std::filesystem::path p) {
  std::lock_guard g(r.last_mu);
  r.last = std::move(p);
}

std::optional<std::filesystem::path> last_bundled_engine_path_get(DeployRecords& r) {
  std::lock_guard g(r.last_mu);
  return r.last;
}

std::optional<Pin> engine_pin_parse(std::string_view text) {
  // Duplicate keys, trailing values and wrong types make no pin. The stream
  // parser reports a second value after the first as an error.
  boost::system::error_code ec;
  bj::stream_parser p;
  p.write(text.data(), text.size(), ec);
  if (ec) return std::nullopt;
  p.finish(ec);
  if (ec || !p.done()) return std::nullopt;
  bj::value v = p.release();
  auto whole = [](const bj::value& x) -> std::optional<uint64_t> {
    if (x.is_uint64()) return x.get_uint64();
    if (x.is_int64() && x.get_int64() >= 0) return static_cast<uint64_t>(x.get_int64());
    return std::nullopt;
  };
  Pin pin;
  if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.size() != 3 || !a[1].is_string() || !a[2].is_string()) return std::nullopt;
    auto b = whole(a[0]);
    if (!b) return std::nullopt;
    return Pin{*b, std::string(a[1].get_string()), std::string(a[2].get_string())};
  }
  if (!v.is_object()) return std::nullopt;
  // The object keeps one member per key: count the text's own keys.
  const auto& o = v.get_object();
  for (std::string_view k : {"build", "buildId", "bundlePath"}) {
    std::string quoted = "\"" + std::string(k) + "\"";
    size_t first = text.find(quoted);
    if (first != std::string_view::npos && text.find(quoted, first + quoted.size()) != std::string_view::npos)
      return std::nullopt;
  }
  const auto* b = o.if_contains("build");
  const auto* id = o.if_contains("buildId");
  const auto* path = o.if_contains("bundlePath");
  if (!b || !id || !path || !id->is_string() || !path->is_string()) return std::nullopt;
  auto n = whole(*b);
  if (!n) return std::nullopt;
  pin = Pin{*n, std::string(id->get_string()), std::string(path->get_string())};
  return pin;
}

// ---- The cycle

namespace {

int64_t wall_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : ms.count();
}

}  // namespace

std::expected<el::EngineSite, el::CycleFailure> engine_start_wsl(
    DeployRecords& r, DeployState& d, const std::shared_ptr<keeper::KeeperRecords>& keeper, const EnsureSettings& s) {
  const tp::HostTransport t = tp::transport_this_pc_wsl();
  const uint16_t p1 = s.ports[0], p2 = s.ports[1];
  // 2. The distribution, looked at again: one made or removed outside the
  // app is found here, and every reader of the kept answer with it.
  DistroReady ready = distro_ready_look(*keeper->removals);
  if (ready.state != "ready") {
    std::lock_guard g(r.skip_mu);
    int64_t now = wall_ms();
    int64_t since = now >= r.skip_last_ms ? now - r.skip_last_ms : 0;
    if (!r.skip_logged || since >= 60000) {
      deploy_line("INFO", "engine.start skipped=distroNotReady");
      r.skip_logged = true;
      r.skip_last_ms = now;
    }
    return std::unexpected(deploy_failure("distroNotReady", "distro state=" + ready.state));
  }
  // 3. Hold. It is started, and a new one's first command timed, beside
  // the steps that follow: they wait for the distribution to come up as it
  // does, and nothing reads its answer. Every road out of the cycle waits
  // for it.
  std::future<void> first_op = std::async(std::launch::async, [&t] { engine_distro_hold(t); });
  // 4. Executable.
  auto exe = engine_bundled_path(s.resource_dir, s.exe_dir, kEngineTriple);
  if (!exe) return std::unexpected(deploy_failure("noBinary", "bundled musl engine binary not found"));
  auto build_id = el::engine_binary_build_id(exe->string());
  if (!build_id) return std::unexpected(deploy_failure("noBinary", "bundled engine has no build id"));
  last_bundled_engine_path_set(r, *exe);
  // 5-6. Flavour and install.
  Flavor f = flavor_of(s.channel_word, s.port_base);
  // 8-9. The ports: from this side and, when nothing answers here, inside.
  struct PortAnswers {
    el::HealthProbeOutcome a, b;
    std::optional<uint16_t> inside;
  };
  // A port another local user listens on is not asked at all: it counts as
  // held by another engine, and not a byte goes to it.
  auto probe = [&](uint16_t p) {
    el::PortOwner owner = el::engine_link_port_owner(p);
    if (owner.listening && owner.check.owner == el::PeerOwner::foreign)
      return el::HealthProbeOutcome{el::HealthProbeOutcome::Foreign, "otherUser"};
    return el::engine_health_probe_port(p, f.health_word);
  };
  const auto first_ours = [](const std::vector<PortProbeResult>& in) -> std::optional<uint16_t> {
    for (const auto& r : in)
      if (r.ours) return r.port;
    return std::nullopt;
  };
  // The keeper's road needs the distribution's user; it is read beside the
  // install too, for this build's keeper only. That road folds no launch,
  // so the ports are asked beside the install, both sides.
  const bool keeper_road = engine_keeper_override(f) == KeeperMode::task && !keeper->stopped.load();
  std::optional<std::future<UserRead>> user_asked;
  if (keeper_road) user_asked = std::async(std::launch::async, [&t] { return engine_user_read(t); });
  std::optional<std::future<PortAnswers>> asked;
  PortAnswers answers;
  std::vector<uint16_t> probe_inside;
  if (keeper_road) {
    asked = std::async(std::launch::async, [&] {
      PortAnswers pa;
      // 8. From this side.
      pa.a = probe(p1);
      pa.b = probe(p2);
      // 9. Inside, only when nothing answers here.
      if (pa.a.kind == el::HealthProbeOutcome::NoAnswer && pa.b.kind == el::HealthProbeOutcome::NoAnswer)
        pa.inside = first_ours(engine_port_probe(t, {p1, p2}, f.health_word));
      return pa;
    });
  } else {
    // 8. From this side first: a refused connection costs next to nothing,
    // and what answers here decides whether the install's first run probes
    // inside (9) and may launch.
    answers.a = probe(p1);
    answers.b = probe(p2);
    if (answers.a.kind == el::HealthProbeOutcome::NoAnswer && answers.b.kind == el::HealthProbeOutcome::NoAnswer)
      probe_inside = {p1, p2};
  }
  const auto passthrough = engine_passthrough_env();
  auto command_of = [&](const InstallResult& r, uint16_t port) {
    return engine_launch_command(r.exe_path, port, r.token_path, r.engine_dir, passthrough, r.cache_dir,
                                 f.health_word);
  };
  // A cold start on the app's own road launches in the executable's run:
  // when nothing answers on either port, from here or inside, the launch is
  // on the first port whatever the install does, and the launch script and
  // the session go in beside the write instead of a run after it. When the
  // install is one run, that run reads the inside probes itself before it
  // starts anything.
  std::optional<EngineLaunchOutcome> folded_outcome;
  auto fold = [&](const InstallResult& r) -> std::optional<FoldedLaunch> {
    if (keeper_road || probe_inside.empty()) return std::nullopt;
    if (r.inside && first_ours(*r.inside)) return std::nullopt;
    folded_outcome = engine_app_launch_outcome(f, keeper->stopped.load());
    const std::string run_sh = r.engine_dir + "/run.sh";
    // The tmux server's own start (its options, its config) is most of a
    // session's start: it is started in the background beside the
    // executable's write and the probes, and kept while it has no session.
    // `_e` waits for that client to end and takes the exit-empty it found,
    // which is put back as the session starts, in the same client, or when
    // no session starts. An old session of that name is ended only when the
    // new one finds it there (a kill that finds none would fail, and a kill
    // before the probes' answers could end an engine that answers inside).
    const std::string session = engine_session_name(p1);
    const std::string start = "tmux -L quorrin " + engine_tmux_new_session_words(session, run_sh) +
                              " \\; set-option -g exit-empty \"$_o\"";
    return FoldedLaunch{
        run_sh, command_of(r, p1),
        "exec 7< <(exec 4<&- 5<&- 6<&- 2>/dev/null; tmux -L quorrin start-server \\; show-options -gv exit-empty "
        "\\; set-option -g exit-empty off)\n_o=\n_e() { [ -n \"$_o\" ] && return; IFS= read -r -d '' _o <&7; exec "
        "7<&-; case $_o in off*) _o=off;; *) _o=on;; esac; }",
        "_e; " + start + " 2>/dev/null || { tmux -L quorrin " + engine_tmux_kill_words(session) + " 2>/dev/null; " +
            start + "; }",
        "_e; tmux -L quorrin set-option -g exit-empty \"$_o\" 2>/dev/null", ""};
  };
  auto plan = engine_install_wsl(t, *exe, s.build_number, *build_id, f, fold, probe_inside);
  if (asked) answers = asked->get();
  std::optional<UserRead> user;
  if (user_asked) user = user_asked->get();
  if (!plan) return std::unexpected(deploy_failure("launchFailed", plan.error()));
  if (plan->inside) answers.inside = first_ours(*plan->inside);
  const el::HealthProbeOutcome& a = answers.a;
  const el::HealthProbeOutcome& b = answers.b;
  const bool a_none = a.kind == el::HealthProbeOutcome::NoAnswer, b_none = b.kind == el::HealthProbeOutcome::NoAnswer;
  const std::optional<uint16_t> inside = answers.inside;
  std::optional<uint16_t> connect_port;
  std::optional<uint16_t> refresh_port;
  // 10. Forwarding repair.
  {
    std::unique_lock g(d.tunnel_mu);
    if (!a_none || !b_none) {
      if (d.tunnel) {
        EngineTunnelRecord old = *d.tunnel;
        d.tunnel.reset();
        deploy_line("INFO", "engine.forwarding_restored port=" + std::to_string(old.target_port) +
                                " relayed=" + std::to_string(old.relayed->load()));
        engine_tunnel_stop(old);
      }
    } else if (!inside) {
      if (d.tunnel) {
        EngineTunnelRecord old = *d.tunnel;
        d.tunnel.reset();
        deploy_line("INFO", "engine.tunnel closed port=" + std::to_string(old.target_port) + " reason=engineDown");
        engine_tunnel_stop(old);
      }
    } else {
      if (d.tunnel && d.tunnel->target_port == *inside) {
        connect_port = d.tunnel->listen_port;
      } else {
        auto opened = engine_tunnel_open(*inside, tp::distro_name(), plan->exe_path);
        if (!opened) return std::unexpected(deploy_failure("connectFailed", opened.error()));
        deploy_line("WARN", "engine.forwarding_lost port=" + std::to_string(*inside) +
                                " via=" + std::to_string(opened->listen_port));
        if (d.tunnel) engine_tunnel_stop(*d.tunnel);
        d.tunnel = *opened;
        connect_port = opened->listen_port;
      }
      refresh_port = *inside;
    }
  }
  auto command_for = [&](uint16_t port) { return command_of(*plan, port); };
  auto record = [&d](const EngineLaunchOutcome& o) { engine_keeper_outcome_set(d, o.mode, o.fallback_reason, o.trigger); };
  std::optional<uint16_t> launch_port;
  if (!refresh_port) {
    // 11. Port choice.
    using K = el::HealthProbeOutcome::Kind;
    if (a.kind == K::Ours) {
      refresh_port = p1;
    } else if (a.kind == K::NoAnswer && b.kind == K::Ours) {
      refresh_port = p2;
    } else if (a.kind == K::Foreign && b.kind == K::Ours) {
      deploy_line("WARN", "engine.start outcome=portBusy");
      refresh_port = p2;
    } else if (a.kind == K::NoAnswer) {
      launch_port = p1;
    } else if (b.kind == K::NoAnswer) {
      deploy_line("WARN", "engine.start outcome=portBusy");
      launch_port = p2;
    } else {
      auto busy = agents::engine_ports_busy_error();
      return std::unexpected(deploy_failure(std::move(busy.reason), std::move(busy.message)));
    }
  }
  uint16_t port = 0;
  if (refresh_port) {
    // 12. Refresh.
    port = *refresh_port;
    record(engine_keeper_refresh(keeper, t, *plan, f, port, command_for(port), std::move(user)));
  } else {
    // 13. Launch.
    port = *launch_port;
    std::expected<EngineLaunchOutcome, std::string> o;
    if (plan->launch != FoldedLaunchState::none && folded_outcome && port == p1) {
      // Launched in the install's run, or its script written there and the
      // session still to start now that the token is in place.
      o = *folded_outcome;
      if (plan->launch == FoldedLaunchState::written) {
        if (auto st = engine_tmux_new_session(t, plan->engine_dir, engine_session_name(port), command_for(port), true);
            !st)
          o = std::unexpected(st.error());
      }
    } else {
      o = engine_tmux_start(keeper, t, *plan, f, port, command_for(port), std::move(user));
    }
    if (!o) return std::unexpected(deploy_failure("launchFailed", o.error()));
    deploy_line("INFO", engine_started_log(f.family, port));
    record(*o);
    // 14. Health wait. A fresh engine listens within tens of milliseconds,
    // so it is looked at every 2 ms while it is starting and every 10 ms
    // for the rest of its first second (a refused connection costs next to
    // nothing), then at the full pause; the
    // deadline and the last look are as they were.
    bool answered = false;
    const auto waited = Clock::now();
    for (auto deadline = waited + s.health_wait; Clock::now() < deadline;) {
      if (el::engine_health_probe_port(port, f.health_word).kind == el::HealthProbeOutcome::Ours) {
        answered = true;
        break;
      }
      const auto since = Clock::now() - waited;
      std::this_thread::sleep_for(since < 200ms ? std::min<std::chrono::milliseconds>(s.health_poll, 2ms)
                                  : since < 1s  ? std::min<std::chrono::milliseconds>(s.health_poll, 10ms)
                                                : s.health_poll);
    }
    if (!answered && el::engine_health_probe_port(port, f.health_word).kind != el::HealthProbeOutcome::Ours) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(s.health_wait).count();
      return std::unexpected(deploy_failure(
          "notAnswering", "distro engine did not answer /health within " + std::to_string(secs) + "s"));
    }
  }
  const uint16_t to = connect_port.value_or(port);
  el::engine_local_site_set(*d.site, {to, plan->token});
  return el::EngineSite{el::LocalEndpoint{to}, plan->token};
}

}  // namespace quorrin::agents::deploy
