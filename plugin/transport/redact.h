// What a remote run may put into a log line or an error text: one line of
// words with credentials, tokens, host addresses and user-and-host pairs
// masked, at most 300 characters; the class of an ssh failure; the bounded
// run through the kit's subprocess runner with its time-out line.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/subprocess.h"
#include "platform/process.h"

namespace quorrin::transport {

inline constexpr std::string_view kMask = "***REDACTED***";
inline constexpr std::string_view kHostMask = "<redacted-host>";
inline constexpr size_t kDetailLimit = 300;

bool transport_redact_looks_like_secret(std::string_view s, size_t min_len);
bool transport_redact_base64_token(std::string_view s, size_t min_len);
// The masked words of one line.
std::vector<std::string> transport_redact_secrets(std::string_view line);
std::string transport_redact_text(std::string_view text);
std::string transport_log_output_detail(std::string_view bytes, bool truncated);
// "auth", "unreachable" or "other".
std::string_view ssh_failure_classify(std::string_view text);

// Runs `cmd` with the runner; a finished run whatever its exit code, or the
// error text made from `label`. A time-out also logs "remote.timed_out".
std::expected<kit::RunOutput, std::string> transport_run_bounded(const platform::Command& cmd,
                                                                 std::optional<std::string_view> stdin_bytes,
                                                                 const kit::SubprocessOptions& opts,
                                                                 std::string_view label);
// The same with stdin read from `stdin_fd`, which the caller keeps.
std::expected<kit::RunOutput, std::string> transport_run_bounded_from(const platform::Command& cmd, int stdin_fd,
                                                                      const kit::SubprocessOptions& opts,
                                                                      std::string_view label);

}  // namespace quorrin::transport
