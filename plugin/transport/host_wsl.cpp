/*
 * Learns what it needs about a WSL distribution by running small shell scripts inside it and
 * reading the marker lines they print. For the key and the socket folder, building the script,
 * running it and reading its answer are separate functions, so the text work can be used without a
 * distribution. Homes and socket folders are remembered in one process-wide store, whose lock is
 * free while scripts run. The socket folder depends on the home, because its tag is a hash of it.
 * A failed run is reduced to one of two words, while a refused folder keeps its own explanation.
 */
#include "plugin/transport/host_wsl.h"

#include <map>
#include <mutex>

#include "base/crypto/crypto.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "kit/log.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/this_pc_distro.h"
#include "base/text/lines.h"

namespace quorrin::transport {

using namespace quorrin::text;

namespace {

// Only successful answers go in, so a distribution that failed once is asked again on the next
// call. `std::less<>` lets `find` take a string_view without building a string.
struct Memory {
  std::mutex mu;
  std::map<std::string, DistroHome, std::less<>> homes;
  std::map<std::string, std::string, std::less<>> socket_dirs;
};
Memory& memory() {
  static Memory m;
  return m;
}

std::string failure_word(std::string_view text) { return host_wsl_failure_word(text); }

}  // namespace

std::string host_wsl_failure_word(std::string_view text) {
  // The function's own words pass through unchanged, so text that was already classified can be
  // classified again.
  if (text == "wslMissing" || text == "distroMissing" || host_wsl_distro_missing(text)) return "distroMissing";
  return "distroBroken";
}

std::string host_wsl_key_script(bool generate) {
  // `-m 700` applies only to a folder made here; an existing .ssh keeps its mode.
  std::string s = "set -u\nmkdir -p -m 700 \"$HOME/.ssh\" || exit 1\n";
  // The output of ssh-keygen is discarded so that stdout carries just the answer line below. A
  // failed generation exits 1 and prints no answer.
  if (generate)
    s += "if [ ! -e \"$HOME/.ssh/id_ed25519\" ]; then ssh-keygen -q -t ed25519 -N '' -C quorrin -f "
         "\"$HOME/.ssh/id_ed25519\" >/dev/null 2>&1 || exit 1; fi\n";
  // `-s` wants a .pub file that is not empty. A private key without one therefore answers NOKEY,
  // even when `generate` is set.
  s += "if [ -s \"$HOME/.ssh/id_ed25519.pub\" ]; then echo \"KEY $(head -n 1 \"$HOME/.ssh/id_ed25519.pub\")\"; else "
       "echo NOKEY; fi\n";
  return s;
}

DistroKey host_wsl_key_read(std::string_view out) {
  for (auto line : lines(out)) {
    if (line.size() >= 4 && line.starts_with("KEY ")) {
      std::string_view key = trim_ascii(line.substr(4));
      // "KEY ssh-ed25519 AAAA" loses its first four characters and passes. "KEY " followed by
      // anything else ends the search with no key, and later lines are not tried.
      if (key.size() >= 4 && key.starts_with("ssh-")) return DistroKey{true, std::string(key)};
      return {};
    }
  }
  return {};
}

std::expected<DistroKey, std::string> host_wsl_key_generate(std::string_view distro, bool generate) {
  auto out = transport_run_script(Wsl{std::string(distro)}, host_wsl_key_script(generate), 600);
  if (!out) return std::unexpected(failure_word(out.error()));
  // An absent key is a value with `present` false; the error side is for a run that failed.
  DistroKey k = host_wsl_key_read(*out);
  kit::info("host.wsl").text(std::string(" key generate=") + (generate ? "true" : "false") +
                             " present=" + (k.present ? "true" : "false") +
                             " step=" + (k.present ? "showPublicKey" : "offerGenerate"));
  return k;
}

bool host_wsl_has_mosh(std::string_view distro) {
  auto run = transport_exec_bounded(Wsl{std::string(distro)}, {"sh", "-c", "command -v mosh >/dev/null"}, 30);
  // False also covers a run that could not be made, so it does not prove that mosh is absent.
  return run && run->exit_code == 0;
}

void host_spawn_timeline_log(std::string_view op, std::string_view host_id) {
  if (!transport_ssh_distro()) return;
  kit::info("spawn_timeline").kv("transport", "ssh").kv("via", "wsl").kv("op", op).kv("host_id", host_id);
}

std::optional<std::string> host_wsl_distro_missing(std::string_view text) {
  std::string t;
  t.reserve(text.size());
  // ASCII text in UTF-16 has a NUL beside each letter: "D\0I\0S\0" becomes "DIS", which the plain
  // searches below can match.
  for (char c : text)
    if (c != '\0') t += c;
  for (std::string_view n : {"WSL_E_DISTRO_NOT_FOUND", "DISTRO_NOT_FOUND", "There is no distribution with the supplied name"})
    if (t.find(n) != std::string::npos) return "distroMissing";
  return std::nullopt;
}

std::expected<DistroHome, std::string> host_wsl_home_read(std::string_view distro) {
  {
    std::lock_guard lk(memory().mu);
    // Copied out under the lock, so a forget on another thread cannot remove the entry while it is
    // read.
    if (auto it = memory().homes.find(distro); it != memory().homes.end()) return it->second;
  }
  // Not under the lock: a first start of WSL may take minutes, and two
  // first readers both read, the later keeping the same value.
  auto h = distro_home_read(Wsl{std::string(distro)});
  if (!h) return std::unexpected(failure_word(h.error()));
  std::lock_guard lk(memory().mu);
  memory().homes.insert_or_assign(std::string(distro), *h);
  return *h;
}

std::expected<std::string, std::string> host_wsl_home(std::string_view distro) {
  auto h = host_wsl_home_read(distro);
  if (!h) return std::unexpected(h.error());
  return h->home;
}

std::string host_wsl_socket_dir_script(std::string_view tag, size_t max) {
  // The tag is quoted because it becomes shell source. Both assignments must come before the fixed
  // text, which reads $tag and $max under `set -u`.
  std::string s = "set -u\ntag=" + transport_shell_quote(tag) + "\nmax=" + std::to_string(max) + "\n";
  // The length is tested before `pick`, so a base that is too long is skipped with nothing made in
  // it. For uid 1000, /tmp gives "/tmp/quorrin-1000/" plus a 12-character tag, 30 in all.
  // Stripping slashes turns "/" into an empty word, which the absolute-path test then skips.
  // `mkdir` may fail because the folder exists, so `own` is what decides. `refuse` exits 0 so that
  // its line arrives as an answer and not as a failed run.
  s += R"SH(u=$(id -u) || exit 1
own() { [ -d "$1" ] && [ ! -L "$1" ] && [ "$(stat -c '%u %a' -- "$1" 2>/dev/null)" = "$u 700" ]; }
refuse() {
  if [ -L "$1" ]; then w="it is a link"
  elif [ -d "$1" ]; then w="owner $(stat -c %u -- "$1"), mode $(stat -c %a -- "$1"); this user is $u and needs 700"
  else w="it is not a folder"; fi
  echo "QUORRIN_SOCKDIR_REFUSED=the folder $1 for the app's ssh sockets is not this user's private folder ($w)"
  exit 0
}
# A folder that is there and not ours is refused, never worked around; one
# that cannot be made sends us to the next place.
pick() {
  d="$1/quorrin-$u"
  mkdir -m 700 -- "$d" 2>/dev/null || [ -e "$d" ] || [ -L "$d" ] || return 1
  own "$d" || refuse "$d"
  mkdir -m 700 -- "$d/$tag" 2>/dev/null
  own "$d/$tag" || refuse "$d/$tag"
  echo "QUORRIN_SOCKDIR=$d/$tag"
  exit 0
}
for b in "${XDG_RUNTIME_DIR:-}" "${TMPDIR:-}" /tmp; do
  while [ "${b%/}" != "$b" ]; do b="${b%/}"; done
  case "$b" in /*) ;; *) continue ;; esac
  d="$b/quorrin-$u/$tag"
  [ "${#d}" -le "$max" ] || continue
  [ -d "$b" ] && pick "$b"
done
echo "QUORRIN_SOCKDIR_REFUSED=no folder for the app's ssh sockets could be made: \$XDG_RUNTIME_DIR, \$TMPDIR and /tmp are missing, unwritable or too long (the folder may have $max bytes, for socket paths of at most 107)"
)SH";
  return s;
}

// Twelve hexadecimal characters however long the home is, and the same home gives the same folder
// on every run.
std::string host_wsl_socket_tag(std::string_view home) { return crypto::hex_lower(crypto::sha256(home)).substr(0, 12); }

std::expected<std::string, std::string> host_wsl_socket_dir_read(std::string_view out) {
  for (auto line : lines(out)) {
    // 24 and 16 are the lengths of the two markers. They differ at their sixteenth character, so
    // neither line can be taken for the other.
    if (line.starts_with("QUORRIN_SOCKDIR_REFUSED=")) return std::unexpected(host_socket_refusal(line.substr(24)));
    if (line.starts_with("QUORRIN_SOCKDIR=")) {
      std::string_view d = line.substr(16);
      // The length is checked again in bytes, since this reader accepts any output and not just
      // what the script above prints.
      if (d.empty() || d.front() != '/' || d.size() > kSocketDirMax)
        return std::unexpected(host_socket_refusal("the folder for the app's ssh sockets is unusable: " + std::string(d)));
      return std::string(d);
    }
  }
  return std::unexpected(host_socket_refusal("the folder for the app's ssh sockets could not be made (no answer)"));
}

std::expected<std::string, std::string> host_wsl_socket_dir(std::string_view distro) {
  {
    std::lock_guard lk(memory().mu);
    if (auto it = memory().socket_dirs.find(distro); it != memory().socket_dirs.end()) return it->second;
  }
  // The lock must be free here: `host_wsl_home` takes the same mutex, which is not recursive.
  auto home = host_wsl_home(distro);
  if (!home) return std::unexpected(home.error());
  auto out = transport_run_script(Wsl{std::string(distro)}, host_wsl_socket_dir_script(host_wsl_socket_tag(*home)), 30);
  if (!out) return std::unexpected(failure_word(out.error()));
  auto dir = host_wsl_socket_dir_read(*out);
  if (!dir) {
    kit::warn("host.wsl").kv("op", "socket_dir").kv("err", dir.error());
    return dir;
  }
  std::lock_guard lk(memory().mu);
  // When two callers race, `emplace` keeps the first folder stored, and each caller returns the
  // one it read.
  memory().socket_dirs.emplace(std::string(distro), *dir);
  return *dir;
}

void host_wsl_forget() {
  {
    std::lock_guard lk(memory().mu);
    memory().socket_dirs.clear();
  }
  this_pc_distro_forget();
}

void host_wsl_forget_all() {
  {
    std::lock_guard lk(memory().mu);
    memory().homes.clear();
  }
  // Called after the block ends, because it locks the same mutex again.
  host_wsl_forget();
}

}  // namespace quorrin::transport
