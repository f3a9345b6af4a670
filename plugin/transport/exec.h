// Work on a host through its transport: a script on `bash -s`, a command as
// separate words, a file written from bytes, a signal to a process id and a
// liveness test. Every run is bounded (time-out, output caps), blocks its
// caller and is never retried.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/subprocess.h"
#include "platform/process.h"
#include "plugin/transport/transport.h"

namespace quorrin::transport {

inline constexpr size_t kStdoutCap = 64ull << 20;
inline constexpr size_t kStderrCap = 64ull << 10;
inline constexpr std::chrono::seconds kGrace{2};

// The options every run of this module passes, but for the time-out.
kit::SubprocessOptions remote_run_options(std::chrono::nanoseconds timeout);

// ssh with exactly these arguments: through wsl.exe when ssh runs in the
// app's distribution, else ssh itself through the spawn gate.
platform::Command transport_ssh_program(std::vector<std::string> args);

std::optional<platform::Command> transport_ssh_exec_command(const HostTransport& t);
std::optional<platform::Command> transport_ssh_command(const HostTransport& t, const std::vector<std::string>& words);
std::optional<platform::Command> close_assessment_script_command(const HostTarget& target);

std::expected<std::string, std::string> transport_run_script(const HostTransport& t, std::string_view script,
                                                             uint64_t timeout_secs);
// The same, with the output as the script printed it: the distribution's
// line-ending fold is left out, for output that carries file bytes.
std::expected<std::string, std::string> transport_run_script_bytes(const HostTransport& t, std::string_view script,
                                                                   uint64_t timeout_secs);
std::expected<kit::RunOutput, std::string> transport_exec_bounded(const HostTransport& t,
                                                                  const std::vector<std::string>& words,
                                                                  uint64_t timeout_secs);
// Writes the whole content or leaves the file as it was: the bytes go to a
// temporary name in the same folder, which is renamed over the target.
// The mode the written file gets: plain 644, executable 755, or secret
// 600. A secret file is never wider than 600 at any moment: the temporary
// file is made 600 under umask 077 and renamed into place, so the rename
// replaces a symlink at the target instead of writing through it.
enum class FileMode : uint8_t { plain, executable, secret };
std::expected<void, std::string> transport_write_file(const HostTransport& t, const std::filesystem::path& remote_path,
                                                      std::string_view content, FileMode mode);
inline std::expected<void, std::string> transport_write_file(const HostTransport& t,
                                                             const std::filesystem::path& remote_path,
                                                             std::string_view content, bool executable) {
  return transport_write_file(t, remote_path, content, executable ? FileMode::executable : FileMode::plain);
}
// The script transport_write_file runs, for a parent folder, a path and the
// number of bytes that must arrive.
std::string transport_write_file_script(std::string_view parent, std::string_view path, FileMode mode, size_t size);
// The same write of a text the script itself carries (never a secret: a
// script stands in a command line), for a run whose standard input holds
// something else.
std::string transport_write_text_script(std::string_view parent, std::string_view path, FileMode mode,
                                        std::string_view text);
// The same write of what the shell word `word` expands to when the run
// reaches it: a value the script makes itself (a secret never stands in a
// script's text, which is a command line).
std::string transport_write_word_script(std::string_view parent, std::string_view path, FileMode mode,
                                        std::string_view word);
inline std::string transport_write_file_script(std::string_view parent, std::string_view path, bool executable,
                                               size_t size) {
  return transport_write_file_script(parent, path, executable ? FileMode::executable : FileMode::plain, size);
}
// Writes the file as transport_write_file does and then, in the same run
// and only once the file is in place, runs the shell command `then`: one
// process start on the host in place of two. Answers `then`'s exit code; a
// write that failed is an error, and `then` never ran.
inline constexpr int32_t kTransportWriteFailedExit = 97;
std::expected<int32_t, std::string> transport_write_file_then(const HostTransport& t,
                                                              const std::filesystem::path& remote_path,
                                                              std::string_view content, FileMode mode,
                                                              std::string_view then);
// Runs a write script (one or more of the scripts above in a row) with the
// open file `in_fd` as its standard input: the other side reads the file
// itself, and no copy of it passes through this process. The caller keeps
// and closes `in_fd`. Fails as transport_write_file does; `exit_code`, when
// given, gets the script's exit code.
std::expected<void, std::string> transport_write_script_from(const HostTransport& t, const std::string& script,
                                                             int in_fd, int32_t* exit_code = nullptr);
// A script run by bash with the open file `in_fd` as its standard input,
// which the other side reads itself: its exit code and its output as it
// printed it. Fails only when the run did not happen or was cut short.
struct ScriptRunFrom {
  int32_t code = 0;
  std::string out, err_detail;
};
std::expected<ScriptRunFrom, std::string> transport_run_script_from(const HostTransport& t, const std::string& script,
                                                                   int in_fd, uint64_t timeout_secs);
std::expected<void, std::string> transport_kill_pid(const HostTransport& t, uint32_t pid, std::string_view signal);
bool transport_pid_alive(const HostTransport& t, uint32_t pid);

// A started relay or forward child and the write end of its stdin, if any.
struct OwnedChild {
  platform::Child child;
  int stdin_fd = -1;
};
// Closes stdin, waits up to 2 s for the exit, then ends the child.
void transport_child_wait_deadline(OwnedChild child);

// "distroMissing" or "distroBroken".
std::expected<std::string, std::string> host_distro_script_run(std::string_view distro, std::string_view script);

// A distribution operation's failure as the page is told it.
struct DistroFailure {
  std::optional<uint64_t> needed_mb;
  std::optional<uint64_t> free_mb;
  std::string code;
};
// The code, then " needed_mb=N" and " free_mb=N" when they are known.
std::string distro_failure_text(const DistroFailure& f);
DistroFailure distro_failure_new(std::string reason);

// The least of the distribution status this module makes.
struct DistroStatus {
  std::string state;
  std::string distro;
  std::optional<int64_t> revision;
  std::optional<std::string> generation;
  std::optional<std::string> user;
  std::optional<std::string> reason;
};
std::filesystem::path distro_path(const std::filesystem::path& data_dir, std::string_view name);
DistroStatus distro_mark_broken(const std::filesystem::path& data_dir, std::string_view name, std::string_view reason);

}  // namespace quorrin::transport
