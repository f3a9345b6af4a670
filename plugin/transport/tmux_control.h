// tmux commands sent to a host without a terminal: wrapped for the host's
// transport and, where only the exit status matters, run with a fixed
// time-out. Which tmux words are sent is the callers' business.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/process.h"
#include "plugin/transport/transport.h"

namespace quorrin::transport {

inline constexpr std::chrono::seconds kTmuxControlTimeout{60};

// A value given to tmux as one word of a command. tmux ends a command at a
// word whose last character is ";", so that ";" goes as "\;" (tmux turns a
// final "\;" back into ";"). Start folders (-c), session names (-s,
// rename-session) and window names (-n) are also expanded as formats, where
// "#(...)" runs a command, so every "#" of such a value goes as "##", except
// a run of "#" before "[", which expansion keeps as it is.
// Targets, environment values and commands are not expanded.
enum class TmuxWord : uint8_t { Plain, Format };
std::string tmux_escape(std::string_view value, TmuxWord kind = TmuxWord::Plain);

// This machine's own tmux servers never live in the shared tmux folder
// (TMUX_TMPDIR unset: the system's temporary folder), where another user can
// make "tmux-<uid>" first and shut every server of ours out. A server named
// "-L <name>" by the callers is reached as "-S <folder>/<name>": the folder
// is "<TMUX_TMPDIR>/tmux-<uid>" when the user chose TMUX_TMPDIR, else
// "<runtime folder>/tmux". The folder must be a real folder of this user
// with mode 0700 ("tmuxSocketDirUnsafe: ..." otherwise), so nobody else can
// place or replace a socket there.
std::expected<std::filesystem::path, std::string> transport_tmux_local_socket_dir();
std::expected<void, std::string> transport_tmux_socket_dir_check(const std::filesystem::path& dir);
// The words for this machine's tmux: a leading "-L <name>" made the socket
// path in that folder; other words unchanged.
std::expected<std::vector<std::string>, std::string> transport_tmux_local_words(const std::vector<std::string>& words);

// A refused command (the socket folder's refusal) starts no process.
platform::Command transport_tmux_command(const HostTransport& t, const std::vector<std::string>& words);

// The error of a control call: the runner's (start, wait) or a time-out
// (std::errc::timed_out).
struct TmuxControlError {
  std::error_code code;
  std::string message;
};
std::expected<int32_t, TmuxControlError> transport_tmux_control(const HostTransport& t,
                                                                const std::vector<std::string>& words);

}  // namespace quorrin::transport
