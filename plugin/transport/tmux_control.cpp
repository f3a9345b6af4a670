/*
 * Wraps tmux words for the host's transport, and can run the result for its exit status alone.
 * Local calls first swap a server name for a socket path in a folder checked on each call, so a
 * bad folder becomes a refusal inside the command, not a started process. WSL gets the words as
 * they are, ssh gets them quoted. The control call runs what the command builder returns, maps
 * runner failures to one error type and logs by transport.
 */
#include "plugin/transport/tmux_control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "kit/log.h"
#include "kit/subprocess.h"
#include "platform/single_instance.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/redact.h"

namespace quorrin::transport {

using namespace quorrin::text;

using Clock = std::chrono::steady_clock;

// Takes a whole run of "#" at a time, since the character after the run decides whether it
// doubles: "#(id)" becomes "##(id)", "##[x" stays, and a run at the end of the value doubles.
std::string tmux_escape(std::string_view value, TmuxWord kind) {
  std::string out;
  out.reserve(value.size() + 2);
  for (size_t i = 0; i < value.size();) {
    if (value[i] != '#' || kind != TmuxWord::Format) {
      out += value[i++];
      continue;
    }
    size_t end = value.find_first_not_of('#', i);
    if (end == std::string_view::npos) end = value.size();
    // A run of "#" before "[" is a style that expansion keeps as it is.
    bool style = end < value.size() && value[end] == '[';
    out.append((end - i) * (style ? 1 : 2), '#');
    i = end;
  }
  // Only a last ";" matters: "a;b" passes unchanged, "a;" becomes "a\;".
  if (out.ends_with(';')) out.insert(out.size() - 1, 1, '\\');
  return out;
}

// Uses lstat, so a link is seen as a link and refused even when it leads to a good folder.
std::expected<void, std::string> transport_tmux_socket_dir_check(const std::filesystem::path& dir) {
  struct stat st {};
  auto refuse = [&](std::string_view why) {
    return std::unexpected("tmuxSocketDirUnsafe: " + dir.string() + " " + std::string(why));
  };
  if (::lstat(dir.c_str(), &st) != 0) return refuse(std::string("cannot be read: ") + std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return refuse("is a link");
  if (!S_ISDIR(st.st_mode)) return refuse("is not a folder");
  if (st.st_uid != ::geteuid()) return refuse("is owned by uid " + std::to_string(st.st_uid));
  // The mask keeps the setuid, setgid and sticky bits, so 1700 is refused just as 0755 is.
  if ((st.st_mode & 07777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return refuse(std::string("has mode ") + mode + ", not 0700");
  }
  return {};
}

std::expected<std::filesystem::path, std::string> transport_tmux_local_socket_dir() {
  std::filesystem::path dir;
  // A variable set to the empty string counts as unset.
  if (const char* t = std::getenv("TMUX_TMPDIR"); t && *t) {
    dir = std::filesystem::path(t) / ("tmux-" + std::to_string(::geteuid()));
  } else {
    auto run = platform::runtime_dir();
    if (!run) return std::unexpected("tmuxSocketDirUnsafe: no runtime folder: " + run.error().message());
    dir = *run / "tmux";
  }
  // Made 0700 when missing; what is already there is only checked, never
  // changed.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("tmuxSocketDirUnsafe: " + dir.string() + " cannot be made: " + std::strerror(errno));
  if (auto c = transport_tmux_socket_dir_check(dir); !c) return std::unexpected(c.error());
  return dir;
}

// Only a leading "-L" is rewritten: {"-L", "q", "ls"} becomes {"-S", "<folder>/q", "ls"}. The
// words after the name keep their order.
std::expected<std::vector<std::string>, std::string> transport_tmux_local_words(const std::vector<std::string>& words) {
  if (words.size() < 2 || words[0] != "-L") return words;
  auto dir = transport_tmux_local_socket_dir();
  if (!dir) return std::unexpected(dir.error());
  std::vector<std::string> out{"-S", (*dir / words[1]).string()};
  out.insert(out.end(), words.begin() + 2, words.end());
  return out;
}

platform::Command transport_tmux_command(const HostTransport& t, const std::vector<std::string>& words) {
  if (std::holds_alternative<Local>(t)) {
    platform::Command c = spawn_gate_check("tmux");
    c.cwd = "/";
    // On failure the args stay empty and the reason goes into the refusal, so callers get one
    // command type either way.
    if (auto w = transport_tmux_local_words(words)) c.args = std::move(*w);
    else c.refused = w.error();
    return c;
  }
  if (const auto* w = std::get_if<Wsl>(&t)) {
    std::vector<std::string> all{"tmux"};
    all.insert(all.end(), words.begin(), words.end());
    return transport_wsl_command(w->distro, all);
  }
  // Over ssh the remote shell splits the command again: "tmux" then each
  // word quoted, so it arrives whole.
  std::vector<std::string> all{"tmux"};
  all.insert(all.end(), words.begin(), words.end());
  // Only Ssh is left here, so there is a command to take. Built with no words it ends at "--";
  // unquoted, a word such as "a b;$x" would be split, cut at ";" and expanded by the remote shell.
  auto c = transport_ssh_command(t, {});
  c->args.push_back("tmux");
  for (const auto& w : words) c->args.push_back(transport_shell_quote(w));
  return *c;
}

std::expected<int32_t, TmuxControlError> transport_tmux_control(const HostTransport& t,
                                                                const std::vector<std::string>& words) {
  auto t0 = Clock::now();
  platform::Command cmd = transport_tmux_command(t, words);
  // Output past the 64 KiB cap does not stop the run, because only the exit status is wanted; of
  // stderr the end is kept for the log words below.
  kit::SubprocessOptions opts{.timeout = kTmuxControlTimeout,
                              .grace = kGrace,
                              .stdout_cap = 65536,
                              .stderr_cap = 65536,
                              .stderr_keep_tail = true,
                              .stop_on_stdout_overflow = false};
  auto run = kit::subprocess_run(cmd, std::nullopt, opts);
  if (!run) {
    if (run.error().kind == kit::RunError::Kind::Stopped) {
      kit::warn("remote.timed_out").kv("op", "tmux control").kv("budget_ms", 60000);
      return std::unexpected(TmuxControlError{std::make_error_code(std::errc::timed_out),
                                              "tmux control call timed out after 60s"});
    }
    return std::unexpected(TmuxControlError{run.error().error, run.error().text()});
  }
  // A non-zero exit is a result, not an error: the caller gets the number, and the error side is
  // for runs that did not finish.
  int32_t code = exit_code_i32(run->exit_code);
  if (std::holds_alternative<Wsl>(t)) {
    kit::info("transport.wsl")
        .kv("op", "run")
        .kv("outcome", transport_wsl_outcome(code, utf8_lossy(run->err.bytes)))
        .kv("dur_ms", time::ms_since(t0));
  } else if (std::holds_alternative<Ssh>(t) && code == 255) {
    kit::warn("transport.master").kv("outcome", ssh_failure_classify(utf8_lossy(run->err.bytes))).kv("op", "tmux");
  }
  return code;
}

}  // namespace quorrin::transport
