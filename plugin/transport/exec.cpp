#include "plugin/transport/exec.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "kit/log.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/redact.h"

namespace quorrin::transport {

using namespace quorrin::text;

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void log_wsl(std::string_view op, std::string_view outcome, Clock::time_point t0) {
  kit::info("transport.wsl").kv("op", op).kv("outcome", outcome).kv("dur_ms", time::ms_since(t0));
}

bool contains(std::string_view s, std::string_view n) { return s.find(n) != std::string_view::npos; }

// ssh, inside the app's distribution when it runs there, with the
// non-interactive options and the destination.
platform::Command ssh_prefix(const Ssh& s) {
  std::vector<std::string> words = transport_ssh_options(s.control_path);
  words.push_back(s.target);
  return transport_ssh_program(std::move(words));
}

std::string replace_crlf(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

std::string wsl_run_label_for_error(std::string_view err) {
  if (contains(err, "failed to start") &&
      (contains(err, "os error 2") || contains(err, "No such file") || contains(err, "cannot find the file")))
    return "wslMissing";
  return "exit:spawn";
}

}  // namespace

platform::Command transport_ssh_program(std::vector<std::string> args) {
  if (auto distro = transport_ssh_distro()) {
    args.insert(args.begin(), "ssh");
    return transport_wsl_command(*distro, args);
  }
  platform::Command c = spawn_gate_check("ssh");
  c.args = std::move(args);
  return c;
}

kit::SubprocessOptions remote_run_options(std::chrono::nanoseconds timeout) {
  return {.timeout = timeout,
          .grace = kGrace,
          .stdout_cap = kStdoutCap,
          .stderr_cap = kStderrCap,
          .stderr_keep_tail = true,
          .stop_on_stdout_overflow = false};
}

std::optional<platform::Command> transport_ssh_exec_command(const HostTransport& t) {
  if (const auto* s = std::get_if<Ssh>(&t)) {
    platform::Command c = ssh_prefix(*s);
    for (const char* w : {"--", "bash", "-s"}) c.args.emplace_back(w);
    return c;
  }
  if (const auto* w = std::get_if<Wsl>(&t)) return transport_wsl_command(w->distro, {"bash", "-s"});
  return std::nullopt;
}

std::optional<platform::Command> transport_ssh_command(const HostTransport& t, const std::vector<std::string>& words) {
  if (const auto* s = std::get_if<Ssh>(&t)) {
    platform::Command c = ssh_prefix(*s);
    c.args.emplace_back("--");
    for (const auto& w : words) c.args.push_back(transport_shell_quote(w));
    return c;
  }
  if (const auto* w = std::get_if<Wsl>(&t)) return transport_wsl_command(w->distro, words);
  return std::nullopt;
}

std::optional<platform::Command> close_assessment_script_command(const HostTarget& target) {
  HostTransport t = target.ssh;
  return transport_ssh_exec_command(t);
}

namespace {

std::expected<std::string, std::string> run_script_on(const HostTransport& t, std::string_view script,
                                                      uint64_t timeout_secs, bool fold_crlf) {
  auto t0 = Clock::now();
  auto cmd = transport_ssh_exec_command(t);
  if (!cmd) return std::unexpected("cannot probe a non-SSH transport");
  auto run = transport_run_bounded(*cmd, script, remote_run_options(std::chrono::seconds(timeout_secs)), "remote shell");
  std::expected<std::string, std::string> result;
  if (!run) {
    result = std::unexpected(run.error());
  } else {
    int32_t code = exit_code_i32(run->exit_code);
    if (code == 255) {
      result = std::unexpected("host is unreachable over SSH");
    } else if (run->out.truncated) {
      result = std::unexpected("remote shell printed more output than is read (" + std::to_string(run->out.bytes.size()) +
                               " bytes kept)");
    } else if (code != 0 && std::holds_alternative<Wsl>(t) &&
               host_wsl_distro_missing(run->out.bytes + run->err.bytes)) {
      // wsl.exe did not run the script at all: no distribution of that name.
      result = std::unexpected("distroMissing");
    } else {
      if (code != 0) {
        kit::warn("remote shell non-zero exit")
            .kv("code", some_code(code))
            .kv("stderr", transport_log_output_detail(run->err.bytes, run->err.truncated));
      }
      result = utf8_lossy(run->out.bytes);
    }
  }
  if (std::holds_alternative<Wsl>(t)) {
    std::string label = "ok";
    if (!result) {
      const std::string& e = result.error();
      if (contains(e, "os error 2") || contains(e, "cannot find the file"))
        label = "wslMissing";
      else if (e == "distroMissing")
        label = "distroMissing";
      else if (e == "host is unreachable over SSH")
        label = "exit:255";
      else
        label = "exit:timeout";
    }
    log_wsl("script", label, t0);
    if (result && fold_crlf) *result = replace_crlf(std::move(*result));
  }
  return result;
}

}  // namespace

std::expected<std::string, std::string> transport_run_script(const HostTransport& t, std::string_view script,
                                                             uint64_t timeout_secs) {
  return run_script_on(t, script, timeout_secs, true);
}

std::expected<std::string, std::string> transport_run_script_bytes(const HostTransport& t, std::string_view script,
                                                                   uint64_t timeout_secs) {
  return run_script_on(t, script, timeout_secs, false);
}

std::expected<kit::RunOutput, std::string> transport_exec_bounded(const HostTransport& t,
                                                                  const std::vector<std::string>& words,
                                                                  uint64_t timeout_secs) {
  auto t0 = Clock::now();
  auto cmd = transport_ssh_command(t, words);
  if (!cmd) return std::unexpected("execBoundedNeedsRemoteTransport");
  auto run =
      transport_run_bounded(*cmd, std::nullopt, remote_run_options(std::chrono::seconds(timeout_secs)), "transport exec");
  if (!std::holds_alternative<Wsl>(t)) return run;
  if (!run) {
    std::string label = wsl_run_label_for_error(run.error());
    log_wsl("run", label, t0);
    if (label == "wslMissing") return std::unexpected("wslMissing");
    return run;
  }
  std::string both = utf8_lossy(run->out.bytes) + utf8_lossy(run->err.bytes);
  std::string label = transport_wsl_outcome(exit_code_i32(run->exit_code), both);
  log_wsl("run", label, t0);
  if (label == "distroMissing") return std::unexpected("distroMissing");
  return run;
}

namespace {

// `fill` writes the file's bytes to its standard output; `check`, when not
// empty, is the test that all of them arrived.
std::string write_script_with(std::string_view parent, std::string_view path, FileMode fm, std::string_view fill,
                              std::string_view check) {
  const std::string qp = transport_shell_quote(parent), qf = transport_shell_quote(path);
  // The temporary file is made by the shell itself, under the umask that
  // gives the target's mode and with noclobber (O_EXCL: a name already there,
  // link or file, is refused), so a secret is never wider than 600 and no
  // mktemp or chmod runs; only an executable needs its mode set after. A
  // folder already there is not made again. Every program left (cat, wc, mv)
  // is one this write cannot do without.
  const std::string umask = fm == FileMode::secret ? "077" : "022";
  const std::string chmod = fm == FileMode::executable ? " && chmod 755 \"$t\"" : "";
  const std::string folder_umask = fm == FileMode::secret ? "umask 077; " : "";
  // The bytes land under a temporary name beside the target and are renamed
  // over it only when all of them arrived, so a run that breaks off halfway
  // never leaves a torn file behind.
  return folder_umask + "[ -d " + qp + " ] || mkdir -p " + qp + " || exit 1; t=" +
         transport_shell_quote(std::string(parent) + "/.quorrin-write.") + "$$.$RANDOM; if (umask " + umask +
         "; set -C; " + std::string(fill) + " > \"$t\")" + std::string(check) + chmod + " && mv -f \"$t\" " + qf +
         "; then exit 0; fi; rm -f \"$t\"; exit 1";
}

}  // namespace

std::string transport_write_file_script(std::string_view parent, std::string_view path, FileMode fm, size_t size) {
  return write_script_with(parent, path, fm, "cat", " && [ \"$(wc -c < \"$t\")\" -eq " + std::to_string(size) + " ]");
}

std::string transport_write_text_script(std::string_view parent, std::string_view path, FileMode fm,
                                        std::string_view text) {
  // printf is the shell's own: its status says whether every byte went in.
  return write_script_with(parent, path, fm, "printf '%s' " + transport_shell_quote(text), "");
}

std::string transport_write_word_script(std::string_view parent, std::string_view path, FileMode fm,
                                        std::string_view word) {
  return write_script_with(parent, path, fm, "printf '%s' " + std::string(word), "");
}

namespace {

// Runs a write script with the content on its standard input: the bytes
// given, or the open file `in_fd` when it is one.
std::expected<void, std::string> write_script_run(const HostTransport& t, const std::string& script,
                                                  std::string_view content, int32_t* exit_code = nullptr,
                                                  int in_fd = -1) {
  auto t0 = Clock::now();
  auto cmd = transport_ssh_command(t, {"bash", "-c", script});
  if (!cmd) return std::unexpected("cannot probe a non-SSH transport");
  const auto opts = remote_run_options(std::chrono::seconds(600));
  auto run = in_fd >= 0 ? transport_run_bounded_from(*cmd, in_fd, opts, "remote file write")
                        : transport_run_bounded(*cmd, content, opts, "remote file write");
  if (!run) {
    if (std::holds_alternative<Wsl>(t)) log_wsl("write", wsl_run_label_for_error(run.error()), t0);
    return std::unexpected(run.error());
  }
  int32_t code = exit_code_i32(run->exit_code);
  if (exit_code) *exit_code = code;
  if (std::holds_alternative<Wsl>(t)) log_wsl("write", transport_wsl_outcome(code, utf8_lossy(run->err.bytes)), t0);
  // A remote side that failed (a folder it cannot make) stops reading at
  // once, so the content may not have gone in full: its exit and words are
  // the reason, not the stream.
  if (code != 0)
    return std::unexpected("failed to write remote file (exit " + some_code(code) +
                           "): " + transport_log_output_detail(run->err.bytes, run->err.truncated));
  if (!run->stdin_complete) return std::unexpected("failed streaming file content over ssh");
  return {};
}

// The folder a remote file is written into; none for a path that is not
// UTF-8 or names no file ("a" has no parent, "/" no name).
std::optional<std::string> remote_parent_of(const std::string& native) {
  if (!utf8_valid(native)) return std::nullopt;
  size_t cut = native.find_last_of("/\\");
  if (cut == std::string::npos || cut + 1 == native.size()) return std::nullopt;
  std::string parent = native.substr(0, cut);
  if (parent.empty()) parent = native.substr(0, 1);
  return parent;
}

}  // namespace

std::expected<void, std::string> transport_write_file(const HostTransport& t, const stdfs::path& remote_path,
                                                      std::string_view content, FileMode mode) {
  const std::string& native = remote_path.native();
  auto parent = remote_parent_of(native);
  if (!parent) return std::unexpected(std::string(transport_remote_path_not_utf8));
  return write_script_run(t, transport_write_file_script(*parent, native, mode, content.size()), content);
}

std::expected<int32_t, std::string> transport_write_file_then(const HostTransport& t, const stdfs::path& remote_path,
                                                              std::string_view content, FileMode mode,
                                                              std::string_view then) {
  const std::string& native = remote_path.native();
  auto parent = remote_parent_of(native);
  if (!parent) return std::unexpected(std::string(transport_remote_path_not_utf8));
  // The write runs in a subshell of its own (its exits end only it); a
  // failed write ends the run with a code of its own before `then` starts.
  const std::string script = "(" + transport_write_file_script(*parent, native, mode, content.size()) + ") || exit " +
                             std::to_string(kTransportWriteFailedExit) + "\n" + std::string(then);
  int32_t code = 0;
  auto w = write_script_run(t, script, content, &code);
  if (w) return 0;
  if (code == 0 || code == kTransportWriteFailedExit) return std::unexpected(w.error());
  return code;
}

std::expected<void, std::string> transport_write_script_from(const HostTransport& t, const std::string& script,
                                                             int in_fd, int32_t* exit_code) {
  if (in_fd < 0) return std::unexpected(std::string("failed streaming file content over ssh"));
  return write_script_run(t, script, {}, exit_code, in_fd);
}

std::expected<ScriptRunFrom, std::string> transport_run_script_from(const HostTransport& t, const std::string& script,
                                                                   int in_fd, uint64_t timeout_secs) {
  auto t0 = Clock::now();
  auto cmd = transport_ssh_command(t, {"bash", "-c", script});
  if (!cmd) return std::unexpected("cannot probe a non-SSH transport");
  auto run = transport_run_bounded_from(*cmd, in_fd, remote_run_options(std::chrono::seconds(timeout_secs)),
                                        "remote shell");
  if (!run) {
    if (std::holds_alternative<Wsl>(t)) log_wsl("run", wsl_run_label_for_error(run.error()), t0);
    return std::unexpected(run.error());
  }
  int32_t code = exit_code_i32(run->exit_code);
  if (std::holds_alternative<Wsl>(t)) log_wsl("run", transport_wsl_outcome(code, utf8_lossy(run->err.bytes)), t0);
  if (code == 255 && !std::holds_alternative<Wsl>(t)) return std::unexpected("host is unreachable over SSH");
  if (run->out.truncated)
    return std::unexpected("remote shell printed more output than is read (" + std::to_string(run->out.bytes.size()) +
                           " bytes kept)");
  return ScriptRunFrom{code, std::move(run->out.bytes), transport_log_output_detail(run->err.bytes, run->err.truncated)};
}

std::expected<void, std::string> transport_kill_pid(const HostTransport& t, uint32_t pid, std::string_view signal) {
  auto run = transport_exec_bounded(t, {"kill", "-" + std::string(signal), std::to_string(pid)}, 10);
  if (!run) return std::unexpected(run.error());
  int32_t code = exit_code_i32(run->exit_code);
  if (code != 0) return std::unexpected("kill -" + std::string(signal) + " exited " + some_code(code));
  return {};
}

bool transport_pid_alive(const HostTransport& t, uint32_t pid) {
  if (std::holds_alternative<Local>(t)) {
    kit::kit_warn_unsupported_once("gc.pid_alive");
    return true;
  }
  auto run = transport_exec_bounded(t, {"kill", "-0", std::to_string(pid)}, 10);
  if (!run) return true;
  return run->exit_code == 0;
}

void transport_child_wait_deadline(OwnedChild c) {
  if (c.stdin_fd >= 0) {
    ::close(c.stdin_fd);
    c.stdin_fd = -1;
  }
  auto deadline = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < deadline) {
    auto r = c.child.try_wait();
    if (!r || r->has_value()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  c.child.terminate();
  // terminate() ends the process at once; this wait is for its exit status.
  while (true) {
    auto r = c.child.wait_for(std::chrono::seconds(1));
    if (!r || r->has_value()) return;
  }
}

std::expected<std::string, std::string> host_distro_script_run(std::string_view distro, std::string_view script) {
  auto r = transport_run_script(Wsl{std::string(distro)}, script, 60);
  if (r) return r;
  if (r.error() == "distroMissing" || host_wsl_distro_missing(r.error())) return std::unexpected("distroMissing");
  return std::unexpected("distroBroken");
}

DistroFailure distro_failure_new(std::string reason) { return DistroFailure{std::nullopt, std::nullopt, std::move(reason)}; }
std::string distro_failure_text(const DistroFailure& f) {
  std::string t = f.code;
  if (f.needed_mb) t += " needed_mb=" + std::to_string(*f.needed_mb);
  if (f.free_mb) t += " free_mb=" + std::to_string(*f.free_mb);
  return t;
}

stdfs::path distro_path(const stdfs::path& data_dir, std::string_view name) {
  return data_dir / "quorrin" / "wsl" / (std::string(name) + ".creating");
}

DistroStatus distro_mark_broken(const stdfs::path& data_dir, std::string_view name, std::string_view reason) {
  stdfs::path marker = distro_path(data_dir, name);
  std::error_code ec;
  if (stdfs::exists(marker, ec)) {
    std::ofstream f(marker, std::ios::binary | std::ios::trunc);
    f << reason << "\n";
  }
  return DistroStatus{"broken", std::string(name), std::nullopt, std::nullopt, std::nullopt, std::string(reason)};
}

}  // namespace quorrin::transport
