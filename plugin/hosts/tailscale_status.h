// This PC's Tailscale node as its command-line tool reports it: where the
// tool is, one run of "status --json", and of its JSON only what the
// tailnet status needs (backend state, this node's key expiry, each peer's
// name, addresses and connection). Also the small readers of RFC 3339 times
// and DNS names used on host names.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/process.h"

namespace quorrin::tailnet {

enum class TailnetSelfState : uint8_t { running, stopped, needsLogin, starting, notInstalled, unknown };
std::string_view tailnet_self_state_word(TailnetSelfState s);

// A complete IPv4 or IPv6 address.
struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
  bool operator==(const IpAddress&) const = default;
};
std::optional<IpAddress> ip_address_parse(std::string_view text);

struct TailnetPeer {
  std::optional<int64_t> last_seen_ms;
  std::vector<IpAddress> addresses;
  std::string cur_addr, relay, peer_relay;
  std::optional<std::string> dns_name;  // normalised
  bool online = false, active = false;
};

struct TailnetRead {
  TailnetSelfState self_state = TailnetSelfState::unknown;
  std::optional<int32_t> key_expires_in_days;
  bool key_expired = false;
  std::optional<std::vector<TailnetPeer>> peers;  // only while the backend runs
};

struct ToolNotInstalled {};
struct ToolFailed {
  std::string word;  // "spawnFailed", "timeout" or "exit"
};
struct ToolOutput {
  std::string text;
};
using ToolResult = std::variant<ToolNotInstalled, ToolFailed, ToolOutput>;

inline constexpr std::chrono::nanoseconds kToolTimeout = std::chrono::milliseconds(1500);
inline constexpr size_t kToolStdoutCap = 16u << 20;

// Where the tool is: QUORRIN_TAILSCALE_BIN alone when it is set and not
// empty, else Program Files, else PATH; none: not installed.
std::optional<std::filesystem::path> tailscale_tool_path();
// `timeout` is the production 1.5 s; a test that needs the tool to finish
// on a loaded machine gives it longer.
ToolResult tailscale_status_json(std::chrono::nanoseconds timeout = kToolTimeout);
// Standard output of a run that exited 0 uncut, or the failure word.
std::expected<std::string, std::string> tailnet_command_output(const platform::Command& cmd,
                                                               std::chrono::nanoseconds timeout);
// "unparsed" when the text is not the expected JSON.
std::expected<TailnetRead, std::string> tailnet_status_parse(std::string_view text, int64_t now_ms);
std::optional<int64_t> rfc3339_to_unix_ms(std::string_view text);
std::optional<std::string> tailnet_dns_normalize(std::string_view text);

}  // namespace quorrin::tailnet
