// tmux commands sent to a host without a terminal: wrapped for the host's
// transport and, where only the exit status matters, run with a fixed
// time-out. Which tmux words are sent is the callers' business.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/process.h"
#include "plugin/transport/transport.h"

namespace quorrin::transport {

inline constexpr std::chrono::seconds kTmuxControlTimeout{60};

platform::Command transport_tmux_command(const HostTransport& t, const std::vector<std::string>& words);
platform::Command transport_tmux_command_alt(const HostTransport& t, std::span<const std::string_view> words);

// The error of a control call: the runner's (start, wait) or a time-out
// (std::errc::timed_out).
struct TmuxControlError {
  std::error_code code;
  std::string message;
};
std::expected<int32_t, TmuxControlError> transport_tmux_control(const HostTransport& t,
                                                                const std::vector<std::string>& words);
std::expected<int32_t, TmuxControlError> transport_tmux_control_alt(const HostTransport& t,
                                                                    std::span<const std::string_view> words);

}  // namespace quorrin::transport
